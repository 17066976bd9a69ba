// EngineProbe.h - a ClientCore that lets tests reach its state and hand datagrams to its
// dispatch functions without a socket.
#ifndef TAVLEX_TEST_ENGINE_PROBE_H
#define TAVLEX_TEST_ENGINE_PROBE_H

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ClientCore.h"

namespace enginetest {

inline uint32_t Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

inline sockaddr_in Sender(const char* address, uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = Ip(address);
    return sa;
}

class EngineProbe : public ClientCore {
public:
    EngineProbe() = default;
    // Like every derived engine: stop the threads before this part goes away, since they call
    // the engine's virtual dispatch.
    ~EngineProbe() override
    {
        Exit();
        if (mSlowLookup.joinable())
            mSlowLookup.join();
    }
    using ClientCore::AddRoundTripSample;
    using ClientCore::NoteUnreadableVersion;
    using ClientCore::NoteValidationFailed;
    using ClientCore::ClearCommandConfirmation;
    using ClientCore::HostSockAddr;
    using ClientCore::ProcessRoundTripResponse;
    using ClientCore::ResetHealthFigures;
    using ClientCore::StartHealth;
    using ClientCore::NoteHostInformation;
    using ClientCore::SecondsSinceHostTimestampAt;
    using ClientCore::WaitForCommandConfirmation;

    // Runs fn on a thread that the engine takes for its command listener.
    template <typename F> void AsListener(F fn)
    {
        std::thread listener([&] {
            mHostListenThreadId = std::this_thread::get_id();
            fn();
        });
        listener.join();
        mHostListenThreadId = std::thread::id();
    }

    // Puts a datagram into the command receive buffer as if `received` bytes had arrived
    // (default: header + payload) and hands it to the command dispatch on a listener thread.
    void InjectCommand(uint16_t message, const std::vector<uint8_t>& payload, const sockaddr_in& from,
                       int received = -1, int announced = -1)
    {
        Fill(mCommandReceivePacket, message, payload, announced);
        const size_t size = received < 0 ? 4 + payload.size() : static_cast<size_t>(received);
        AsListener([&] { ProcessCommandDatagram(size, from); });
    }
    // As InjectCommand, with `first` run on the listener thread just before the dispatch.
    template <typename F>
    void InjectCommandOnListener(F first, uint16_t message, const std::vector<uint8_t>& payload,
                                 const sockaddr_in& from)
    {
        Fill(mCommandReceivePacket, message, payload, -1);
        AsListener([&] {
            first();
            ProcessCommandDatagram(4 + payload.size(), from);
        });
    }
    void InjectData(uint16_t message, const std::vector<uint8_t>& payload, const sockaddr_in& from, int received = -1,
                    int announced = -1)
    {
        Fill(mDataReceivePacket, message, payload, announced);
        const size_t size = received < 0 ? 4 + payload.size() : static_cast<size_t>(received);
        ProcessDataDatagram(size, from);
    }

    // Makes the engine believe it is connected to `address` (commands to port 1510) with this
    // protocol version.
    void SetHost(const char* address, uint8_t major, uint8_t minor = 0, uint64_t clockFrequency = 0,
                 bool present = true)
    {
        SetHostSockAddr(Sender(address, 1510));
        std::lock_guard<std::mutex> lock(mServerMutex);
        const uint32_t ip = Ip(address);
        std::memcpy(mServerDescription.hostIP, &ip, 4);
        mServerDescription.protocolVersion[0] = major;
        mServerDescription.protocolVersion[1] = minor;
        mServerDescription.clockFrequency = clockFrequency;
        mServerDescription.hostPresent = present;
    }

    // Where the engine reads the time (a driver of its own clock); before anything runs.
    void SetTimeSource(uint64_t (*source)()) { mTimeSource = source; }
    // As if `address` had answered a host-information exchange as the server.
    void SetSourceAnswered(const char* address) { mSourceAnswered = Ip(address); }

    // As the connect does: the next host information is asked for.
    void AskForHostInformation() { ClearCommandConfirmation(ReplyBit(tavlex::TVX_HOSTINFO)); }
    sServerDescription Description() const { return ServerDescriptionSnapshot(); }
    const Packet& ResponsePacket() const { return mResponsePacket; }
    std::string ResponseText() const
    {
        return std::string(reinterpret_cast<const char*>(mResponsePacket.payload()), mResponsePacket.nDataBytes());
    }
    bool Pending() const { return mPendingConfirmation; }
    bool Confirmed() const { return mCommandConfirmed; }
    sDataDescriptions* HeldDescriptions()
    {
        std::lock_guard<std::mutex> lock(mDescriptionsMutex);
        return mDataDescriptions;
    }
    sFrameOfMocapData* DataFrame() { return &mDataFrame.frame; }
    sFrameOfMocapData* CommandFrame() { return &mCommandFrame.frame; }
    void Best(uint64_t& request, uint64_t& receive, uint64_t& host) const
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        request = mClock.BestRequest();
        receive = mClock.BestReceive();
        host = mClock.BestHost();
    }

    // Read-only views of the initial state.
    in_addr LocalAddress() const { return mLocalAddress; }
    in_addr MulticastAddress() const { return mMulticastAddress; }
    in_addr HostAddress() const { return mHostAddress; }
    uint16_t CommandPort() const { return mCommandPort; }
    uint16_t DataPort() const { return mDataPort; }
    int CommandSocket() const { return mCommandSocket; }
    int DataSocket() const { return mDataSocket; }
    bool ThreadsRunning() const
    {
        return mHostListenThread.joinable() || mReadDataThread.joinable() || mRoundTripThread.joinable() ||
               mHostNameLookup != nullptr;
    }
    std::thread::id MainThreadId() const { return mMainThreadId; }
    // Pretends that a reverse lookup is (or is no longer) in flight.
    void SetLookupRunning(bool running)
    {
        if (running) {
            const uint8_t none[4] = {0, 0, 0, 0};
            mHostNameLookup = std::make_shared<tavlex::HostNameLookup>(none);
            mStandIn = mHostNameLookup;
        } else if (mHostNameLookup) {
            mHostNameLookup->Finish([] {});
            mHostNameLookup.reset();
        }
    }
    // A lookup the engine started itself (not a stand-in of this probe).
    bool LookupThreadStarted() const { return mHostNameLookup != nullptr && mHostNameLookup != mStandIn; }
    // The lookup in flight (or last finished), to watch it beyond Exit.
    std::shared_ptr<tavlex::HostNameLookup> Lookup() const { return mHostNameLookup; }
    // Waits (at most 30 s) for the lookup in flight to end, and forgets it.
    void FinishLookup()
    {
        if (mHostNameLookup)
            mHostNameLookup->WaitFinished(std::chrono::seconds(30));
        if (mSlowLookup.joinable())
            mSlowLookup.join();
        mHostNameLookup.reset();
    }
    // Puts a stand-in for a slow reverse lookup in flight: it runs until `release` is set (at
    // most 5 s) and then sets `finished`.
    void StartSlowLookup(std::atomic<bool>& release, std::atomic<bool>& finished)
    {
        const uint8_t none[4] = {0, 0, 0, 0};
        auto lookup = std::make_shared<tavlex::HostNameLookup>(none);
        mHostNameLookup = lookup;
        mSlowLookup = std::thread([lookup, &release, &finished] {
            for (int i = 0; i < 500 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            finished = true;
            lookup->Finish([] {});
        });
    }

private:
    std::thread mSlowLookup;
    std::shared_ptr<tavlex::HostNameLookup> mStandIn;

    static void Fill(Packet& packet, uint16_t message, const std::vector<uint8_t>& payload, int announced)
    {
        const uint16_t count = static_cast<uint16_t>(announced < 0 ? payload.size() : static_cast<size_t>(announced));
        packet.SetHeader(message, count);
        if (!payload.empty())
            std::memcpy(packet.payload(), payload.data(), payload.size());
    }
};

inline std::vector<uint8_t> Bytes(const std::string& text, bool withNul = true)
{
    std::vector<uint8_t> out(text.begin(), text.end());
    if (withNul)
        out.push_back(0);
    return out;
}

inline std::vector<uint8_t> EchoPayload(uint64_t client, uint64_t host)
{
    std::vector<uint8_t> out(16);
    tavlex::WriteEchoResponse(out.data(), client, host);
    return out;
}

} // namespace enginetest

#endif // TAVLEX_TEST_ENGINE_PROBE_H
