// CommandDispatch.cpp - the command channel: its listener, the checks every datagram passes
// (size, sender), the one dispatch table of both engines, and the handlers it routes to.
#include "engine/ClientCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TavlexHelper.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "decode/TavlexFrameUnpack.h"
#include "engine/DottedAddress.h"
#include "engine/RefusedDatagramLog.h"
#include "engine/ThreadOwner.h"

using tavlex::AddressValue;
using tavlex::DottedAddress;
using tavlex::PacketView;
using TavlexHelper::LogMessage;

namespace {

constexpr int kListenWaitMs = 100;

} // namespace

// ---- Command listener ----------------------------------------------------------------------------

void ClientCore::HostListenThread_Func()
{
    mHostListenThreadId = std::this_thread::get_id();
    TavlexHelper::SetCurrentThreadName("Host Listen Thread");
    tavlex::MarkThreadOwner(this);
    ReceiveUntilStopped(mCommandSocket, mHostListenWake, mStopHostListen, mCommandReceivePacket, kListenWaitMs,
                        &ClientCore::ProcessCommandDatagramAt);
}

void ClientCore::ProcessCommandDatagram(size_t received, const sockaddr_in& sender)
{
    ProcessCommandDatagramAt(mCommandReceivePacket.bytes, received, sender);
}

void ClientCore::ProcessCommandDatagramAt(const uint8_t* bytes, size_t received, const sockaddr_in& sender)
{
    mCommandDatagram = bytes;
    mCounters.commandDatagrams.Add();
    PacketView packet;
    if (!tavlex::AcceptDatagram(mRefusals, mCounters, true, bytes, received, sender, packet))
        return;
    // Host information has its own line for a foreign sender; everything else from anyone but
    // the server is dropped here, so no stranger confirms a command or feeds the clock.
    const bool fromHost = IsFromHost(sender);
    if (packet.iMessage != tavlex::TVX_HOSTINFO && !fromHost) {
        // Counted once, by kind: a frame is another source streaming to this socket.
        if (packet.iMessage == tavlex::TVX_FRAME)
            mCounters.otherSourceFrames.Add();
        else
            mCounters.wrongSender.Add();
        LogRefusal(tavlex::Refusal::CommandForeignSender, Verbosity_Debug,
                   "[Client] Ignoring command channel message from %s: Message=%d", DottedAddress(sender.sin_addr).text,
                   packet.iMessage);
        return;
    }
    // The raw tap sees what passed the checks: a stranger's host reply is not taken, so not tapped.
    if (fromHost)
        mRawTap.Deliver(TavlexChannel_Command, mCommandSocket, bytes, received, sender,
                        mMulticastAddress, mDataPort);
    DispatchCommandMessage(packet, sender);
}

// The one table of both engines: what each message kind of the command channel does. A kind
// not listed goes to the unknown-message hook.
const ClientCore::CommandRoute ClientCore::kCommandRoutes[] = {
    {tavlex::TVX_CONNECT, &ClientCore::HandlePing},
    {tavlex::TVX_HOSTINFO, &ClientCore::HandleHostInfo},
    {tavlex::TVX_RESPONSE, &ClientCore::HandleReply},
    {tavlex::TVX_UNRECOGNIZED_REQUEST, &ClientCore::HandleReply},
    {tavlex::TVX_DESCRIPTIONS, &ClientCore::HandleDescriptionsMessage},
    {tavlex::TVX_FRAME, &ClientCore::HandleCommandChannelFrame},
    {tavlex::TVX_MESSAGESTRING, &ClientCore::HandleMessageString},
    {tavlex::TVX_ECHORESPONSE, &ClientCore::HandleEchoResponse},
};

void ClientCore::DispatchCommandMessage(const PacketView& packet, const sockaddr_in& sender)
{
    for (const CommandRoute& route : kCommandRoutes) {
        if (route.message == packet.iMessage) {
            (this->*route.handle)(packet, sender);
            return;
        }
    }
    HandleUnknownCommandMessage(packet, sender);
}

void ClientCore::HandlePing(const PacketView& packet, const sockaddr_in& /*sender*/) { LogPing(packet); }

void ClientCore::HandleReply(const PacketView& packet, const sockaddr_in& sender)
{
    if (!OnCommandConfirmed(packet.iMessage))
        NoteUnaskedReply(packet, sender);
}

bool ClientCore::TakeRequestedReply(const PacketView& packet, const sockaddr_in& sender, const char* what,
                                    HostView& host)
{
    if (!IsAwaited(packet.iMessage)) {
        NoteUnaskedReply(packet, sender);
        return false;
    }
    host = CurrentHost();
    if (host.major == 0) {
        mCounters.versionUnknown.Add();
        LogRefusal(tavlex::Refusal::VersionUnknown, Verbosity_Warning,
                   "[Client] Error unpacking %s.  Server version not established.\n", what);
        return false;
    }
    if (!tavlex::IsReadableMajor(host.major)) {
        mCounters.versionUnknown.Add();
        LogRefusal(tavlex::Refusal::VersionUnknown, Verbosity_Warning,
                   "[Client] Error unpacking %s.  Protocol %d.%d is not one this library reads (%s).\n", what,
                   host.major, host.minor, tavlex::kReadableVersionsText);
        return false;
    }
    return true;
}

void ClientCore::HandleDescriptionsMessage(const PacketView& packet, const sockaddr_in& sender)
{
    // A set nobody asked for is not even unpacked: a 64 KB reply can unpack to megabytes.
    HostView host{};
    if (!TakeRequestedReply(packet, sender, "data descriptions", host))
        return;
    bool outOfMemory = false;
    sDataDescriptions* set = tavlex::UnpackDataDescriptions(packet.payload, packet.nDataBytes,
                                                            tavlex::ProtocolVersion{host.major, host.minor},
                                                            &outOfMemory);
    // A set cut short for want of memory would pass for a server with fewer descriptions: none
    // is kept, and the exchange that asked for it fails (a null set answers it as a failure).
    if (outOfMemory) {
        TavlexHelper::FreeDescriptions(set);
        set = nullptr;
    }
    sDataDescriptions* previous = nullptr;
    const bool answered = ConfirmIfAsked(packet.iMessage, [&] {
        std::lock_guard<std::mutex> lock(mDescriptionsMutex);
        previous = mDataDescriptions;
        mDataDescriptions = set;
    });
    // Still held means never handed out: nobody else will release it. A set whose exchange
    // gave up meanwhile is nobody's either.
    if (previous)
        TavlexHelper::FreeDescriptions(previous);
    if (!answered) {
        TavlexHelper::FreeDescriptions(set);
        NoteUnaskedReply(packet, sender);
    }
}

void ClientCore::HandleCommandChannelFrame(const PacketView& packet, const sockaddr_in& sender)
{
    AnswerFrameRequest(packet, sender);
}

void ClientCore::HandleMessageString(const PacketView& packet, const sockaddr_in& /*sender*/)
{
    LogMessageString("[Client] Received message: %s\n", packet);
}

void ClientCore::HandleEchoResponse(const PacketView& packet, const sockaddr_in& /*sender*/)
{
    ProcessRoundTripResponse(packet);
}

void ClientCore::HandleUnknownCommandMessage(const PacketView& packet, const sockaddr_in& sender)
{
    LogRefusal(tavlex::Refusal::UnknownMessage, Verbosity_Debug,
               "[Client] Received unrecognized command channel message from %s: Message=%d, nDataBytes=%d",
               DottedAddress(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
}

void ClientCore::LogPing(const PacketView& packet)
{
    // Only the bytes that arrived are read: the name up to its NUL, the 256-byte field or the
    // payload's end; version bytes that did not arrive show as 0.
    tavlex::WireReader reader(packet.payload, packet.nDataBytes);
    char name[257] = "";
    reader.ReadFixedString(name, sizeof name, std::min<size_t>(packet.nDataBytes, 256));
    uint8_t version[4] = {0, 0, 0, 0};
    for (uint8_t& v : version)
        reader.ReadU8(v);
    LogRefusal(tavlex::Refusal::ServerPing, Verbosity_Debug, "TVX_PING: %s, Version %d.%d.%d.%d", name, version[0],
               version[1], version[2], version[3]);
}

void ClientCore::LogMessageString(const char* format, const PacketView& packet)
{
    // The text ends at its NUL or at the payload's end. A log line shows its first
    // kMessageLogChars characters and says how long it was: enough to read a message, too
    // little for a server's 64 KB strings to fill the log. Limited per kind like refusals.
    constexpr size_t kMessageLogChars = 256;
    char text[kMessageLogChars + 48] = "";
    tavlex::WireReader reader(packet.payload, packet.nDataBytes);
    bool cut = false;
    reader.ReadFixedString(text, kMessageLogChars + 1, packet.nDataBytes, &cut);
    if (cut)
        std::snprintf(text + kMessageLogChars, sizeof text - kMessageLogChars, "... (cut from %d bytes)",
                      static_cast<int>(packet.nDataBytes));
    LogRefusal(tavlex::Refusal::ServerMessage, Verbosity_Debug, format, text);
}

void ClientCore::JudgeSourceAnswer(const PacketView& packet, const sockaddr_in& sender)
{
    const sServerDescription server = ServerDescriptionSnapshot();
    sServerDescription answer = server;
    if (!tavlex::ReadHostInfo(packet.payload, packet.nDataBytes, answer)) {
        mCounters.malformed.Add();
        LogRefusal(tavlex::Refusal::ShortHostInfo, Verbosity_Debug,
                   "[Client] Dropped host information of %d bytes (264 or 279 expected)", packet.nDataBytes);
        return;
    }
    mSourceAsked = 0;
    // Until the server has answered itself its description is empty, and an empty answer would
    // match it: the address is judged on a later ask, against what the server said.
    if (server.protocolVersion[0] == 0 && server.protocolVersion[1] == 0)
        return;
    const DottedAddress from(sender.sin_addr);
    const bool same = std::strncmp(answer.hostApp, server.hostApp, sizeof answer.hostApp) == 0 &&
                      std::memcmp(answer.hostVersion, server.hostVersion, 4) == 0 &&
                      std::memcmp(answer.protocolVersion, server.protocolVersion, 2) == 0 &&
                      answer.clockFrequency == server.clockFrequency;
    if (same) {
        mSourceAnswered = sender.sin_addr.s_addr;
        LogMessage(Verbosity_Info, "[Client] %s answered as the server %s: its frames are taken while the server's "
                                   "address is silent",
                   from.text, DottedAddress(AddressValue(server.hostIP)).text);
        return;
    }
    mSourceRefused = sender.sin_addr.s_addr;
    LogMessage(Verbosity_Warning,
               "[Client] Dropping frames from %s: it answered as another server (%s %d.%d.%d.%d, protocol %d.%d)",
               from.text, answer.hostApp, answer.hostVersion[0], answer.hostVersion[1], answer.hostVersion[2],
               answer.hostVersion[3], answer.protocolVersion[0], answer.protocolVersion[1]);
}

void ClientCore::HandleHostInfo(const PacketView& packet, const sockaddr_in& sender)
{
    // The answer of another address that streams to the group, asked by the data reader.
    if (sender.sin_addr.s_addr != HostIPValue() && sender.sin_addr.s_addr == mSourceAsked.load() &&
        sender.sin_port == htons(mCommandPort)) {
        JudgeSourceAnswer(packet, sender);
        return;
    }
    // What is refused is decided under the server lock and logged after it: the log function is
    // the application's, and it may ask this engine for the server description.
    enum class Refusal { None, ForeignSender, Unasked, TooShort } refusal = Refusal::None;
    bool present = false;
    bool clockChanged = false;
    sServerDescription before, after;
    // Taken only while the connect or a health ask waits for it: host information nobody asked
    // for (a replay, another program on the server's machine) would otherwise rewrite the
    // version frames are read with and the clock rate.
    const bool asked = IsAwaited(tavlex::TVX_HOSTINFO) || mHostInfoAsked.load();
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        before = mServerDescription;
        const uint32_t host = AddressValue(mServerDescription.hostIP);
        sServerDescription updated = mServerDescription;
        if (host != 0 && host != sender.sin_addr.s_addr) {
            refusal = Refusal::ForeignSender;
        } else if (!asked || sender.sin_port != mHostSockAddr.sin_port) {
            // Only the port the connect went to answers for the server; commands keep going
            // there whatever answers from elsewhere.
            refusal = Refusal::Unasked;
        } else if (!tavlex::ReadHostInfo(packet.payload, packet.nDataBytes, updated)) {
            // Fewer than 264 bytes cannot hold even the short form; reading on would take stale
            // bytes of an earlier datagram.
            refusal = Refusal::TooShort;
        } else {
            std::memcpy(updated.hostIP, &sender.sin_addr.s_addr, 4);
            clockChanged = updated.clockFrequency != mServerDescription.clockFrequency;
            mServerDescription = updated;
            present = mServerDescription.hostPresent;
            after = updated;
        }
    }
    switch (refusal) {
    case Refusal::ForeignSender:
        mCounters.wrongSender.Add();
        LogRefusal(tavlex::Refusal::ForeignHostInfo, Verbosity_Debug,
                   "[Client] Received ping from another Client.  Ignoring.");
        return;
    case Refusal::Unasked:
        NoteUnaskedReply(packet, sender);
        return;
    case Refusal::TooShort:
        mCounters.malformed.Add();
        LogRefusal(tavlex::Refusal::ShortHostInfo, Verbosity_Debug,
                   "[Client] Dropped host information of %d bytes (264 or 279 expected)", packet.nDataBytes);
        return;
    case Refusal::None:
        break;
    }
    // Samples taken against another tick rate describe another clock.
    if (clockChanged) {
        std::lock_guard<std::mutex> lock(mClockMutex);
        mClock.Reset(Timestamp());
    }
    // An answer to the health thread's ask is expected, though no exchange waits for it.
    const bool healthAsked = NoteHostInformation(before, after);
    GetHostName_ASync();
    // Marked present before the confirmation, so that the waiting connect sees it and does not
    // send a second connect whose late reply would confirm the next exchange.
    if (!present)
        SetHostPresent();
    if (!OnCommandConfirmed(packet.iMessage) && !healthAsked)
        NoteUnaskedReply(packet, sender);
}

void ClientCore::AnswerFrameRequest(const PacketView& packet, const sockaddr_in& sender)
{
    HostView host{};
    if (!TakeRequestedReply(packet, sender, "frame of data", host))
        return;
    const tavlex::RefusalLog::Scope limited(mRefusals); // the decoder's refusal lines too
    const bool decoded =
        tavlex::UnpackFrameOfData(packet.payload, packet.nDataBytes, tavlex::ProtocolVersion{host.major, host.minor},
                                  &mCommandScratchFrame) != 1;
    if (!decoded) {
        mCounters.undecodableFrames.Add();
        LogRefusal(tavlex::Refusal::UndecodableFrame, Verbosity_Debug, "[Client] Error unpacking frame of data\n");
    }
    // Both records belong to the engine: the swap hands the new frame to the requester and
    // gives the listener the old one to decode into next time. A frame that did not decode
    // answers the request as a failure and leaves the published frame as it was: what the
    // decoder left behind is part old frame, part new.
    if (!ConfirmIfAsked(packet.iMessage, [this, decoded] {
            mCommandFrameUndecodable = !decoded;
            if (decoded)
                mCommandFrame.Swap(mCommandScratchFrame);
        }))
        NoteUnaskedReply(packet, sender);
}

void ClientCore::SetHostPresent()
{
    sServerDescription description;
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        // Both listeners may get here for the same host: the line is written once.
        if (mServerDescription.hostPresent)
            return;
        mServerDescription.hostPresent = true;
        description = mServerDescription;
    }
    LogMessage(Verbosity_Info,
               "[Client] Host information received. (HostApp: %s  HostVer: %d.%d.%d.%d  HostIP: %d.%d.%d.%d (%s)",
               description.hostApp, description.hostVersion[0], description.hostVersion[1], description.hostVersion[2],
               description.hostVersion[3], description.hostIP[0], description.hostIP[1], description.hostIP[2],
               description.hostIP[3], description.hostName);
}
