// ClientCore.h - the multicast client engine: one connection to one tracking server.
//
// The engine owns a command socket (to the server's command port) and a multicast data
// socket, the threads that read them, the round-trip timer that estimates the host clock,
// the packet buffers, two frame records and the server's description. UnicastClientCore
// derives from it and reuses the connect sequence, the command dispatch table, the sender and
// size checks, the confirmation hand-over and the ownership of description sets, through hooks.
//
// Where each concern lives (src/engine/; every file of the folder is named here, and a test
// holds that to be so):
//   The engines
//   ClientCore.h              this class: the multicast engine, and the hooks the unicast one fills
//   ClientCoreLifecycle.cpp   construction, the connect sequence, the listener set-ups, Exit, settings
//   ClientCoreState.cpp       the server view every thread reads, the frame callback slot, sending
//   UnicastClientCore.h/.cpp  the unicast engine: one socket, no data reader, keep-alives
//   EngineSettings.h          what the application set, handed on when the facade replaces an engine
//   The channels
//   ReceiveLoop.cpp           the one receive loop every channel's thread runs
//   CommandDispatch.cpp       the command channel: its checks and the dispatch table
//   CommandConfirmation.cpp   the hand-over of a reply from the listener to the waiting caller
//   CommandRequests.cpp       text commands, the description request, the frame request
//   DataChannel.cpp           the data reader and frame delivery
//   SourcePreference.h        which sender's frames the data channel takes when several stream
//   RefusedDatagramLog.h      the header check every datagram passes, and the line naming a refusal
//   RawDatagramTap.h/.cpp     the application's raw datagram function and the call that feeds it
//   The connect exchange and the clock
//   HostValidation.cpp        the connect exchange and the challenge
//   HostNameLookup.h/.cpp     the reverse lookup of the server's name, on a thread of its own
//   RoundTripTimer.cpp        echo requests and the clock estimate they feed
//   ClockEstimate.h/.cpp      how the server's clock relates to this machine's
//   Health and figures
//   ClientCoreHealth.cpp      the engine's side of health: the statistics, the health thread's start
//   ConnectionHealth.h/.cpp   the health thread, the state machine it drives, the frame notes
//   ConnectionStateMachine.h/.cpp   which states to tell, and when to ask for host information again
//   FrameStatistics.h/.cpp    numbering gaps, backward steps, late frames, ages, rate
//   EngineCounters.h          what the engine took in and refused, by reason
//   LastErrorText.h           the reason of the last failure, for the application to read
//   The pieces these share
//   EngineThread.h            the one way the engine starts its long-running threads
//   ThreadOwner.h/.cpp        which engine's thread the caller runs on (a callback's calls)
//   WakeEvent.h/.cpp          the eventfd that cuts a thread's wait short on a stop request
//   DottedAddress.h           an address as dotted text for log lines
//
// Threads: command exchanges (Initialize, Request, GetDataDescriptionList, RequestFrame) run
// on the thread that constructed the engine, one at a time. The frame callback runs on the
// data reader. Nothing the application gives is called under a lock of the engine.
#ifndef TAVLEX_CLIENT_CORE_H
#define TAVLEX_CLIENT_CORE_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "TavlexTypes.h"
#include "decode/TavlexFrameRecord.h"
#include "engine/ClockEstimate.h"
#include "engine/ConnectionHealth.h"
#include "engine/EngineCounters.h"
#include "engine/EngineSettings.h"
#include "engine/HostNameLookup.h"
#include "engine/RawDatagramTap.h"
#include "engine/SourcePreference.h"
#include "engine/WakeEvent.h"
#include "support/RefusalLog.h"
#include "wire/TavlexPacket.h"

namespace tavlex {

// The bit of a reply kind in the set an exchange waits for; 0 for kinds that answer nothing.
constexpr uint32_t ReplyBit(uint16_t message)
{
    return message == TVX_HOSTINFO               ? 1u
           : message == TVX_RESPONSE             ? 2u
           : message == TVX_UNRECOGNIZED_REQUEST ? 4u
           : message == TVX_DESCRIPTIONS         ? 8u
           : message == TVX_FRAME                ? 16u
                                                 : 0u;
}

} // namespace tavlex

class ClientCore {
public:
    ClientCore();
    // Disconnects (Exit) before the members go away.
    virtual ~ClientCore();
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    // ---- Virtual operations, in this slot order ----
    // Connects to the server: 0, or a failure code (the engine is then idle again, with nothing
    // left running). One sequence for both engines; see the hooks below.
    virtual int Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort,
                           const char* multicastAddress);
    // Disconnects: 0 when connected, else ResultCode_InvalidOperation; cleans up in both cases.
    virtual int Exit();
    virtual bool Internal_IsMulticast() const;
    // Whether the caller runs on one of this engine's threads (inside one of its callbacks):
    // a disconnect from there would wait for the thread it runs on.
    bool OnOwnThread() const;

    // ---- Plain operations ----
    int SetUserFrameReceivedCallback(TavlexFrameReceivedCallback callback, void* context);
    TavlexFrameReceivedCallback Internal_GetFrameCallback() const;
    void* Internal_GetFrameCallbackContext() const;

    // Copies the server's description: 0, or ResultCode_Network while no server address is known.
    int GetServerDescription(sServerDescription* description);
    // Asks for the description set: 0 with a set that the caller now owns (may be null when
    // unpacking ran out of memory), or ResultCode_Internal with *descriptions untouched.
    int GetDataDescriptionList(sDataDescriptions** descriptions);
    // Sends a text command and waits for its reply. *response points into the engine's reply
    // buffer, valid until the next command exchange.
    int Request(const char* command, int tries, int timeoutMilliseconds, void** response, int* responseBytes,
                bool silent);
    // Asks for one frame on the command channel: the engine's command frame, or null on timeout
    // or when the frame the server sent did not decode (the last-error text says which).
    sFrameOfMocapData* RequestFrame();
    // Seconds elapsed on this machine's clock since the host clock read hostTimestamp; the
    // lowest finite double while no estimate exists.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;

    // Client clock in nanoseconds (monotonic).
    uint64_t Timestamp() const;

    // What the engine took in and refused, by reason.
    const tavlex::EngineCounters& Internal_Counters() const { return mCounters; }

    // ---- Connection health (ClientCoreHealth.cpp) ----
    tavlex::ConnectionHealth& Internal_Health() { return mHealth; }
    const tavlex::ConnectionHealth& Internal_Health() const { return mHealth; }
    // Fills the record from the counters, the frame statistics and the clock; any thread.
    int GetStatistics(sTavlexClientStatistics* statistics) const;
    // One figure by its TavlexStatistic key: ResultCode_OK, or ResultCode_InvalidArgument for a
    // null value or an unknown key (*value then 0); any thread.
    int GetStatistic(int key, double* value) const;

    // ---- What the application set, taken whole by the engine that replaces this one ----
    tavlex::EngineSettings Settings() const;
    void TakeSettings(const tavlex::EngineSettings& settings);

    // ---- Raw datagram tap ----
    int SetRawDatagramCallback(TavlexRawDatagramCallback callback, void* context)
    {
        mRawTap.Set(callback, context);
        return 0;
    }
    const tavlex::RawDatagramTap& Internal_RawTap() const { return mRawTap; }

protected:
    using Packet = tavlex::sPacket;
    using Clock = std::chrono::steady_clock;

    // What the receive paths need of the description, read in one go.
    struct HostView {
        uint32_t ip;          // hostIP as one 32-bit value (network order)
        uint8_t major, minor; // protocol version
        bool present;
    };

    // ---- The connect sequence of both engines (ClientCoreLifecycle.cpp) ----
    // Every step after the already-connected check; a failure logs why and keeps the reason as
    // the last-error text, and Initialize then undoes what was done (Exit). May throw when the
    // system has no thread or memory to give.
    int ConnectSteps(const char* localAddress, const char* serverAddress, int commandPort, int dataPort,
                     const char* multicastAddress);
    bool TakeGivenLocalAddress(const char* localAddress);
    // Takes the server's address, resets the server description and both frame records.
    bool TakeServerAddress(const char* serverAddress);
    // Asks for a 1 MB receive buffer on the command socket; Error line when less is granted.
    void RequestCommandReceiveBuffer();
    // Where the engines differ, in the order the sequence calls them:
    // the group to join (unicast: none; frames come to the command socket),
    virtual void TakeGroupAddress(const char* multicastAddress);
    // the local address when none is given (false, with the reason kept, when there is none),
    virtual bool ChooseLocalAddress(const char* serverAddress);
    // the command socket and its listener (0 or ResultCode_Network),
    virtual int InitializeCommandListener();
    // what carries frames once the server answered (multicast: the data socket and reader;
    // unicast: the keep-alives that keep the server streaming), 0 or a failure,
    virtual int StartFramePath();
    // and where frames come from, as Connected tells it.
    virtual std::string FramePathText() const;
    int InitializeDataListener();
    bool ValidateHostConnection();
    // Whether a challenge reply of `replyBytes` bytes carries the keyed hash of `challenge`
    // (exactly 9 bytes, the hash in bytes 1 to 8); one Debug line per differing byte.
    static bool ChallengeAnswered(const uint8_t challenge[8], const uint8_t* reply, int replyBytes);
    int SendToHost(const Packet* packet);
    void DrainCommandErrors(int socket);
    bool CommandRefused();

    // ---- Command confirmation ----
    // The reply kinds an exchange waits for, as a set of bits, one per message identifier.
    using ReplySet = uint32_t;
    static constexpr ReplySet ReplyBit(uint16_t message) { return tavlex::ReplyBit(message); }
    static constexpr ReplySet kTextReplies =
        tavlex::ReplyBit(tavlex::TVX_RESPONSE) | tavlex::ReplyBit(tavlex::TVX_UNRECOGNIZED_REQUEST);
    static constexpr ReplySet kAnyReply = 31u;
    // Arms the hand-over for the next exchange, which waits for a reply of one of `expected`.
    void ClearCommandConfirmation(ReplySet expected = kAnyReply);
    bool WaitForCommandConfirmation(std::chrono::milliseconds timeout);
    // Whether the armed exchange waits for this reply kind (a hint: only the confirmation decides).
    bool IsAwaited(uint16_t message);
    // Confirms the waiting exchange with the datagram being handled (mCommandDatagram) when it asked
    // for this kind; `publish` runs under the confirmation lock first, so that what it hands
    // over and the confirmation are one step. False, with nothing published or copied, when
    // no exchange waits for this kind.
    template <typename Publish> bool ConfirmIfAsked(uint16_t message, Publish&& publish);
    bool OnCommandConfirmed(uint16_t message)
    {
        return ConfirmIfAsked(message, [] {});
    }
    // A refusal line, limited per kind so that a hostile stream cannot flood the log; a line
    // left out is counted (suppressedLogLines).
    void LogRefusal(tavlex::Refusal kind, Verbosity level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // A reply that no exchange asked for: counted, with a Debug line.
    void NoteUnaskedReply(const tavlex::PacketView& packet, const sockaddr_in& sender);
    // The checks before a requested reply is unpacked: it was asked for (else noted as
    // unasked) and the server's version is known (else refused, naming `what`). Fills `host`.
    bool TakeRequestedReply(const tavlex::PacketView& packet, const sockaddr_in& sender, const char* what,
                            HostView& host);

    // ---- Receive loop of every channel ----
    // Buffers one receive fills. 16 takes a flood of full-size frames at a few dozen
    // datagrams' work per call while the ring (1.6 MB, touched only as far as datagrams reach)
    // stays small; at a steady stream a wake-up finds one datagram and one call takes it.
    static constexpr unsigned kReceiveRingSlots = 16;
    // A handler of one datagram of `received` bytes at `bytes` (a buffer of the loop's ring).
    using DatagramHandler = void (ClientCore::*)(const uint8_t* bytes, size_t received, const sockaddr_in& sender);
    // Takes datagrams from `socket` in batches into a ring whose first buffer is `packet`, and
    // hands each to `handler` in arrival order until `stop` is raised (and `wake` signalled);
    // then clears both. The kernel's drop count comes with the datagrams that carry it.
    void ReceiveUntilStopped(const int& socket, tavlex::WakeEvent& wake, std::atomic<bool>& stop, Packet& packet,
                             int waitMs, DatagramHandler handler);

    // ---- Command channel: receive loop and dispatch ----
    void HostListenThread_Func();
    // Checks a datagram of `received` bytes now in mCommandReceivePacket (size, sender) and,
    // when it passes, acts on it. Shared by every listener on a command socket.
    void ProcessCommandDatagram(size_t received, const sockaddr_in& sender);
    // The same for a datagram at `bytes` (listener thread only; a reply confirmed from it is
    // copied from there).
    void ProcessCommandDatagramAt(const uint8_t* bytes, size_t received, const sockaddr_in& sender);
    // Acts on one checked command-channel message through the one table of both engines.
    void DispatchCommandMessage(const tavlex::PacketView& packet, const sockaddr_in& sender);
    // The entries of the table. The two hooks are where the engines differ; the listener calls
    // them virtually, so a derived engine stops the threads (its Exit) in its own destructor.
    using CommandHandler = void (ClientCore::*)(const tavlex::PacketView& packet, const sockaddr_in& sender);
    struct CommandRoute {
        uint16_t message;
        CommandHandler handle;
    };
    static const CommandRoute kCommandRoutes[];
    void HandleHostInfo(const tavlex::PacketView& packet, const sockaddr_in& sender);
    void HandleReply(const tavlex::PacketView& packet, const sockaddr_in& sender);
    void HandleDescriptionsMessage(const tavlex::PacketView& packet, const sockaddr_in& sender);
    void HandleMessageString(const tavlex::PacketView& packet, const sockaddr_in& sender);
    void HandleEchoResponse(const tavlex::PacketView& packet, const sockaddr_in& sender);
    void HandlePing(const tavlex::PacketView& packet, const sockaddr_in& sender);
    // Hook: a frame on the command channel. Multicast: the reply to a frame request, confirmed
    // once the version is known.
    virtual void HandleCommandChannelFrame(const tavlex::PacketView& packet, const sockaddr_in& sender);
    // Hook: a message the table does not know (multicast: a Debug line).
    virtual void HandleUnknownCommandMessage(const tavlex::PacketView& packet, const sockaddr_in& sender);
    void LogPing(const tavlex::PacketView& packet);
    void LogMessageString(const char* format, const tavlex::PacketView& packet);
    void SetHostPresent();
    void GetHostName_ASync();
    // Tells a lookup in flight that its result is no longer wanted, and forgets it.
    void AbandonHostNameLookup();
    // Touches no member: it runs on the detached lookup thread.
    static int GetHostByAddr(const uint8_t address[4], char* name);

    // ---- Data channel ----
    void ReadDataThread_Func();
    // Checks and acts on a datagram of `received` bytes now in mDataReceivePacket.
    void ProcessDataDatagram(size_t received, const sockaddr_in& sender);
    // The same for a datagram at `bytes`.
    void ProcessDataDatagramAt(const uint8_t* bytes, size_t received, const sockaddr_in& sender);
    // Source preference for a frame on the data channel: true to take it (counted, named once
    // in a Warning, and dropped otherwise), judged at `nowNs`. Data reader only.
    bool TakeFrameFrom(const sockaddr_in& sender, const HostView& host, const tavlex::PacketView& packet,
                       uint64_t nowNs);
    // A frame of `address`, read at `nowNs`, is taken: a switch of source is told as
    // ServerChanged with both addresses. Data reader only.
    void NoteFrameSource(uint32_t address, const HostView& host, uint64_t nowNs);
    // Sends the connect's host-information request to another address that streams to the
    // group, at the server's command port. Data reader only.
    void AskSourceForHostInformation(const sockaddr_in& sender);
    // Host information from the other address asked: whether it answered as the server (the
    // same application, versions and clock as the server's), kept for the data reader.
    void JudgeSourceAnswer(const tavlex::PacketView& packet, const sockaddr_in& sender);
    // Unpacks a streamed frame into mDataFrame and hands it to the callback (or logs why not:
    // version not yet known, Warning; decoding failed, Debug). The unicast listener calls it
    // for frames from the server's address at a port other than its command port.
    // `host` is the caller's view of the server, read once per datagram; `nowNs` is the
    // datagram's one clock read (Timestamp), which the statistics and the health share.
    void DeliverStreamedFrame(const tavlex::PacketView& packet, const HostView& host, uint64_t nowNs);
    // Answers a waiting frame request with a frame of the command channel: decoded into a
    // record of the listener's own and published as mCommandFrame only as the confirmation,
    // so a frame nobody asked for never rewrites the one the application may be reading.
    // A frame the decoder refuses answers the request as a failure (both engines).
    void AnswerFrameRequest(const tavlex::PacketView& packet, const sockaddr_in& sender);

    // ---- Round-trip timing ----
    void RoundTripThread_Func();
    void ProcessRoundTripResponse(const tavlex::PacketView& responsePacket);
    // Takes one echo sample at client time `now` (exposed for fixed-sample tests).
    void AddRoundTripSample(uint64_t now, uint64_t clientRequestTimestamp, uint64_t hostReceivedTimestamp);
    double SecondsSinceHostTimestampAt(uint64_t now, uint64_t hostTimestamp) const;

    // ---- Connection health (ClientCoreHealth.cpp) ----
    // The counters the statistics report, as values; the baseline is taken at each connect.
    struct CounterValues {
        uint64_t commandDatagrams = 0, dataDatagrams = 0, framesDelivered = 0, malformed = 0, undecodable = 0,
                 wrongSender = 0, otherSource = 0, staleReplies = 0, awaitingHost = 0, suppressedLogLines = 0;
    };
    CounterValues CountersNow() const;
    // The counters less their baseline: what this connection counted.
    CounterValues CountsSinceConnect() const;
    // At the start of a connect: figures start afresh, the last failure is forgotten.
    void ResetHealthFigures();
    // At the end of a successful connect: Connected is told with where frames come from.
    void StartHealth(const std::string& frames);
    void StopHealth();
    // The health thread's request for the host information (its own packet buffer).
    void AskHostInformation();
    // The listener took in host information (before and after); true when it answers an ask.
    bool NoteHostInformation(const sServerDescription& before, const sServerDescription& after);
    static std::string DescribeHostChange(const sServerDescription& before, const sServerDescription& after);
    void NoteRoundTrip(uint64_t roundTripNs);
    void EnableKernelDropCount(int socket);
    void NoteKernelDrops(bool dataChannel, uint32_t dropsSoFar);
    // "address:port" of the server as commands reach it.
    std::string ServerText() const;
    static bool IsAddressOfThisMachine(in_addr address);
    // Reasons of connect failures, kept as the last-error text.
    void NoteBeginFailed(int result);
    void NoteCommandSocketFailed();
    void NoteValidationFailed();
    // Why the data socket could not be opened or joined, named by the step that fails.
    std::string DiagnoseDataChannel() const;

    // Why frames of the server's version are not read ("protocol 9.0 is not one this library
    // reads (1.x to 3.x)").
    static std::string UnreadableVersionText(const HostView& host);
    // At connect and when the host information changes the version: a Warning and the
    // last-error text when the library cannot read the frames of the server's version.
    void NoteUnreadableVersion(const sServerDescription& server);

    // ---- Thread-safe views of shared state ----
    // A consistent copy of the server description.
    sServerDescription ServerDescriptionSnapshot() const;
    HostView CurrentHost() const;
    uint32_t HostIPValue() const;  // hostIP as one 32-bit value (network order)
    uint8_t ProtocolMajor() const; // byte 0 of protocolVersion
    uint64_t HostClockFrequency() const;
    bool IsFromHost(const sockaddr_in& sender) const;
    sockaddr_in HostSockAddr() const;
    void SetHostSockAddr(const sockaddr_in& address);
    // Releases the arrays that decoding left in a frame record and zeroes it.
    static void ResetFrame(tavlex::FrameRecord& frame);
    // Raises a stop request and wakes the thread's wait.
    static void RequestStop(std::atomic<bool>& stop, tavlex::WakeEvent& wake);
    // Stops a running thread and waits for it; false when there was none.
    static bool StopAndJoin(std::thread& thread, std::atomic<bool>& stop, tavlex::WakeEvent& wake);

    // ---- Addresses, ports, sockets ----
    in_addr mLocalAddress;
    in_addr mMulticastAddress;
    in_addr mHostAddress;
    sockaddr_in mHostSockAddr; // guarded by mServerMutex
    uint16_t mLocalCommandPort = 0;
    uint16_t mCommandPort = TAVLEX_DEFAULT_COMMAND_PORT;
    uint16_t mDataPort = TAVLEX_DEFAULT_DATA_PORT;
    int mCommandSocket = TAVLEX_INVALID_SOCKET;
    int mDataSocket = TAVLEX_INVALID_SOCKET;

    // ---- Status ----
    bool mInitialized = false;
    mutable std::mutex mServerMutex;                // guards mServerDescription and mHostSockAddr
    sServerDescription mServerDescription;          // guarded by mServerMutex
    std::mutex mDescriptionsMutex;                  // guards mDataDescriptions
    sDataDescriptions* mDataDescriptions = nullptr; // held by the engine until handed out

    // ---- Buffers and records ----
    Packet mCommandPacket;
    Packet mCommandReceivePacket;
    // The command datagram being handled: mCommandReceivePacket or another buffer of the
    // listener's ring. Listener thread only.
    const uint8_t* mCommandDatagram = mCommandReceivePacket.bytes;
    Packet mResponsePacket;
    Packet mDataReceivePacket;
    // Their arrays are kept from frame to frame (released at Exit, or the next connect, and at
    // destruction).
    tavlex::FrameRecord mDataFrame;
    tavlex::FrameRecord mCommandFrame;        // the published answer to the last frame request
    tavlex::FrameRecord mCommandScratchFrame; // the command listener decodes into this one

    // ---- Threads and stop requests ----
    std::thread::id mMainThreadId;
    std::thread mHostListenThread;
    std::atomic<std::thread::id> mHostListenThreadId{}; // set by the listener itself
    std::atomic<bool> mStopHostListen{false};
    tavlex::WakeEvent mHostListenWake;
    std::thread mReadDataThread;
    std::atomic<bool> mStopReadData{false};
    tavlex::WakeEvent mReadDataWake;
    // The reverse lookup in flight or last finished; touched by the command listener and, once
    // that is joined, by Exit.
    std::shared_ptr<tavlex::HostNameLookup> mHostNameLookup;
    bool mLookUpHostNames = true; // off only where handlers are driven without a network (fuzzing)
    std::thread mRoundTripThread;
    std::atomic<bool> mStopRoundTrip{false};
    tavlex::WakeEvent mRoundTripWake;

    // ---- Command confirmation ----
    std::mutex mConfirmationMutex;
    ReplySet mAwaitedReplies = 0; // guarded by mConfirmationMutex
    std::atomic<bool> mPendingConfirmation{false};
    std::atomic<bool> mCommandConfirmed{false};
    bool mCommandFrameUndecodable = false; // the frame that answered did not decode; guarded by mConfirmationMutex
    bool mCommandRefused = false; // the server's command port was refused while awaited; guarded by mConfirmationMutex
    std::condition_variable mConfirmationCondition;

    // ---- Clock estimate ----
    int mRoundTripRate = 4;
    mutable std::mutex mClockMutex;
    tavlex::ClockEstimate mClock{mRoundTripRate}; // guarded by mClockMutex
    mutable std::atomic<uint64_t> mRefusedClockRate{0}; // the rate too fast for ages last told; 0 at connect

    // ---- Others ----
    // Where Timestamp reads the time: the monotonic clock; a driver that keeps its own time
    // (the connection fuzzer) puts its clock here before anything runs.
    uint64_t (*mTimeSource)() = &tavlex::MonotonicNanoseconds;
    std::mt19937 mRandom;
    mutable std::mutex mCallbackMutex; // the callback and its context change together
    TavlexFrameReceivedCallback mFrameCallback = nullptr;
    void* mFrameCallbackContext = nullptr;
    tavlex::EngineCounters mCounters;
    tavlex::RefusalLog mRefusals;
    tavlex::SourcePreference mSources;      // data reader only
    tavlex::NamedAddresses mDroppedSources; // named in a Warning; data reader only
    tavlex::NamedAddresses mTakenSources;   // named in an Info line; data reader only
    uint32_t mFrameSource = 0;              // the address frames were last taken from; data reader only
    Packet mSourceAskPacket;                // written only by the data reader
    std::atomic<uint32_t> mSourceAsked{0};    // the other address last asked for host information
    std::atomic<uint32_t> mSourceAnswered{0}; // the other address that answered as the server
    std::atomic<uint32_t> mSourceRefused{0};  // the other address that answered as another server
    tavlex::RawDatagramTap mRawTap;         // the application's view of every checked datagram

    // ---- Connection health ----
    tavlex::ConnectionHealth mHealth;
    Packet mHealthPacket; // written only by the health thread
    mutable std::mutex mBaselineMutex;
    CounterValues mCounterBaseline; // guarded by mBaselineMutex
    std::atomic<uint64_t> mKernelDropsCommand{0}, mKernelDropsData{0};
    std::atomic<uint64_t> mEchoReplies{0}, mLastRoundTripNs{0}, mBestRoundTripNs{0}, mHostInfoRequests{0};
    std::atomic<bool> mHostInfoAsked{false};
    std::atomic<bool> mDataChannelOpen{false};
    bool mValidationWrongHash = false; // the last validation failed on the hash (connecting thread only)
};

template <typename Publish> bool ClientCore::ConfirmIfAsked(uint16_t message, Publish&& publish)
{
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        if (!mPendingConfirmation || (mAwaitedReplies & ReplyBit(message)) == 0)
            return false;
        publish();
        // The datagram was checked against its size, so its header and payload are all that is
        // worth copying.
        std::memcpy(mResponsePacket.bytes, mCommandDatagram,
                    tavlex::kPacketHeaderBytes + tavlex::LoadU16(mCommandDatagram + 2));
        mPendingConfirmation = false;
        mAwaitedReplies = 0; // answered: a duplicate or a late reply now finds nobody waiting
        mCommandConfirmed = true;
    }
    mConfirmationCondition.notify_all();
    return true;
}

#endif // TAVLEX_CLIENT_CORE_H
