// ClientCoreHealth.cpp - the engine's side of connection health: the statistics record, the
// start of the health thread with the connection's description, asking the server for its host
// information again and adopting what changed, the kernel's drop count, and the reasons of
// failures in words a user acts on.
#include "engine/ClientCore.h"

#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"
#include "wire/TavlexProtocolVersion.h"

using tavlex::DottedAddress;

namespace {

std::string VersionText(const uint8_t version[4], int parts)
{
    std::string text = std::to_string(version[0]);
    for (int i = 1; i < parts; ++i)
        text += "." + std::to_string(version[i]);
    return text;
}

} // namespace

// ---- Statistics ----------------------------------------------------------------------------------

ClientCore::CounterValues ClientCore::CountersNow() const
{
    CounterValues values;
    values.commandDatagrams = mCounters.commandDatagrams.load();
    values.dataDatagrams = mCounters.dataDatagrams.load();
    values.framesDelivered = mCounters.framesDelivered.load();
    values.malformed = mCounters.malformed.load() + mCounters.badEchoSize.load();
    values.undecodable = mCounters.undecodableFrames.load();
    // Each refusal is counted once, where it is refused, so every figure is one counter and
    // none is derived from another.
    values.otherSource = mCounters.otherSourceFrames.load();
    values.wrongSender = mCounters.wrongSender.load();
    values.staleReplies = mCounters.unaskedReplies.load();
    values.awaitingHost = mCounters.versionUnknown.load();
    values.suppressedLogLines = mCounters.suppressedLogLines.load();
    return values;
}

ClientCore::CounterValues ClientCore::CountsSinceConnect() const
{
    // Read under the lock that a connect takes to set the baseline, so that the counters are
    // never older than the baseline they are measured from: every difference is >= 0.
    CounterValues now, base;
    {
        std::lock_guard<std::mutex> lock(mBaselineMutex);
        base = mCounterBaseline;
        now = CountersNow();
    }
    CounterValues since;
    since.commandDatagrams = now.commandDatagrams - base.commandDatagrams;
    since.dataDatagrams = now.dataDatagrams - base.dataDatagrams;
    since.framesDelivered = now.framesDelivered - base.framesDelivered;
    since.malformed = now.malformed - base.malformed;
    since.undecodable = now.undecodable - base.undecodable;
    since.wrongSender = now.wrongSender - base.wrongSender;
    since.otherSource = now.otherSource - base.otherSource;
    since.staleReplies = now.staleReplies - base.staleReplies;
    since.awaitingHost = now.awaitingHost - base.awaitingHost;
    since.suppressedLogLines = now.suppressedLogLines - base.suppressedLogLines;
    return since;
}

int ClientCore::GetStatistics(sTavlexClientStatistics* statistics) const
{
    if (!statistics)
        return ResultCode_InvalidArgument;
    std::memset(statistics, 0, sizeof *statistics);
    const CounterValues since = CountsSinceConnect();
    statistics->commandDatagrams = since.commandDatagrams;
    statistics->dataDatagrams = since.dataDatagrams;
    statistics->framesDelivered = since.framesDelivered;
    statistics->refusedMalformed = since.malformed;
    statistics->refusedUndecodable = since.undecodable;
    statistics->refusedWrongSender = since.wrongSender;
    statistics->refusedOtherSource = since.otherSource;
    statistics->refusedStaleReply = since.staleReplies;
    statistics->refusedAwaitingHost = since.awaitingHost;
    statistics->kernelDrops = mKernelDropsCommand.load() + mKernelDropsData.load();
    statistics->echoReplies = mEchoReplies.load();
    statistics->hostInfoRequests = mHostInfoRequests.load();
    statistics->lastRoundTripSeconds = static_cast<double>(mLastRoundTripNs.load()) * 1e-9;
    const uint64_t best = mBestRoundTripNs.load();
    statistics->bestRoundTripSeconds = best == std::numeric_limits<uint64_t>::max() ? 0.0 : static_cast<double>(best) * 1e-9;

    const uint64_t clientNow = Timestamp();
    const tavlex::FrameStatistics::Figures frames = mHealth.Frames().Read(
        clientNow, [this](uint64_t received, uint64_t host) { return SecondsSinceHostTimestampAt(received, host); });
    statistics->frameGaps = frames.gaps;
    statistics->backwardSteps = frames.backward;
    statistics->lastFrameNumber = frames.lastNumber;
    statistics->framesPerSecond = frames.framesPerSecond;
    statistics->secondsSinceLastFrame = frames.secondsSinceLastFrame;
    statistics->frameAgeP50Seconds = frames.ageP50;
    statistics->frameAgeP99Seconds = frames.ageP99;
    statistics->frameAgeSamples = frames.ageSamples;
    statistics->state = mHealth.State();
    statistics->dataChannelOpen = mDataChannelOpen.load() ? 1 : 0;
    return ResultCode_OK;
}

// Figures beyond the record are read by key, not by a record that grows: a caller built
// against an older header keeps working, a newer caller learns from the result code that this
// library lacks a key, and no record size needs checking on either side.
int ClientCore::GetStatistic(int key, double* value) const
{
    if (!value)
        return ResultCode_InvalidArgument;
    *value = 0;
    switch (key) {
    case TavlexStatistic_LargestGap:
        *value = static_cast<double>(mHealth.Frames().ReadCounts().largestGap);
        return ResultCode_OK;
    case TavlexStatistic_LateFrames:
        *value = static_cast<double>(mHealth.Frames().ReadCounts().lateFrames);
        return ResultCode_OK;
    case TavlexStatistic_ServerRestarts:
        *value = static_cast<double>(mHealth.Frames().ReadCounts().restarts);
        return ResultCode_OK;
    case TavlexStatistic_RefusedTotal: {
        const CounterValues since = CountsSinceConnect();
        *value = static_cast<double>(since.malformed + since.undecodable + since.wrongSender + since.otherSource +
                                     since.staleReplies + since.awaitingHost);
        return ResultCode_OK;
    }
    case TavlexStatistic_SuppressedLogLines:
        *value = static_cast<double>(CountsSinceConnect().suppressedLogLines);
        return ResultCode_OK;
    default:
        return ResultCode_InvalidArgument;
    }
}

void ClientCore::NoteRoundTrip(uint64_t roundTripNs)
{
    mEchoReplies.fetch_add(1, std::memory_order_relaxed);
    mLastRoundTripNs.store(roundTripNs, std::memory_order_relaxed);
    uint64_t best = mBestRoundTripNs.load(std::memory_order_relaxed);
    while (roundTripNs < best && !mBestRoundTripNs.compare_exchange_weak(best, roundTripNs)) {
    }
}

// ---- Kernel drops --------------------------------------------------------------------------------

void ClientCore::EnableKernelDropCount(int socket)
{
    const int on = 1;
    // Without it the figure stays 0; nothing else depends on it.
    setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

void ClientCore::NoteKernelDrops(bool dataChannel, uint32_t dropsSoFar)
{
    // The kernel reports the socket's running total with each datagram. The channel is told by
    // the receive buffer, which never changes, not by the socket, which a connect replaces.
    if (dataChannel)
        mKernelDropsData.store(dropsSoFar, std::memory_order_relaxed);
    else
        mKernelDropsCommand.store(dropsSoFar, std::memory_order_relaxed);
}

// ---- The connection's health thread -----------------------------------------------------------------

void ClientCore::ResetHealthFigures()
{
    // No frame thread runs yet: the frame statistics start afresh with their one writer idle.
    mHealth.Prepare(Timestamp());
    mRefusedClockRate = 0;
    {
        std::lock_guard<std::mutex> lock(mBaselineMutex);
        mCounterBaseline = CountersNow();
    }
    mKernelDropsCommand = 0;
    mKernelDropsData = 0;
    mEchoReplies = 0;
    mLastRoundTripNs = 0;
    mBestRoundTripNs = std::numeric_limits<uint64_t>::max();
    mHostInfoRequests = 0;
    mHostInfoAsked = false;
    mDataChannelOpen = false;
    mHealth.LastError().Clear();
}

std::string ClientCore::ServerText() const
{
    const sockaddr_in server = HostSockAddr();
    return std::string(DottedAddress(server.sin_addr).text) + ":" + std::to_string(ntohs(server.sin_port));
}

void ClientCore::StartHealth(const std::string& frames)
{
    const sServerDescription server = ServerDescriptionSnapshot();
    // Short: tools print it on a line of their own.
    std::string reason = ServerText() + ", " + server.hostApp + " " + VersionText(server.hostVersion, 4) +
                         ", protocol " + VersionText(server.protocolVersion, 2) + ", " + frames;
    NoteUnreadableVersion(server);
    mHealth.Start(Timestamp(), reason, [this] { AskHostInformation(); });
}

std::string ClientCore::UnreadableVersionText(const HostView& host)
{
    return "protocol " + std::to_string(host.major) + "." + std::to_string(host.minor) +
           " is not one this library reads (" + tavlex::kReadableVersionsText + ")";
}

void ClientCore::NoteUnreadableVersion(const sServerDescription& server)
{
    const HostView host{0, server.protocolVersion[0], server.protocolVersion[1], server.hostPresent};
    if (host.major == 0 || tavlex::IsReadableMajor(host.major))
        return;
    // Commands still work, so the connection stands; its frames would be read wrongly, so none
    // is delivered.
    const std::string why = UnreadableVersionText(host);
    TavlexHelper::LogMessage(Verbosity_Warning, "[Client] The server streams %s: no frame of it is delivered.",
                             why.c_str());
    mHealth.LastError().Set("the server streams %s: no frame of it is delivered (a newer library may read it)",
                            why.c_str());
}

void ClientCore::StopHealth() { mHealth.Stop("ended by the client"); }

void ClientCore::AskHostInformation()
{
    tavlex::BuildClientInfoPacket(mHealthPacket, tavlex::TVX_CONNECT);
    mHostInfoAsked = true;
    mHostInfoRequests.fetch_add(1, std::memory_order_relaxed);
    if (SendToHost(&mHealthPacket) == -1)
        TavlexHelper::ProcessSocketError();
}

std::string ClientCore::DescribeHostChange(const sServerDescription& before, const sServerDescription& after)
{
    std::string change;
    auto add = [&change](const std::string& part) { change += (change.empty() ? "" : "; ") + part; };
    if (std::memcmp(before.protocolVersion, after.protocolVersion, 2) != 0)
        add("protocol " + VersionText(before.protocolVersion, 2) + " -> " + VersionText(after.protocolVersion, 2));
    if (std::strncmp(before.hostApp, after.hostApp, sizeof before.hostApp) != 0 ||
        std::memcmp(before.hostVersion, after.hostVersion, 4) != 0)
        add("application " + std::string(before.hostApp) + " " + VersionText(before.hostVersion, 4) + " -> " +
            after.hostApp + " " + VersionText(after.hostVersion, 4));
    if (before.clockFrequency != after.clockFrequency)
        add("clock " + std::to_string(before.clockFrequency) + " -> " + std::to_string(after.clockFrequency) + " Hz");
    return change;
}

bool ClientCore::NoteHostInformation(const sServerDescription& before, const sServerDescription& after)
{
    const bool asked = mHostInfoAsked.exchange(false);
    if (!mHealth.Running())
        return asked;
    const std::string change = DescribeHostChange(before, after);
    // A server that came back (or changed) keeps another clock: its host timestamps start
    // anew, so the old samples say nothing about it. The new version is already what frames
    // are read with.
    if (!change.empty() || mHealth.Recovering()) {
        std::lock_guard<std::mutex> lock(mClockMutex);
        mClock.Reset(Timestamp());
    }
    if (!change.empty()) {
        // Round trips are the changed server's from now on; a 2.x server answers no echo.
        mBestRoundTripNs = std::numeric_limits<uint64_t>::max();
        mLastRoundTripNs = 0;
        // Limited like refusals: a server that keeps answering with other host information
        // must not flood the log.
        LogRefusal(tavlex::Refusal::ServerChanged, Verbosity_Info, "[Client] Server changed: %s", change.c_str());
        if (std::memcmp(before.protocolVersion, after.protocolVersion, 2) != 0)
            NoteUnreadableVersion(after);
    }
    mHealth.HostInformationAnswered(Timestamp(), change);
    return asked;
}

// ---- Reasons ------------------------------------------------------------------------------------

bool ClientCore::IsAddressOfThisMachine(in_addr address)
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return true; // cannot tell: let the bind decide
    bool found = false;
    for (const ifaddrs* i = interfaces; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in local;
        std::memcpy(&local, i->ifa_addr, sizeof local);
        found = local.sin_addr.s_addr == address.s_addr;
    }
    freeifaddrs(interfaces);
    return found;
}

std::string ClientCore::DiagnoseDataChannel() const
{
    // The same steps as the helper that failed, on a probe socket, to name the one that fails.
    const std::string group = DottedAddress(mMulticastAddress).text;
    const std::string local = DottedAddress(mLocalAddress).text;
    const std::string port = std::to_string(mDataPort);
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        return "cannot open a data socket: " + std::string(std::strerror(errno));
    std::string reason;
    const int on = 1;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(mDataPort);
    address.sin_addr = mMulticastAddress;
    ip_mreq membership;
    membership.imr_multiaddr = mMulticastAddress;
    membership.imr_interface = mLocalAddress;
    if (setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        reason = "cannot share data port " + port + ": " + std::strerror(errno);
    } else if (bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        reason = "cannot bind data port " + port + " for " + group + ": " + std::strerror(error);
        if (error == EADDRINUSE)
            reason += " (another program holds the port without sharing it; stop it or use another data port)";
        else if (error == EADDRNOTAVAIL || error == EINVAL)
            reason += " (" + group + " is not a multicast group address)";
    } else if (setsockopt(probe, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        reason = "cannot join " + group + " on " + local + ": " + std::strerror(errno) +
                 " (check that the interface is up and has a multicast route; see ip maddr show)";
    } else {
        reason = "cannot open the data socket for " + group + ":" + port + " on " + local;
    }
    close(probe);
    return reason;
}

void ClientCore::NoteBeginFailed(int result)
{
    if (result == ResultCode_InvalidOperation)
        mHealth.LastError().Set("already connected to %s: Disconnect first", ServerText().c_str());
    else
        mHealth.LastError().Set("the socket layer could not be started");
}

void ClientCore::NoteCommandSocketFailed()
{
    const int error = errno;
    const DottedAddress local(mLocalAddress);
    if (!IsAddressOfThisMachine(mLocalAddress))
        mHealth.LastError().Set("%s is not an address of this machine (see ip -4 addr)", local.text);
    else
        mHealth.LastError().Set("cannot open the command socket on %s: %s", local.text, std::strerror(error));
}

void ClientCore::NoteValidationFailed()
{
    const std::string server = ServerText();
    if (!ServerDescriptionSnapshot().hostPresent)
        mHealth.LastError().Set("no answer from the server at %s after 3 tries (is it running there? firewall? right "
                                "address and command port?)",
                                server.c_str());
    else if (mValidationWrongHash)
        mHealth.LastError().Set(
            "host validation failed: the server's answer to the challenge is wrong (different validation key?)");
    else
        mHealth.LastError().Set("host validation failed: the server at %s answered but did not complete the challenge",
                                server.c_str());
}
