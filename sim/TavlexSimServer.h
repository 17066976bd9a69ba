// TavlexSimServer.h - a simulated tracking server: the peer of the client library for tests,
// benchmarks, demos and users without tracking hardware.
//
// One SimServer owns a command socket (connect, host validation, text commands, descriptions,
// frame requests, echo timing, discovery), a data socket from which it streams frames at a
// chosen rate by multicast or by unicast to every client that keeps itself alive, and two
// threads. Start() opens and starts everything, Stop() wakes both threads at once and joins
// them. Fault switches make it misbehave on purpose; records of what it received let tests
// check what a client sent. Every public member may be called from any thread.
//
// By default it binds 127.0.0.1 and multicasts only through 127.0.0.1 with a time-to-live of 1,
// so nothing leaves the machine unless it is asked to.
#ifndef TAVLEX_SIM_SERVER_H
#define TAVLEX_SIM_SERVER_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TavlexEncoder.h"
#include "TavlexTypes.h"
#include "TavlexRecordedSession.h"
#include "TavlexSimScene.h"
#include "TavlexSimWorld.h"

namespace tavlexsim {

// How a malformed frame is broken.
enum class MalformedFrame {
    None,
    Truncated,          // the payload cut to half its length, the header counting what is sent
    BadCount,           // the marker set count replaced by a value out of every range (-1)
    NDataBytesTooLarge, // the header announces more payload bytes than the datagram carries
};

// Switches that make the server misbehave. All off by default.
struct SimFaults {
    bool silent = false;           // receive and record everything, send nothing at all
    int answerOnlyConnect = 0;     // > 0: answer only the n-th TVX_CONNECT (1-based, counted since the switch was set)
    bool refuseValidation = false; // answer the challenge with TVX_UNRECOGNIZED_REQUEST
    int validationWrongBytes = 0;  // hash bytes (from the first on) sent wrong, 0..8
    int validationReplyBytes = 9;  // payload size of the challenge reply (e.g. 8 or 10); the hash cut or zero-padded
    double dropFraction = 0.0;     // of streamed frames, never sent
    double delayFraction = 0.0;    // of streamed frames, sent delayMilliseconds late
    int delayMilliseconds = 0;
    MalformedFrame malformed = MalformedFrame::None;
    double malformedFraction = 1.0;   // of streamed frames broken as `malformed` says
    double secondSourceFraction = 0.0; // of streamed frames sent from the second source address
    // Multicast frames go nowhere, as on a network that drops multicast, while clients that send
    // keep-alives still get every frame by unicast.
    bool multicastLost = false;
    int duplicateReplies = 0;          // each answer to a built-in text command sent this many times more: stale
                                       // replies that no request waits for
};

// A reply chosen by the test hook for a text command.
struct ScriptedReply {
    uint16_t message = 3; // TVX_RESPONSE
    std::vector<uint8_t> payload;
    bool silent = false; // send nothing at all
};

// Called on the command thread for every text command other than the challenge, before the
// built-in commands; returns true (and fills the reply) to answer it. No server lock is held.
using RequestHandler = std::function<bool(const std::string& text, ScriptedReply& reply)>;

struct SimServerOptions {
    std::string bindAddress = "127.0.0.1"; // address of the command and data sockets
    uint16_t commandPort = TAVLEX_DEFAULT_COMMAND_PORT; // 0: a port chosen by the system (see CommandPort())
    bool multicast = true;                 // false: unicast to clients that send keep-alives
    std::string multicastGroup = "239.255.42.99";
    std::string multicastInterface = "127.0.0.1"; // the only interface multicast leaves through
    uint16_t dataPort = TAVLEX_DEFAULT_DATA_PORT; // multicast destination port, also told in the host info
    double frameRate = 120.0;                     // frames per second, up to kMaxFrameRate
    ProtocolVersion protocol{3, 1};
    std::string appName = "TavlexSim";
    std::array<uint8_t, 4> appVersion{3, 0, 0, 0};
    bool longHostInfo = true;              // 279-byte host info; false: the 264-byte form
    uint64_t clockFrequency = 10000000;    // host clock ticks per second
    bool legacyDiscovery = false;          // refuse TVX_DISCOVERY like an older server
    bool answerBroadcasts = true;          // also listen on the bind address's broadcast address
    double unicastExpirySeconds = 3.0;     // a unicast client without keep-alive for longer is dropped
    std::string secondSourceAddress = "127.0.0.2";
    // The second source address also answers connects at the command port, as a server bound
    // to both of its addresses does (off: another server may hold that address and port).
    bool secondSourceAnswers = false;
    bool startPaused = false;
    std::array<uint32_t, 4> validationKey{}; // all zero: the build's validation key
    // What the scene holds. Its frame rate and clock frequency are replaced by the ones above;
    // its first host ticks by the host clock when streaming starts.
    SimWorldConfig scene{};
    SimFaults faults{};
    // ---- Replay of a recorded session (TavlexSimReplay.cpp) ----
    // When set, the server plays this session instead of its scene: the host information
    // (application name and version, protocol version, clock frequency, short or long form)
    // and the descriptions are the recorded ones, and the recorded frames are streamed byte
    // for byte at their recorded pace, scaled by replaySpeed (0: as fast as possible), read
    // from the file as they are sent. A frame stamped no later than the one before it follows
    // at the recording's median interval, so that stalled or backward stamps never make the
    // replay run away. The
    // replay begins when the first client is ready (see replayLeadMilliseconds) and plays
    // once, or again and again with replayLoop. Echo requests go unanswered: the recorded
    // host timestamps belong to a clock the replay cannot reproduce, so a client makes no
    // clock estimate rather than a wrong one.
    std::shared_ptr<const RecordedSession> replay;
    double replaySpeed = 1.0;
    bool replayLoop = false;
    // The replay begins this long after the first client is ready: validated (by multicast), or
    // sending keep-alives (by unicast). A multicast client joins the group only after its
    // validation, and a client's Connect returns only after that; the lead gives it the time to
    // finish connecting (and, say, to ask for the descriptions) before the first frame.
    int replayLeadMilliseconds = 500;
    // Where the server reports what it does (the executable prints it); none by default.
    std::function<void(const std::string&)> log;
};

constexpr double kMaxFrameRate = 20000.0;

// What the server received, for tests.
enum class SimEvent {
    Connect,
    Keepalive,
    Request,
    Validation,
    DescriptionsRequest,
    FrameRequest,
    EchoRequest,
    Discovery,
    Other,   // any other well-formed datagram
    Refused, // a datagram that failed the header check
    Count_
};

struct SimRecord {
    SimEvent kind = SimEvent::Other;
    std::chrono::steady_clock::time_point time{};
    uint32_t address = 0; // sender, network byte order
    uint16_t port = 0;    // sender, host byte order
    uint16_t message = 0;
    uint16_t payloadBytes = 0;
    std::string text; // the command text of a request; the client name of a connect/keep-alive
    uint64_t clientTimestamp = 0; // of an echo request
};

struct SimStats {
    uint64_t framesProduced = 0;
    uint64_t framesSent = 0; // datagrams on the data channel
    uint64_t framesDropped = 0;
    uint64_t framesDelayed = 0;
    uint64_t framesMalformed = 0;
    uint64_t framesFromSecondSource = 0;
    uint64_t datagramsReceived = 0;
    uint64_t datagramsRefused = 0;
    uint64_t sendErrors = 0;
};

enum class MessageChannel { Command, Data };

class SimServer {
public:
    explicit SimServer(SimServerOptions options = {});
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Opens the sockets and starts the threads; false (with LastError()) when it cannot.
    bool Start();
    // Wakes and joins the threads, closes the sockets. Safe to call twice, and without Start.
    void Stop();
    bool Running() const { return mRunning.load(); }
    std::string LastError() const;

    const SimServerOptions& Options() const { return mOptions; }
    uint16_t CommandPort() const { return mCommandPort; }       // the actual port once started
    uint16_t DataSourcePort() const { return mDataSourcePort; } // the port frames come from

    // Frame stream.
    void SetFrameRate(double hz); // ignored unless 0 < hz <= kMaxFrameRate
    double FrameRate() const;
    // A replay's rate: the recording's pace (its median frame interval) times the speed; the
    // scene's rate when the recording's stamps never advance or it plays as fast as possible.
    double ReplayFrameRate() const;
    void Pause();
    void Resume();
    bool Paused() const { return mPaused.load(); }
    // Number of the next frame to be produced.
    int32_t NextFrameNumber() const;

    // The scene as it stands: a SimWorld made from this configuration produces, for frame
    // number n, index n - firstFrameNumber, exactly the frames the server sends now. It changes
    // when the frame rate changes and when streaming resumes (the host clock is re-anchored).
    SimWorldConfig SceneConfig() const;
    // The payloads the server sends, for the frame of number `frameNumber` of the current scene
    // and for the descriptions.
    std::vector<uint8_t> FramePayload(int32_t frameNumber) const;
    std::vector<uint8_t> DescriptionsPayload() const;

    // The host clock, in ticks of clockFrequency, as echo responses and frames carry it.
    uint64_t HostClock() const;

    // Fault switches; setting them restarts the connect count of answerOnlyConnect.
    void SetFaults(const SimFaults& faults);
    SimFaults Faults() const;
    void SetRequestHandler(RequestHandler handler);

    // Sends TVX_MESSAGESTRING (with or without its NUL) to every client heard on the command
    // port in the last unicastExpirySeconds, or on the data channel (multicast group or the live
    // unicast clients). Returns the number of datagrams sent.
    int SendMessageString(const std::string& text, bool withNul = true, MessageChannel channel = MessageChannel::Command);

    // Records of what arrived (the newest kMaxRecords of them) and counts of everything.
    std::vector<SimRecord> Records() const;
    std::vector<SimRecord> Records(SimEvent kind) const;
    size_t Count(SimEvent kind) const;
    // Waits until at least `count` records of `kind` arrived or `timeout` passed.
    bool WaitForCount(SimEvent kind, size_t count, std::chrono::milliseconds timeout) const;
    void ClearRecords();
    SimStats Stats() const;
    // Unicast clients that are alive now (address network order, port host order).
    size_t LiveUnicastClients() const;

    static constexpr size_t kMaxRecords = 65536;

    // Replay: true once the last recorded frame went out (never with replayLoop); frames sent.
    bool ReplayFinished() const { return mReplayFinished.load(); }
    uint64_t ReplayFramesSent() const { return mReplayFramesSent.load(); }

private:
    // Sleeps until `until` (for ever for max()) or until the stream wake event is written; the
    // one wait of the stream thread and of the replay.
    void WaitForStreamWake(std::chrono::steady_clock::time_point until);
    struct Peer {
        uint32_t address = 0;
        uint16_t port = 0;
        std::chrono::steady_clock::time_point lastHeard{};
    };
    struct DelayedFrame {
        std::chrono::steady_clock::time_point due{};
        std::vector<uint8_t> datagram;
        bool secondSource = false;
    };

    void Log(const std::string& text) const;
    void CommandThreadProc();
    void StreamThreadProc();
    void HandleDatagram(int socket, const uint8_t* data, size_t received, uint32_t address, uint16_t port);
    // A command datagram that passed the checks and was recorded, as its answer needs it.
    struct Incoming {
        const uint8_t* payload;
        uint16_t bytes;
        uint32_t address;
        uint16_t port;
        const SimRecord& record;
        uint64_t hostNow;
        bool answerConnect;
    };
    // What one message kind of the command channel is recorded as and how it is answered.
    struct Route {
        uint16_t message;
        SimEvent kind;
        void (*describe)(const uint8_t* payload, uint16_t bytes, SimRecord& record); // may be null
        void (SimServer::*answer)(const Incoming& in);                              // null: never answered
    };
    static const Route kRoutes[];
    // Notes who sent a datagram: a client as a peer (and as a unicast client on a keep-alive),
    // whether the server is silent now, whether this connect is one to answer.
    void NoteSender(uint16_t message, uint32_t address, uint16_t port, std::chrono::steady_clock::time_point now,
                    bool& silent, bool& answerConnect);
    void AnswerConnect(const Incoming& in);
    void AnswerDiscovery(const Incoming& in);
    void AnswerRequest(const Incoming& in);
    void AnswerDescriptionsRequest(const Incoming& in);
    void AnswerFrameRequest(const Incoming& in);
    void AnswerEchoRequest(const Incoming& in);
    void HandleRequest(const uint8_t* payload, uint16_t bytes, uint32_t address, uint16_t port, const SimRecord& record);
    bool SendTo(int socket, uint16_t message, const uint8_t* payload, size_t bytes, uint32_t address,
                uint16_t port);
    bool SendDatagram(int socket, const uint8_t* datagram, size_t bytes, uint32_t address, uint16_t port);
    void SendHostInfo(uint32_t address, uint16_t port);
    void SendFrameDatagram(const std::vector<uint8_t>& datagram, bool secondSource);
    void StreamOneFrame(std::chrono::steady_clock::time_point now);
    // Makes the world anew so that frame `index` is transmitted at host time `now`.
    void Reanchor(std::chrono::steady_clock::time_point now, bool restartAtNextFrame);
    uint64_t HostClockAt(std::chrono::steady_clock::time_point t) const;
    // The most recent streamed frame (the first one while none was streamed).
    int32_t LastFrameNumber() const;
    void Record(SimRecord record);
    void NotePeer(std::vector<Peer>& peers, uint32_t address, uint16_t port, std::chrono::steady_clock::time_point now);
    std::vector<Peer> LivePeers(const std::vector<Peer>& peers, std::chrono::steady_clock::time_point now) const;
    void Wake();
    // ---- Replay (TavlexSimReplay.cpp) ----
    void ReplayThreadProc();
    // A client is ready for the stream from `at` on; the first call starts the replay.
    void ReplayClientReady(std::chrono::steady_clock::time_point at);
    void SendReplayHostInfo(uint32_t address, uint16_t port);
    // The recorded frame last streamed (the first before any), sent from the command port.
    void SendReplayFrameReply(uint32_t address, uint16_t port);
    void LogReplay() const;
    // What a frame stamped no later than the one before it follows it by, before speed scaling.
    uint64_t ReplayStallInterval() const;
    bool OpenSecondSource();
    void CloseAll();

    SimServerOptions mOptions;
    uint32_t mKey[4] = {0, 0, 0, 0};
    uint32_t mBindAddress = 0;
    uint32_t mGroupAddress = 0;
    uint32_t mInterfaceAddress = 0;
    uint32_t mBroadcastAddress = 0;
    uint32_t mSecondAddress = 0;
    uint16_t mCommandPort = 0;
    uint16_t mDataSourcePort = 0;

    int mCommandSocket = -1;
    int mBroadcastSocket = -1;
    int mDataSocket = -1;
    int mSecondSocket = -1;
    int mHostInfoSocket = -1; // the socket the request being answered came to; command thread only
    int mCommandWakeFd = -1; // written once by Stop, never read: stays readable
    int mStreamWakeFd = -1;  // written by Stop and by rate and pause changes, read by the stream thread

    std::thread mCommandThread;
    std::thread mStreamThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mPaused{false};

    mutable std::mutex mStateMutex; // faults, rate, peers, handler, error
    SimFaults mFaults;
    int mConnectsSinceFaults = 0;
    double mFrameRate = 120.0;
    bool mRateChanged = false;
    std::vector<Peer> mUnicastClients;
    std::vector<Peer> mCommandPeers;
    std::vector<DelayedFrame> mDelayed;
    RequestHandler mRequestHandler;
    std::string mLastError;

    mutable std::mutex mSceneMutex; // the world and the index, replaced by the stream thread
    std::unique_ptr<SimWorld> mWorld;
    uint64_t mNextIndex = 0; // of the next frame to stream, in mWorld
    std::chrono::steady_clock::time_point mAnchorTime{}; // set by Start before the threads run
    SimFrame mStreamFrame;   // stream thread only: storage reused frame after frame
    std::vector<uint8_t> mStreamBuffer;
    std::mt19937 mRandom; // stream thread only

    // Replay state: the start time under mStateMutex, the rest atomic.
    std::chrono::steady_clock::time_point mReplayStart{};
    bool mReplayStarted = false;
    std::mutex mReplayFrameMutex;
    std::vector<uint8_t> mReplayLastFrame; // the last frame sent, which a frame request gets
    std::atomic<bool> mReplayFinished{false};
    std::atomic<uint64_t> mReplayFramesSent{0};

    mutable std::mutex mRecordMutex;
    mutable std::condition_variable mRecordCondition;
    std::deque<SimRecord> mRecords;
    std::array<size_t, static_cast<size_t>(SimEvent::Count_)> mCounts{};

    std::atomic<uint64_t> mFramesProduced{0}, mFramesSent{0}, mFramesDropped{0}, mFramesDelayed{0},
        mFramesMalformed{0}, mFramesFromSecondSource{0}, mDatagramsReceived{0}, mDatagramsRefused{0},
        mSendErrors{0};
};

const char* SimEventName(SimEvent kind);

} // namespace tavlexsim

#endif // TAVLEX_SIM_SERVER_H
