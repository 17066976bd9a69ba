// TavlexSimServer.cpp - the simulated tracking server's sockets and threads, its settings, sending,
// and the command channel. The scene (TavlexSimServerScene.cpp), the records and unicast clients
// (TavlexSimServerRecords.cpp) and the stream with its faults (TavlexSimServerStream.cpp) are
// files of their own.
#include "TavlexSimServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/TavlexPacket.h"
#include "TavlexSimAddressText.h"
#include "TavlexValidationKey.h"
#include "wire/TavlexWire.h"
#include "wire/TeaLite.h"

namespace tavlexsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChallengePrefix = "caefznh51,-1,";
constexpr size_t kChallengePrefixBytes = 13;
constexpr size_t kChallengeBytes = 8;
constexpr size_t kValidationReplyBytes = 9;
constexpr uint64_t kMaxClockFrequency = 10000000000ull; // keeps the tick arithmetic in 64 bits

bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = a.s_addr;
    return true;
}

sockaddr_in SocketAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    return sa;
}

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A UDP socket bound to address:port; -1 with `error` set on failure. `shared` lets several
// servers bind it (each gets a copy of every broadcast).
int OpenBoundSocket(uint32_t address, uint16_t port, std::string& error, bool shared = false)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ErrnoText("socket");
        return -1;
    }
    const int on = 1;
    if (shared)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = SocketAddress(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = ErrnoText(("bind " + AddressText(address) + ":" + std::to_string(port)).c_str());
        close(fd);
        return -1;
    }
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return fd;
}

// Multicast leaves only through the given interface, never beyond the first hop, and loops
// back so that a client on the same machine hears it.
bool ConfineMulticast(int fd, uint32_t interfaceAddress, std::string& error)
{
    in_addr ifAddress{};
    ifAddress.s_addr = interfaceAddress;
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddress, sizeof ifAddress) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        error = ErrnoText("multicast options");
        return false;
    }
    return true;
}

uint16_t BoundPort(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

// The directed broadcast address of the subnet that holds `address` (an interface's own address
// first, else the subnet of an interface that contains it, as 127.0.0.2 lies in lo's), or 0.
uint32_t BroadcastAddressOf(uint32_t address)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t exact = 0, containing = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in a{}, m{};
        std::memcpy(&a, i->ifa_addr, sizeof a);
        std::memcpy(&m, i->ifa_netmask, sizeof m);
        const uint32_t mask = m.sin_addr.s_addr;
        if (a.sin_addr.s_addr == address && !exact)
            exact = address | ~mask;
        else if ((a.sin_addr.s_addr & mask) == (address & mask) && !containing)
            containing = address | ~mask;
    }
    const uint32_t broadcast = exact ? exact : containing;
    freeifaddrs(list);
    return broadcast == address ? 0 : broadcast;
}

void CloseSocket(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

std::string Trim(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const size_t end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

bool EqualsNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<uint8_t> ResultPayload(int32_t result)
{
    std::vector<uint8_t> payload(4);
    tavlex::StoreU32(payload.data(), static_cast<uint32_t>(result));
    return payload;
}

bool IsServerMessage(uint16_t message)
{
    switch (message) {
    case tavlex::TVX_HOSTINFO:
    case tavlex::TVX_RESPONSE:
    case tavlex::TVX_DESCRIPTIONS:
    case tavlex::TVX_FRAME:
    case tavlex::TVX_MESSAGESTRING:
    case tavlex::TVX_ECHORESPONSE:
    case tavlex::TVX_UNRECOGNIZED_REQUEST:
        return true;
    default:
        return false;
    }
}

// The challenge: the fixed text, then 8 bytes that are never NUL.
bool IsChallenge(const uint8_t* payload, size_t bytes)
{
    return bytes >= kChallengePrefixBytes + kChallengeBytes &&
           std::memcmp(payload, kChallengePrefix, kChallengePrefixBytes) == 0;
}

// The text of a request: up to its NUL or the end of the payload, at most 255 characters
// (the challenge keeps its 8 bytes).
std::string RequestText(const uint8_t* payload, size_t bytes)
{
    if (IsChallenge(payload, bytes))
        return std::string(reinterpret_cast<const char*>(payload), kChallengePrefixBytes + kChallengeBytes);
    char text[256] = {0};
    tavlex::WireReader reader(payload, bytes);
    reader.ReadFixedString(text, sizeof text, bytes);
    return text;
}

// The name a client sends with a connect, discovery or keep-alive.
void DescribeClientName(const uint8_t* payload, uint16_t bytes, SimRecord& record)
{
    char name[256] = {0};
    tavlex::WireReader reader(payload, bytes);
    reader.ReadFixedString(name, sizeof name, std::min<size_t>(256, bytes));
    record.text = std::string(name);
}

void DescribeRequest(const uint8_t* payload, uint16_t bytes, SimRecord& record)
{
    if (IsChallenge(payload, bytes))
        record.kind = SimEvent::Validation;
    record.text = RequestText(payload, bytes);
}

void DescribeEchoRequest(const uint8_t* payload, uint16_t bytes, SimRecord& record)
{
    if (bytes == tavlex::kEchoRequestBytes)
        record.clientTimestamp = tavlex::LoadU64(payload);
}

} // namespace

const char* SimEventName(SimEvent kind)
{
    switch (kind) {
    case SimEvent::Connect: return "connect";
    case SimEvent::Keepalive: return "keep-alive";
    case SimEvent::Request: return "request";
    case SimEvent::Validation: return "validation";
    case SimEvent::DescriptionsRequest: return "descriptions request";
    case SimEvent::FrameRequest: return "frame request";
    case SimEvent::EchoRequest: return "echo request";
    case SimEvent::Discovery: return "discovery";
    case SimEvent::Other: return "other";
    case SimEvent::Refused: return "refused";
    case SimEvent::Count_: break;
    }
    return "?";
}

SimServer::SimServer(SimServerOptions options) : mOptions(std::move(options))
{
    const bool defaultKey = std::all_of(mOptions.validationKey.begin(), mOptions.validationKey.end(),
                                        [](uint32_t w) { return w == 0; });
    for (int i = 0; i < 4; ++i)
        mKey[i] = defaultKey ? tavlex::kValidationKey[i] : mOptions.validationKey[static_cast<size_t>(i)];
    mFaults = mOptions.faults;
    mFrameRate = mOptions.frameRate;
    mPaused = mOptions.startPaused;
    mOptions.scene.frameRate = mOptions.frameRate;
    mOptions.scene.clockFrequency = mOptions.clockFrequency;
    mRandom.seed(static_cast<std::mt19937::result_type>(mOptions.scene.seed));
}

SimServer::~SimServer() { Stop(); }

std::string SimServer::LastError() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mLastError;
}

void SimServer::Log(const std::string& text) const
{
    if (mOptions.log)
        mOptions.log(text);
}

bool SimServer::Start()
{
    if (mRunning)
        return true;
    std::string error;
    auto fail = [&](const std::string& why) {
        CloseAll();
        std::lock_guard<std::mutex> lock(mStateMutex);
        mLastError = why;
        return false;
    };
    if (!ParseAddress(mOptions.bindAddress, mBindAddress))
        return fail("bind address is not an IPv4 address: " + mOptions.bindAddress);
    if (!ParseAddress(mOptions.multicastGroup, mGroupAddress) || (ntohl(mGroupAddress) >> 28) != 0xE)
        return fail("multicast group is not an IPv4 multicast address: " + mOptions.multicastGroup);
    if (!ParseAddress(mOptions.multicastInterface, mInterfaceAddress))
        return fail("multicast interface is not an IPv4 address: " + mOptions.multicastInterface);
    if (!(mOptions.frameRate > 0.0 && mOptions.frameRate <= kMaxFrameRate))
        return fail("frame rate must lie in (0, " + std::to_string(kMaxFrameRate) + "]");
    if (mOptions.clockFrequency == 0 || mOptions.clockFrequency > kMaxClockFrequency)
        return fail("clock frequency must lie in 1.." + std::to_string(kMaxClockFrequency));
    if (mOptions.protocol.major < 1 || mOptions.protocol.major > 3)
        return fail("protocol major version must be 1, 2 or 3");
    if (mOptions.dataPort == 0)
        return fail("data port must not be 0");
    if (mOptions.multicast && mOptions.commandPort == mOptions.dataPort)
        return fail("data port must differ from the command port");

    mCommandWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mStreamWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mCommandWakeFd < 0 || mStreamWakeFd < 0)
        return fail(ErrnoText("eventfd"));
    mCommandSocket = OpenBoundSocket(mBindAddress, mOptions.commandPort, error);
    if (mCommandSocket < 0)
        return fail("command socket: " + error);
    mCommandPort = BoundPort(mCommandSocket);

    // A socket bound to one address does not hear broadcasts; discovery needs a second one on
    // the subnet's broadcast address (none is needed when bound to every address).
    mBroadcastAddress = 0;
    if (mOptions.answerBroadcasts && mBindAddress != htonl(INADDR_ANY)) {
        mBroadcastAddress = BroadcastAddressOf(mBindAddress);
        if (mBroadcastAddress) {
            mBroadcastSocket = OpenBoundSocket(mBroadcastAddress, mCommandPort, error, true);
            if (mBroadcastSocket < 0)
                return fail("broadcast socket: " + error);
        }
    }

    mDataSocket = OpenBoundSocket(mBindAddress, 0, error);
    if (mDataSocket < 0)
        return fail("data socket: " + error);
    if (!ConfineMulticast(mDataSocket, mInterfaceAddress, error))
        return fail("data socket: " + error);
    mDataSourcePort = BoundPort(mDataSocket);

    // The second source is only a fault; a machine without that address still runs.
    mSecondSocket = -1;
    if (ParseAddress(mOptions.secondSourceAddress, mSecondAddress)) {
        mSecondSocket = OpenBoundSocket(mSecondAddress, mOptions.secondSourceAnswers ? mCommandPort : 0, error);
        if (mSecondSocket >= 0 && !ConfineMulticast(mSecondSocket, mInterfaceAddress, error))
            CloseSocket(mSecondSocket);
    }

    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mConnectsSinceFaults = 0;
        mRateChanged = false;
        mUnicastClients.clear();
        mCommandPeers.clear();
        mLastError.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mSceneMutex);
        mWorld.reset();
        mNextIndex = 0;
    }
    mAnchorTime = Clock::now();
    Reanchor(mAnchorTime, false);
    mStop = false;
    mRunning = true;
    mCommandThread = std::thread(&SimServer::CommandThreadProc, this);
    mReplayStarted = false;
    if (mOptions.replay) {
        std::lock_guard<std::mutex> lock(mReplayFrameMutex);
        mReplayLastFrame = mOptions.replay->firstFrame.datagram;
    }
    mReplayFinished = false;
    mReplayFramesSent = 0;
    mStreamThread = mOptions.replay ? std::thread(&SimServer::ReplayThreadProc, this)
                                    : std::thread(&SimServer::StreamThreadProc, this);

    Log("tavlex-sim: command port " + AddressText(mBindAddress) + ":" + std::to_string(mCommandPort) +
        (mBroadcastSocket >= 0 ? " (broadcasts on " + AddressText(mBroadcastAddress) + ")" : std::string()));
    if (mOptions.multicast)
        Log("tavlex-sim: streaming by multicast to " + mOptions.multicastGroup + ":" + std::to_string(mOptions.dataPort) +
            " through " + mOptions.multicastInterface + " (TTL 1) from port " + std::to_string(mDataSourcePort));
    else
        Log("tavlex-sim: streaming by unicast to clients that send keep-alives, from port " +
            std::to_string(mDataSourcePort));
    if (!mOptions.replay) // a replay says what it plays below
        Log("tavlex-sim: protocol " + std::to_string(mOptions.protocol.major) + "." +
        std::to_string(mOptions.protocol.minor) + ", " + std::to_string(mOptions.frameRate) + " Hz, host info " +
        (mOptions.longHostInfo ? "long" : "short") + (mOptions.legacyDiscovery ? ", legacy discovery" : ""));
    LogReplay();
    return true;
}

void SimServer::Stop()
{
    mStop = true;
    if (mCommandWakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(mCommandWakeFd, &one, sizeof one);
        (void)ignored;
    }
    Wake();
    if (mCommandThread.joinable())
        mCommandThread.join();
    if (mStreamThread.joinable())
        mStreamThread.join();
    const bool wasRunning = mRunning.exchange(false);
    CloseAll();
    if (wasRunning)
        Log("tavlex-sim: stopped");
}

void SimServer::CloseAll()
{
    CloseSocket(mCommandSocket);
    CloseSocket(mBroadcastSocket);
    CloseSocket(mDataSocket);
    CloseSocket(mSecondSocket);
    CloseSocket(mCommandWakeFd);
    CloseSocket(mStreamWakeFd);
}

void SimServer::Wake()
{
    if (mStreamWakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(mStreamWakeFd, &one, sizeof one);
        (void)ignored;
    }
}

// ---- Settings --------------------------------------------------------------------------------

void SimServer::SetFrameRate(double hz)
{
    if (!(hz > 0.0 && hz <= kMaxFrameRate))
        return;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mFrameRate = hz;
        mRateChanged = true;
    }
    Wake();
}

double SimServer::FrameRate() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mFrameRate;
}

void SimServer::Pause() { mPaused = true; }

void SimServer::Resume()
{
    mPaused = false;
    Wake();
}

void SimServer::SetFaults(const SimFaults& faults)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    mFaults = faults;
    mConnectsSinceFaults = 0;
}

SimFaults SimServer::Faults() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mFaults;
}

void SimServer::SetRequestHandler(RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    mRequestHandler = std::move(handler);
}

uint64_t SimServer::HostClock() const { return HostClockAt(Clock::now()); }

uint64_t SimServer::HostClockAt(Clock::time_point t) const
{
    const uint64_t ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    const uint64_t f = mOptions.clockFrequency;
    return (ns / 1000000000ull) * f + (ns % 1000000000ull) * f / 1000000000ull;
}

// ---- Sending -----------------------------------------------------------------------------------

bool SimServer::SendDatagram(int socket, const uint8_t* datagram, size_t bytes, uint32_t address, uint16_t port)
{
    if (socket < 0)
        return false;
    const sockaddr_in to = SocketAddress(address, port);
    const ssize_t sent = sendto(socket, datagram, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(bytes)) {
        ++mSendErrors;
        return false;
    }
    return true;
}

bool SimServer::SendTo(int socket, uint16_t message, const uint8_t* payload, size_t bytes, uint32_t address,
                       uint16_t port)
{
    if (bytes > tavlex::kMaxSendPayloadBytes)
        return false;
    std::vector<uint8_t> datagram(tavlex::kPacketHeaderBytes + bytes);
    tavlex::StoreU16(datagram.data(), message);
    tavlex::StoreU16(datagram.data() + 2, static_cast<uint16_t>(bytes));
    if (bytes)
        std::memcpy(datagram.data() + tavlex::kPacketHeaderBytes, payload, bytes);
    return SendDatagram(socket, datagram.data(), datagram.size(), address, port);
}

void SimServer::SendHostInfo(uint32_t address, uint16_t port)
{
    if (mOptions.replay) {
        SendReplayHostInfo(address, port);
        return;
    }
    uint8_t payload[tavlex::kHostInfoLongBytes] = {0};
    tavlex::WireWriter writer(payload, sizeof payload);
    writer.PutFixedString(mOptions.appName.c_str(), 256);
    writer.PutBytes(mOptions.appVersion.data(), 4);
    const uint8_t protocol[4] = {mOptions.protocol.major, mOptions.protocol.minor, 0, 0};
    writer.PutBytes(protocol, 4);
    if (mOptions.longHostInfo) {
        writer.PutU64(mOptions.clockFrequency);
        writer.PutU16(mOptions.dataPort);
        writer.PutU8(mOptions.multicast ? 1 : 0);
        writer.PutBytes(&mGroupAddress, 4); // octets in network order
    }
    SendTo(mHostInfoSocket >= 0 ? mHostInfoSocket : mCommandSocket, tavlex::TVX_HOSTINFO, payload, writer.size(),
           address, port);
}

int SimServer::SendMessageString(const std::string& text, bool withNul, MessageChannel channel)
{
    if (!mRunning)
        return 0;
    const size_t bytes = std::min(text.size() + (withNul ? 1 : 0), tavlex::kMaxSendPayloadBytes);
    const auto* payload = reinterpret_cast<const uint8_t*>(text.c_str());
    const Clock::time_point now = Clock::now();
    std::vector<Peer> peers;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mFaults.silent)
            return 0;
        peers = LivePeers(channel == MessageChannel::Command ? mCommandPeers : mUnicastClients, now);
    }
    int sent = 0;
    if (channel == MessageChannel::Data && mOptions.multicast) {
        sent += SendTo(mDataSocket, tavlex::TVX_MESSAGESTRING, payload, bytes, mGroupAddress, mOptions.dataPort) ? 1 : 0;
        return sent;
    }
    const int socket = channel == MessageChannel::Command ? mCommandSocket : mDataSocket;
    for (const Peer& p : peers)
        sent += SendTo(socket, tavlex::TVX_MESSAGESTRING, payload, bytes, p.address, p.port) ? 1 : 0;
    return sent;
}

// ---- Command channel -------------------------------------------------------------------------

void SimServer::CommandThreadProc()
{
    std::vector<uint8_t> buffer(tavlex::kPacketBufferBytes);
    while (!mStop) {
        // The second source's socket hears connects when it holds the command port.
        const int second = mSecondSocket >= 0 && BoundPort(mSecondSocket) == mCommandPort ? mSecondSocket : -1;
        pollfd fds[4] = {{mCommandWakeFd, POLLIN, 0}, {mCommandSocket, POLLIN, 0}, {mBroadcastSocket, POLLIN, 0},
                         {second, POLLIN, 0}};
        const nfds_t count = 4;
        const int ready = poll(fds, count, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Log(ErrnoText("tavlex-sim: poll"));
            break;
        }
        if (mStop)
            break;
        for (nfds_t i = 1; i < count; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t received = recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received < 0)
                continue;
            HandleDatagram(fds[i].fd, buffer.data(), static_cast<size_t>(received), from.sin_addr.s_addr,
                           ntohs(from.sin_port));
        }
    }
}

// The one table of the command channel: what each message kind a client sends is recorded as
// and how it is answered. A kind not listed is recorded as Other and refused, unless it is a
// server's own reply.
const SimServer::Route SimServer::kRoutes[] = {
    {tavlex::TVX_CONNECT, SimEvent::Connect, &DescribeClientName, &SimServer::AnswerConnect},
    {tavlex::TVX_DISCOVERY, SimEvent::Discovery, &DescribeClientName, &SimServer::AnswerDiscovery},
    {tavlex::TVX_KEEPALIVE, SimEvent::Keepalive, &DescribeClientName, nullptr},
    {tavlex::TVX_REQUEST, SimEvent::Request, &DescribeRequest, &SimServer::AnswerRequest},
    {tavlex::TVX_REQUEST_DESCRIPTIONS, SimEvent::DescriptionsRequest, nullptr,
     &SimServer::AnswerDescriptionsRequest},
    {tavlex::TVX_REQUEST_FRAME, SimEvent::FrameRequest, nullptr, &SimServer::AnswerFrameRequest},
    {tavlex::TVX_ECHOREQUEST, SimEvent::EchoRequest, &DescribeEchoRequest, &SimServer::AnswerEchoRequest},
};

void SimServer::NoteSender(uint16_t message, uint32_t address, uint16_t port, Clock::time_point now, bool& silent,
                           bool& answerConnect)
{
    answerConnect = true;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        silent = mFaults.silent;
        if (!IsServerMessage(message))
            NotePeer(mCommandPeers, address, port, now);
        if (message == tavlex::TVX_KEEPALIVE && (!mOptions.multicast || mFaults.multicastLost))
            NotePeer(mUnicastClients, address, port, now);
    }
    if (message == tavlex::TVX_KEEPALIVE && !mOptions.multicast && mOptions.replay)
        ReplayClientReady(now + std::chrono::milliseconds(std::max(0, mOptions.replayLeadMilliseconds)));
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (message == tavlex::TVX_CONNECT && mFaults.answerOnlyConnect > 0)
            answerConnect = ++mConnectsSinceFaults == mFaults.answerOnlyConnect;
    }
}

void SimServer::HandleDatagram(int socket, const uint8_t* data, size_t received, uint32_t address, uint16_t port)
{
    // Host information goes out of the socket the request came to (the second address answers
    // as itself); everything else out of the command socket.
    mHostInfoSocket = socket == mSecondSocket ? mSecondSocket : mCommandSocket;
    ++mDatagramsReceived;
    const Clock::time_point now = Clock::now();
    SimRecord record;
    record.time = now;
    record.address = address;
    record.port = port;

    tavlex::PacketView view;
    if (tavlex::ParseDatagram(data, received, view) != tavlex::DatagramCheck::Ok) {
        ++mDatagramsRefused;
        record.kind = SimEvent::Refused;
        record.payloadBytes = static_cast<uint16_t>(std::min<size_t>(received, 0xFFFF));
        Record(std::move(record));
        return;
    }
    record.message = view.iMessage;
    record.payloadBytes = view.nDataBytes;

    bool silent;
    bool answerConnect;
    NoteSender(view.iMessage, address, port, now, silent, answerConnect);

    // The record goes in before any answer, so whoever sees the answer finds the record.
    const Route* route = nullptr;
    for (const Route& candidate : kRoutes) {
        if (candidate.message == view.iMessage) {
            route = &candidate;
            break;
        }
    }
    record.kind = route ? route->kind : SimEvent::Other;
    if (route && route->describe)
        route->describe(view.payload, view.nDataBytes, record);
    const uint64_t hostNow = HostClock();
    Record(record);
    if (silent)
        return;

    if (!route) {
        // Replies of other servers are never answered, so two servers cannot ping-pong.
        if (!IsServerMessage(view.iMessage))
            SendTo(mCommandSocket, tavlex::TVX_UNRECOGNIZED_REQUEST, nullptr, 0, address, port);
        return;
    }
    if (route->answer)
        (this->*route->answer)(Incoming{view.payload, view.nDataBytes, address, port, record, hostNow, answerConnect});
}

void SimServer::AnswerConnect(const Incoming& in)
{
    if (in.answerConnect)
        SendHostInfo(in.address, in.port);
}

void SimServer::AnswerDiscovery(const Incoming& in)
{
    if (mOptions.legacyDiscovery)
        SendTo(mCommandSocket, tavlex::TVX_UNRECOGNIZED_REQUEST, nullptr, 0, in.address, in.port);
    else
        SendHostInfo(in.address, in.port);
}

void SimServer::AnswerRequest(const Incoming& in) { HandleRequest(in.payload, in.bytes, in.address, in.port, in.record); }

void SimServer::AnswerDescriptionsRequest(const Incoming& in)
{
    // A replay answers what was recorded; a recording without descriptions, an empty set.
    const std::vector<uint8_t> payload = !mOptions.replay                 ? DescriptionsPayload()
                                         : mOptions.replay->hasDescriptions ? mOptions.replay->descriptions
                                                                            : std::vector<uint8_t>(4, 0);
    if (payload.empty())
        Log("tavlex-sim: the descriptions do not fit one packet");
    SendTo(mCommandSocket, tavlex::TVX_DESCRIPTIONS, payload.data(), payload.size(), in.address, in.port);
}

void SimServer::AnswerFrameRequest(const Incoming& in)
{
    if (mOptions.replay) {
        SendReplayFrameReply(in.address, in.port);
        return;
    }
    const std::vector<uint8_t> payload = FramePayload(LastFrameNumber());
    SendTo(mCommandSocket, tavlex::TVX_FRAME, payload.data(), payload.size(), in.address, in.port);
}

void SimServer::AnswerEchoRequest(const Incoming& in)
{
    if (in.bytes == tavlex::kEchoRequestBytes && !mOptions.replay) {
        uint8_t payload[tavlex::kEchoResponseBytes];
        tavlex::WriteEchoResponse(payload, in.record.clientTimestamp, in.hostNow);
        SendTo(mCommandSocket, tavlex::TVX_ECHORESPONSE, payload, sizeof payload, in.address, in.port);
    }
}

void SimServer::HandleRequest(const uint8_t* payload, uint16_t bytes, uint32_t address, uint16_t port,
                              const SimRecord& record)
{
    // The challenge: the fixed text, then 8 bytes that are never NUL.
    if (IsChallenge(payload, bytes)) {
        SimFaults faults = Faults();
        if (faults.refuseValidation) {
            SendTo(mCommandSocket, tavlex::TVX_UNRECOGNIZED_REQUEST, nullptr, 0, address, port);
            return;
        }
        TeaLite tea;
        tea.xtea_setkey(mKey);
        tea.xtea_hash_update(1, payload + kChallengePrefixBytes);
        const uint64_t hash = tea.xtea_get_current_hash();
        uint8_t reply[kValidationReplyBytes] = {0};
        tavlex::StoreU32(reply + 1, static_cast<uint32_t>(hash));
        tavlex::StoreU32(reply + 5, static_cast<uint32_t>(hash >> 32));
        for (int i = 0; i < std::clamp(faults.validationWrongBytes, 0, 8); ++i)
            reply[1 + i] ^= 0xA5;
        const size_t replyBytes = static_cast<size_t>(std::clamp(faults.validationReplyBytes, 0, 64));
        std::vector<uint8_t> sent(replyBytes, 0);
        std::memcpy(sent.data(), reply, std::min(replyBytes, sizeof reply));
        SendTo(mCommandSocket, tavlex::TVX_RESPONSE, sent.data(), sent.size(), address, port);
        if (mOptions.replay && mOptions.multicast)
            ReplayClientReady(Clock::now() + std::chrono::milliseconds(std::max(0, mOptions.replayLeadMilliseconds)));
        return;
    }

    RequestHandler handler;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        handler = mRequestHandler;
    }
    ScriptedReply scripted;
    if (handler && handler(record.text, scripted)) {
        if (!scripted.silent)
            SendTo(mCommandSocket, scripted.message, scripted.payload.data(), scripted.payload.size(), address, port);
        return;
    }

    // The built-in commands answer a 32-bit result, 0 for success; FrameRate answers the rate.
    const std::string text = Trim(record.text);
    const size_t comma = text.find(',');
    const std::string verb = Trim(text.substr(0, comma));
    const std::string argument = comma == std::string::npos ? std::string() : Trim(text.substr(comma + 1));
    std::vector<uint8_t> reply;
    if (EqualsNoCase(verb, "SetFrameRate") && mOptions.replay) {
        reply = ResultPayload(1); // a replay keeps its recorded pace
    } else if (EqualsNoCase(verb, "SetFrameRate")) {
        char* end = nullptr;
        const double hz = std::strtod(argument.c_str(), &end);
        const bool valid = !argument.empty() && end && *end == '\0' && hz > 0.0 && hz <= kMaxFrameRate;
        if (valid) {
            SetFrameRate(hz);
            Log("tavlex-sim: frame rate " + std::to_string(hz) + " Hz");
        }
        reply = ResultPayload(valid ? 0 : 1);
    } else if (EqualsNoCase(verb, "FrameRate")) {
        reply.resize(4);
        tavlex::StoreF32(reply.data(), static_cast<float>(mOptions.replay ? ReplayFrameRate() : FrameRate()));
    } else if (EqualsNoCase(verb, "Pause") || EqualsNoCase(verb, "Stop")) {
        Pause();
        reply = ResultPayload(0);
    } else if (EqualsNoCase(verb, "Resume") || EqualsNoCase(verb, "Play") || EqualsNoCase(verb, "Start")) {
        Resume();
        reply = ResultPayload(0);
    } else {
        SendTo(mCommandSocket, tavlex::TVX_UNRECOGNIZED_REQUEST, nullptr, 0, address, port);
        return;
    }
    const int copies = 1 + std::clamp(Faults().duplicateReplies, 0, 100);
    for (int i = 0; i < copies; ++i)
        SendTo(mCommandSocket, tavlex::TVX_RESPONSE, reply.data(), reply.size(), address, port);
}

} // namespace tavlexsim
