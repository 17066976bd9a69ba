// TavlexServerDiscovery.cpp - the discovery engine: the interface walk, one broadcasting socket
// per interface address, the sweeps of requests and the thread that turns answers into records.
#include "discovery/TavlexServerDiscovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "TavlexHelper.h"
#include "support/TavlexLib.h"

namespace {

constexpr auto kSweepInterval = std::chrono::seconds(5);
constexpr int kWaitMilliseconds = 100;

// Dotted-quad text of an address; inet_ntop, unlike inet_ntoa, keeps no shared buffer.
struct AddressText {
    char text[INET_ADDRSTRLEN];
    explicit AddressText(in_addr address)
    {
        if (!inet_ntop(AF_INET, &address, text, sizeof text))
            text[0] = '\0';
    }
};

sockaddr_in MakeSocketAddress(in_addr address, uint16_t port)
{
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr = address;
    return result;
}

// The two datagrams the engine sends, built once: they never change.
struct ClientInfoDatagrams {
    std::vector<uint8_t> discovery;
    std::vector<uint8_t> connect;
    ClientInfoDatagrams()
    {
        auto packet = std::make_unique<tavlex::sPacket>();
        tavlex::BuildClientInfoPacket(*packet, tavlex::TVX_DISCOVERY);
        discovery.assign(packet->bytes, packet->bytes + packet->WireSize());
        tavlex::BuildClientInfoPacket(*packet, tavlex::TVX_CONNECT);
        connect.assign(packet->bytes, packet->bytes + packet->WireSize());
    }
};

const ClientInfoDatagrams& Datagrams()
{
    static const ClientInfoDatagrams datagrams;
    return datagrams;
}

} // namespace

namespace tavlex {

DiscoveryDatagram ReadDiscoveryDatagram(const uint8_t* data, size_t received, in_addr local, uint16_t commandPort,
                                        in_addr sender, sTavlexDiscoveredServer& record, const char** reason)
{
    const char* unused = nullptr;
    const char*& why = reason ? *reason : unused;
    PacketView view;
    switch (ParseDatagram(data, received, view)) {
    case DatagramCheck::ShorterThanHeader:
        why = "shorter than the 4-byte header";
        return DiscoveryDatagram::Malformed;
    case DatagramCheck::PayloadBeyondDatagram:
        why = "payload byte count beyond the datagram";
        return DiscoveryDatagram::Malformed;
    case DatagramCheck::Ok:
        break;
    }
    if (view.iMessage == TVX_UNRECOGNIZED_REQUEST)
        return DiscoveryDatagram::Unrecognized;
    if (view.iMessage != TVX_HOSTINFO)
        return DiscoveryDatagram::Ignored;

    std::memset(&record, 0, sizeof record);
    // A host info shorter than its short form cannot be read whole: it is dropped rather than
    // filled from bytes that never arrived.
    if (!ReadHostInfo(view.payload, view.nDataBytes, record.hostDescription)) {
        std::memset(&record, 0, sizeof record);
        why = "host info shorter than 264 payload bytes";
        return DiscoveryDatagram::Malformed;
    }
    const AddressText localText(local);
    const AddressText senderText(sender);
    // The texts and their NUL only: the record was zeroed above, so the bytes after the NUL
    // stay zero instead of carrying whatever this thread's stack held.
    std::memcpy(record.interfaceAddress, localText.text, std::strlen(localText.text) + 1);
    std::memcpy(record.hostAddress, senderText.text, std::strlen(senderText.text) + 1);
    record.commandPort = commandPort;
    record.hostDescription.hostPresent = true;
    record.hostDescription.hostName[0] = '\0';
    std::memcpy(record.hostDescription.hostIP, &sender.s_addr, 4);
    return DiscoveryDatagram::HostInfo;
}

} // namespace tavlex

// ---- Entries ----------------------------------------------------------------------------------

TavlexServerDiscovery::OutstandingBroadcast::OutstandingBroadcast(OutstandingBroadcast&& other) noexcept
    : localAddress(other.localAddress), broadcastAddress(other.broadcastAddress), socket(other.socket),
      discoveredServers(std::move(other.discoveredServers)), connectFollowupSent(other.connectFollowupSent)
{
    other.socket = TAVLEX_INVALID_SOCKET;
}

TavlexServerDiscovery::OutstandingBroadcast&
TavlexServerDiscovery::OutstandingBroadcast::operator=(OutstandingBroadcast&& other) noexcept
{
    if (this != &other) {
        if (TavlexHelper::IsSocketValid(socket))
            TavlexHelper::CloseSocket(socket);
        localAddress = other.localAddress;
        broadcastAddress = other.broadcastAddress;
        socket = other.socket;
        discoveredServers = std::move(other.discoveredServers);
        connectFollowupSent = other.connectFollowupSent;
        other.socket = TAVLEX_INVALID_SOCKET;
    }
    return *this;
}

TavlexServerDiscovery::OutstandingBroadcast::~OutstandingBroadcast()
{
    if (TavlexHelper::IsSocketValid(socket))
        TavlexHelper::CloseSocket(socket);
}

// ---- Construction -----------------------------------------------------------------------------

TavlexServerDiscovery::TavlexServerDiscovery() : mReceiveBuffer(std::make_unique<tavlex::sPacket>())
{
    Datagrams();
    // Without the pipe the thread still ends, only at the end of its current 100 ms wait.
    if (pipe2(mWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        mWakePipe[0] = TAVLEX_INVALID_SOCKET;
        mWakePipe[1] = TAVLEX_INVALID_SOCKET;
    }
}

TavlexServerDiscovery::~TavlexServerDiscovery()
{
    EndDiscovery();
    {
        std::lock_guard<std::mutex> guard(mLock);
        CloseEntries();
    }
    for (int& fd : mWakePipe) {
        if (fd >= 0)
            close(fd);
        fd = TAVLEX_INVALID_SOCKET;
    }
}

void TavlexServerDiscovery::SetServerDiscoveredCallback(TavlexServerDiscoveredCallback callback, void* context)
{
    mServerDiscoveredCallback = callback;
    mCallbackContext = context;
}

void TavlexServerDiscovery::CloseEntries() { mOutstandingBroadcasts.clear(); }

// ---- Interface walk ---------------------------------------------------------------------------

std::vector<TavlexServerDiscovery::InterfaceAddressPair> TavlexServerDiscovery::GetAllInterfaceBroadcasts() const
{
    std::vector<InterfaceAddressPair> pairs;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // The library writes nothing to standard error: the reason goes to the log instead.
        const int code = errno;
        TavlexHelper::LogMessage(Verbosity_Error, "Server Discovery: getifaddrs: %s",
                                 TavlexHelper::GetSocketErrorText(code).c_str());
        return pairs;
    }
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || !item->ifa_netmask || item->ifa_addr->sa_family != AF_INET ||
            !(item->ifa_flags & IFF_RUNNING))
            continue;
        sockaddr_in address;
        sockaddr_in netmask;
        std::memcpy(&address, item->ifa_addr, sizeof address);
        std::memcpy(&netmask, item->ifa_netmask, sizeof netmask);
        in_addr broadcast;
        broadcast.s_addr = address.sin_addr.s_addr | ~netmask.sin_addr.s_addr;
        pairs.emplace_back(MakeSocketAddress(address.sin_addr, 0), MakeSocketAddress(broadcast, 0));

        const AddressText localText(address.sin_addr);
        const AddressText maskText(netmask.sin_addr);
        const AddressText broadcastText(broadcast);
        TavlexHelper::LogMessage(
            Verbosity_Debug, "Server Discovery: Discovering on interface '%s' (Local %s, subnet %s, broadcast %s)",
            item->ifa_name ? item->ifa_name : "", localText.text, maskText.text, broadcastText.text);
    }
    freeifaddrs(list);
    return pairs;
}

// ---- Start and end ----------------------------------------------------------------------------

namespace {
// The discovery whose thread this is, if any.
thread_local const TavlexServerDiscovery* tRunningDiscovery = nullptr;
} // namespace

bool TavlexServerDiscovery::OnDiscoveryThread() const { return tRunningDiscovery == this; }

TavlexServerDiscovery::StartResult TavlexServerDiscovery::Start(uint16_t port)
{
    if (port == 0)
        port = tavlex::kDefaultCommandPort;
    std::vector<InterfaceAddressPair> pairs = GetAllInterfaceBroadcasts();
    for (InterfaceAddressPair& pair : pairs)
        pair.second.sin_port = htons(port);
    return Start(pairs);
}

TavlexServerDiscovery::StartResult TavlexServerDiscovery::Start(const std::vector<InterfaceAddressPair>& pairs)
{
    EndDiscovery();
    // The sockets are opened and the first sweep sent without mLock: both may log, and the log
    // function is the application's, which may ask this discovery for its servers. No thread
    // runs here, so the list is changed under the lock only for readers of the servers.
    std::vector<OutstandingBroadcast> entries;
    for (const InterfaceAddressPair& pair : pairs) {
        const int s = TavlexHelper::CreateSocketForBroadcasting(pair.first.sin_addr, 0);
        if (!TavlexHelper::IsSocketValid(s))
            continue;
        OutstandingBroadcast entry;
        entry.localAddress = pair.first;
        entry.broadcastAddress = pair.second;
        entry.socket = s;
        entries.push_back(std::move(entry));
    }
    {
        // Every start is a new run: the entries, sockets and servers of an earlier run go.
        std::lock_guard<std::mutex> guard(mLock);
        mOutstandingBroadcasts.swap(entries);
    }
    entries.clear(); // the earlier run's sockets close here, outside the lock
    if (mOutstandingBroadcasts.empty())
        return StartResult::NoInterface;

    mLastBroadcastTime = std::chrono::steady_clock::now();
    for (const OutstandingBroadcast& entry : mOutstandingBroadcasts)
        SendDiscoveryPacket(entry);

    try {
        mDiscoveryThread = std::thread(&TavlexServerDiscovery::DiscoveryThreadProc, this);
    } catch (const std::exception& error) { // no thread to be had, or no memory for one
        TavlexHelper::LogMessage(Verbosity_Error, "Server Discovery: Could not start the discovery thread: %s",
                                 error.what());
        return StartResult::NoThread;
    }
    return StartResult::Started;
}

bool TavlexServerDiscovery::EndDiscovery()
{
    if (!mDiscoveryThread.joinable())
        return true;
    mStopRequested.store(true);
    if (mWakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(mWakePipe[1], &byte, 1);
    }
    // Not under mLock: the thread may need it to finish an append.
    mDiscoveryThread.join();
    if (mWakePipe[0] >= 0) {
        char drain[16];
        while (read(mWakePipe[0], drain, sizeof drain) > 0) {
        }
    }
    return true;
}

std::vector<sTavlexDiscoveredServer> TavlexServerDiscovery::GetAllDiscoveredServers() const
{
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<sTavlexDiscoveredServer> servers;
    for (const OutstandingBroadcast& entry : mOutstandingBroadcasts)
        servers.insert(servers.end(), entry.discoveredServers.begin(), entry.discoveredServers.end());
    return servers;
}

// ---- Sending ----------------------------------------------------------------------------------

void TavlexServerDiscovery::SendClientInfo(const OutstandingBroadcast& entry, uint16_t message) const
{
    const std::vector<uint8_t>& datagram =
        message == tavlex::TVX_DISCOVERY ? Datagrams().discovery : Datagrams().connect;
    const ssize_t sent =
        sendto(entry.socket, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&entry.broadcastAddress), sizeof entry.broadcastAddress);
    if (sent < 0)
        TavlexHelper::ProcessSocketError();
}

void TavlexServerDiscovery::SendDiscoveryPacket(const OutstandingBroadcast& entry) const
{
    SendClientInfo(entry, tavlex::TVX_DISCOVERY);
}

void TavlexServerDiscovery::SendConnectPacket(const OutstandingBroadcast& entry) const
{
    SendClientInfo(entry, tavlex::TVX_CONNECT);
}

// ---- The discovery thread ---------------------------------------------------------------------

void TavlexServerDiscovery::DiscoveryThreadProc()
{
    TavlexHelper::SetCurrentThreadName("Server Discovery Thread");
    tRunningDiscovery = this;

    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    std::vector<pollfd> waits;
    for (const OutstandingBroadcast& entry : mOutstandingBroadcasts)
        waits.push_back(pollfd{entry.socket, POLLIN, 0});
    if (mWakePipe[0] >= 0)
        waits.push_back(pollfd{mWakePipe[0], POLLIN, 0});

    while (!mStopRequested.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - mLastBroadcastTime > kSweepInterval) {
            mLastBroadcastTime = now;
            for (const OutstandingBroadcast& entry : mOutstandingBroadcasts)
                SendDiscoveryPacket(entry);
        }
        for (pollfd& wait : waits)
            wait.revents = 0;
        const int ready = poll(waits.data(), static_cast<nfds_t>(waits.size()), kWaitMilliseconds);
        mRefusals.Flush(); // counts of a second that has ended are told now, not with a later line
        if (ready < 0) {
            TavlexHelper::ProcessSocketError();
            continue;
        }
        if (ready == 0)
            continue;
        // One datagram per socket per pass, so the stop request is seen again after each round
        // however fast replies keep coming.
        for (size_t i = 0; i < mOutstandingBroadcasts.size() && !mStopRequested.load(); ++i) {
            if (waits[i].revents & (POLLIN | POLLERR))
                ReceiveOne(mOutstandingBroadcasts[i]);
        }
    }
    mStopRequested.store(false);
    tRunningDiscovery = nullptr;
}

void TavlexServerDiscovery::ReceiveOne(OutstandingBroadcast& entry)
{
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t fromLength = sizeof from;
    // Non-blocking: a readiness report that turns out empty must not hold the thread up.
    const ssize_t received = recvfrom(entry.socket, mReceiveBuffer->bytes, sizeof mReceiveBuffer->bytes, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            TavlexHelper::ProcessSocketError();
        return;
    }

    sTavlexDiscoveredServer record;
    const char* reason = "";
    switch (tavlex::ReadDiscoveryDatagram(mReceiveBuffer->bytes, static_cast<size_t>(received),
                                          entry.localAddress.sin_addr, ntohs(entry.broadcastAddress.sin_port),
                                          from.sin_addr, record, &reason)) {
    case tavlex::DiscoveryDatagram::HostInfo: {
        for (const sTavlexDiscoveredServer& known : entry.discoveredServers) {
            if (std::memcmp(known.hostDescription.hostIP, record.hostDescription.hostIP, 4) == 0)
                return;
        }
        const TavlexServerDiscoveredCallback callback = mServerDiscoveredCallback;
        if (callback)
            callback(&record, mCallbackContext);
        std::lock_guard<std::mutex> guard(mLock);
        entry.discoveredServers.push_back(record);
        return;
    }
    case tavlex::DiscoveryDatagram::Unrecognized:
        if (!entry.connectFollowupSent) {
            entry.connectFollowupSent = true;
            const AddressText localText(entry.localAddress.sin_addr);
            TavlexHelper::LogMessage(
                Verbosity_Debug,
                "Server Discovery: Received TVX_UNRECOGNIZED_REQUEST from legacy server on %s; sending followup "
                "TVX_CONNECT",
                localText.text);
            SendConnectPacket(entry);
        }
        return;
    case tavlex::DiscoveryDatagram::Malformed: {
        const AddressText senderText(from.sin_addr);
        mRefusals.Log(tavlex::Refusal::DiscoveryMalformed, Verbosity_Debug,
                      "Server Discovery: Dropped a datagram of %zd bytes from %s: %s", received, senderText.text,
                      reason);
        return;
    }
    case tavlex::DiscoveryDatagram::Ignored:
        return;
    }
}
