// TavlexServerDiscovery.h - finds tracking servers by broadcasting a discovery request on every
// local IPv4 interface address and collecting their host-info answers, once per interface.
#ifndef TAVLEX_SERVER_DISCOVERY_H
#define TAVLEX_SERVER_DISCOVERY_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/RefusalLog.h"

#include "TavlexTypes.h"
#include "wire/TavlexPacket.h"

namespace tavlex {

// What one received discovery datagram is, after its size has been checked.
enum class DiscoveryDatagram {
    HostInfo,     // a server's answer; the record has been filled
    Unrecognized, // a legacy server refused the discovery request
    Ignored,      // any other message
    Malformed,    // fails the size checks; dropped
};

// Pure: reads one received datagram of `received` bytes from `sender`, which answered through
// the local address `local` at the command port `commandPort` (host order). For HostInfo,
// `record` is filled afresh. For Malformed, `reason` (if given) receives a short text.
DiscoveryDatagram ReadDiscoveryDatagram(const uint8_t* data, size_t received, in_addr local, uint16_t commandPort,
                                        in_addr sender, sTavlexDiscoveredServer& record, const char** reason = nullptr);

} // namespace tavlex

class TavlexServerDiscovery {
public:
    // One interface address being probed.
    struct OutstandingBroadcast {
        sockaddr_in localAddress{};
        sockaddr_in broadcastAddress{};
        int socket = -1;
        std::vector<sTavlexDiscoveredServer> discoveredServers;
        bool connectFollowupSent = false;

        OutstandingBroadcast() = default;
        OutstandingBroadcast(const OutstandingBroadcast&) = delete;
        OutstandingBroadcast& operator=(const OutstandingBroadcast&) = delete;
        OutstandingBroadcast(OutstandingBroadcast&& other) noexcept;
        OutstandingBroadcast& operator=(OutstandingBroadcast&& other) noexcept;
        ~OutstandingBroadcast();
    };
    // (local address, port 0) and (directed broadcast address, discovery port).
    using InterfaceAddressPair = std::pair<sockaddr_in, sockaddr_in>;

    TavlexServerDiscovery();
    ~TavlexServerDiscovery();
    TavlexServerDiscovery(const TavlexServerDiscovery&) = delete;
    TavlexServerDiscovery& operator=(const TavlexServerDiscovery&) = delete;

    // Set before StartDiscovery and not while the discovery runs; null means no calls.
    void SetServerDiscoveredCallback(TavlexServerDiscoveredCallback callback, void* context);
    // How a start ended: running, no interface address that a socket could be opened on, or no
    // thread to be had (the reason is logged).
    enum class StartResult { Started, NoInterface, NoThread };
    // Probes every running IPv4 interface address at `port` (0 means 1510).
    StartResult Start(uint16_t port);
    StartResult Start(const std::vector<InterfaceAddressPair>& pairs);
    // As Start: true when the discovery thread was started.
    bool StartDiscovery(uint16_t port) { return Start(port) == StartResult::Started; }
    bool StartDiscovery(const std::vector<InterfaceAddressPair>& pairs) { return Start(pairs) == StartResult::Started; }
    // Whether the caller runs on this discovery's thread (inside its callback): ending it from
    // there would wait for itself.
    bool OnDiscoveryThread() const;
    // Stops the discovery thread (promptly); the servers found stay readable. Always true.
    bool EndDiscovery();
    std::vector<sTavlexDiscoveredServer> GetAllDiscoveredServers() const;
    std::vector<InterfaceAddressPair> GetAllInterfaceBroadcasts() const;

private:
    void DiscoveryThreadProc();
    void SendDiscoveryPacket(const OutstandingBroadcast& entry) const;
    void SendConnectPacket(const OutstandingBroadcast& entry) const;
    void SendClientInfo(const OutstandingBroadcast& entry, uint16_t message) const;
    void ReceiveOne(OutstandingBroadcast& entry);
    void CloseEntries();

    TavlexServerDiscoveredCallback mServerDiscoveredCallback = nullptr;
    void* mCallbackContext = nullptr;
    std::vector<OutstandingBroadcast> mOutstandingBroadcasts;
    mutable std::mutex mLock;
    std::thread mDiscoveryThread;
    std::atomic<bool> mStopRequested{false};
    std::chrono::steady_clock::time_point mLastBroadcastTime{};

    // Wakes the thread's readiness wait at once when an end is requested.
    int mWakePipe[2] = {-1, -1};
    // Receive buffer of the discovery thread: the largest packet, so no reply is truncated.
    std::unique_ptr<tavlex::sPacket> mReceiveBuffer;
    tavlex::RefusalLog mRefusals; // the discovery thread's refusal lines, limited per kind
};

#endif // TAVLEX_SERVER_DISCOVERY_H
