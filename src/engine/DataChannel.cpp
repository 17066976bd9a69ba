// DataChannel.cpp - the multicast data reader, its checks, and frame delivery to the
// application.
#include "engine/ClientCore.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

#include "TavlexHelper.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "decode/TavlexFrameUnpack.h"
#include "engine/DottedAddress.h"
#include "engine/RefusedDatagramLog.h"
#include "engine/ThreadOwner.h"
#include "wire/TavlexWire.h"

using tavlex::DottedAddress;
using tavlex::PacketView;
using TavlexHelper::LogMessage;

namespace {

constexpr int kReadWaitMs = 1000;

} // namespace

// ---- Data reader ---------------------------------------------------------------------------------

void ClientCore::ReadDataThread_Func()
{
    TavlexHelper::SetCurrentThreadName("Read Data Thread");
    tavlex::MarkThreadOwner(this);
    ReceiveUntilStopped(mDataSocket, mReadDataWake, mStopReadData, mDataReceivePacket, kReadWaitMs,
                        &ClientCore::ProcessDataDatagramAt);
}

void ClientCore::ProcessDataDatagram(size_t received, const sockaddr_in& sender)
{
    ProcessDataDatagramAt(mDataReceivePacket.bytes, received, sender);
}

void ClientCore::ProcessDataDatagramAt(const uint8_t* bytes, size_t received, const sockaddr_in& sender)
{
    mCounters.dataDatagrams.Add();
    PacketView packet;
    if (!tavlex::AcceptDatagram(mRefusals, mCounters, false, bytes, received, sender, packet))
        return;
    const HostView host = CurrentHost();
    const bool fromServer = sender.sin_addr.s_addr == host.ip;
    // One clock read per frame: the source judgement, the health and the statistics share it.
    const uint64_t now = packet.iMessage == tavlex::TVX_FRAME ? Timestamp() : 0;
    if (packet.iMessage == tavlex::TVX_FRAME) {
        if (!TakeFrameFrom(sender, host, packet, now))
            return;
    } else if (!fromServer) {
        mCounters.wrongSender.Add(); // frames of another source were judged above
        LogRefusal(tavlex::Refusal::DataForeignSender, Verbosity_Debug, "[Client] Ignoring packet from %s",
                   DottedAddress(sender.sin_addr).text);
        return;
    }
    mRawTap.Deliver(TavlexChannel_Data, mDataSocket, bytes, received, sender, mMulticastAddress,
                    mDataPort);
    if (fromServer && !host.present)
        SetHostPresent();
    switch (packet.iMessage) {
    case tavlex::TVX_FRAME:
        DeliverStreamedFrame(packet, host, now);
        break;
    case tavlex::TVX_CONNECT:
    case tavlex::TVX_HOSTINFO:
        break;
    case tavlex::TVX_MESSAGESTRING:
        LogMessageString("[Client] MESSAGESTRING: %s\n", packet);
        break;
    default:
        LogRefusal(tavlex::Refusal::UnknownMessage, Verbosity_Debug,
                   "[Client] Received unrecognized data channel message from %s: Message=%d, nDataBytes=%d",
                   DottedAddress(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
        break;
    }
}

bool ClientCore::TakeFrameFrom(const sockaddr_in& sender, const HostView& host, const PacketView& packet, uint64_t now)
{
    const uint32_t address = sender.sin_addr.s_addr;
    int32_t frameNumber = 0; // a frame too short for its number is refused by the decoder
    tavlex::WireReader reader(packet.payload, packet.nDataBytes);
    reader.ReadI32(frameNumber);
    switch (mSources.Judge(address, host.ip, mSourceAnswered.load(), frameNumber, now)) {
    case tavlex::SourcePreference::Verdict::FromServer:
        NoteFrameSource(address, host, now);
        return true;
    case tavlex::SourcePreference::Verdict::Fallback:
        if (mTakenSources.FirstTime(address))
            LogMessage(Verbosity_Info,
                       "[Client] Taking frames from %s: none came from the server's address %s in the last second",
                       DottedAddress(sender.sin_addr).text, DottedAddress(host.ip).text);
        NoteFrameSource(address, host, now);
        return true;
    case tavlex::SourcePreference::Verdict::Unasked:
        // Taken only once it answered as the server: another server's frames would otherwise be
        // delivered in the server's name, read with its version and description.
        mCounters.otherSourceFrames.Add();
        if (mDroppedSources.FirstTime(address))
            LogMessage(Verbosity_Warning,
                       "[Client] Dropping frames from %s: it has not answered as the server %s (asking it)",
                       DottedAddress(sender.sin_addr).text, DottedAddress(host.ip).text);
        else
            LogRefusal(tavlex::Refusal::OtherSource, Verbosity_Debug, "[Client] Dropped a frame from %s",
                       DottedAddress(sender.sin_addr).text);
        if (address != mSourceRefused.load() && mSources.AskNow(now))
            AskSourceForHostInformation(sender);
        return false;
    case tavlex::SourcePreference::Verdict::Unrelated:
        // It answered as the server would, as a second copy of the same server software does;
        // the server itself, moved to another interface, goes on with its own numbering.
        mCounters.otherSourceFrames.Add();
        if (mSources.TellUnrelated())
            LogMessage(Verbosity_Warning,
                       "[Client] Dropping frames from %s: its numbering does not continue the server's %s (frame %d "
                       "after %d)",
                       DottedAddress(sender.sin_addr).text, DottedAddress(host.ip).text, frameNumber,
                       mSources.LastNumber());
        else
            LogRefusal(tavlex::Refusal::OtherSource, Verbosity_Debug, "[Client] Dropped a frame from %s",
                       DottedAddress(sender.sin_addr).text);
        return false;
    case tavlex::SourcePreference::Verdict::Dropped:
        break;
    }
    mCounters.otherSourceFrames.Add();
    if (mDroppedSources.FirstTime(address))
        LogMessage(Verbosity_Warning,
                   "[Client] Dropping frames from %s: the server %s streams to the same group and port",
                   DottedAddress(sender.sin_addr).text, DottedAddress(host.ip).text);
    else
        LogRefusal(tavlex::Refusal::OtherSource, Verbosity_Debug, "[Client] Dropped a frame from %s",
                   DottedAddress(sender.sin_addr).text);
    return false;
}

void ClientCore::NoteFrameSource(uint32_t address, const HostView& host, uint64_t now)
{
    if (mFrameSource == 0)
        mFrameSource = host.ip; // frames were to come from the server's address
    if (address == mFrameSource)
        return;
    const std::string change = "frames from " + std::string(DottedAddress(address).text) + " in place of " +
                               DottedAddress(mFrameSource).text +
                               (address == host.ip ? " (the server's own address again)"
                                                   : " (it answered as the server; the server's address is silent)");
    mFrameSource = address;
    LogMessage(Verbosity_Info, "[Client] Server changed: %s", change.c_str());
    // At the frame's own reading, as its delivery: a later one would put the switch after the
    // frame that made it, and a silence told in between would end before it began.
    mHealth.SourceChanged(now, change);
}

void ClientCore::AskSourceForHostInformation(const sockaddr_in& sender)
{
    sockaddr_in destination = sender;
    destination.sin_port = htons(mCommandPort);
    tavlex::BuildClientInfoPacket(mSourceAskPacket, tavlex::TVX_CONNECT);
    mSourceAsked.store(sender.sin_addr.s_addr);
    if (sendto(mCommandSocket, mSourceAskPacket.bytes, mSourceAskPacket.WireSize(), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == -1)
        TavlexHelper::ProcessSocketError();
}

void ClientCore::DeliverStreamedFrame(const PacketView& packet, const HostView& host, uint64_t now)
{
    // Held back while the host information is asked again: the server may have come back on
    // another version, and a frame read with the old one could decode into nonsense.
    if (!mHealth.FrameArrived(now)) {
        mCounters.versionUnknown.Add();
        return;
    }
    if (host.major == 0) {
        mCounters.versionUnknown.Add();
        LogRefusal(tavlex::Refusal::VersionUnknown, Verbosity_Warning,
                   "[Client] Error unpacking frame of data.  Server version not established.\n");
        return;
    }
    if (!tavlex::IsReadableMajor(host.major)) {
        mCounters.undecodableFrames.Add();
        LogRefusal(tavlex::Refusal::VersionUnknown, Verbosity_Warning,
                   "[Client] Frame of protocol %d.%d not read: this library reads protocol %s.", host.major,
                   host.minor, tavlex::kReadableVersionsText);
        mHealth.FrameUndecodable(now, UnreadableVersionText(host));
        return;
    }
    // Decoded by the version the datagram was checked against: read once, so a host reply
    // that arrives meanwhile cannot make the check and the decode disagree.
    const tavlex::RefusalLog::Scope limited(mRefusals); // the decoder's refusal lines too
    tavlex::TakeLastDecoderRefusal();
    if (tavlex::UnpackFrameOfData(packet.payload, packet.nDataBytes, tavlex::ProtocolVersion{host.major, host.minor},
                                  &mDataFrame) == 1) {
        mCounters.undecodableFrames.Add();
        LogRefusal(tavlex::Refusal::UndecodableFrame, Verbosity_Debug, "[Client] Error unpacking frame of data\n");
        const char* refused = tavlex::TakeLastDecoderRefusal();
        std::string why = "as protocol " + std::to_string(host.major) + "." + std::to_string(host.minor);
        if (refused) {
            // The decoder's line without its "[Client] " mark.
            const char* text = std::strncmp(refused, "[Client] ", 9) == 0 ? refused + 9 : refused;
            why += ": " + std::string(text);
        }
        mHealth.FrameUndecodable(now, why);
        return;
    }
    mCounters.framesDelivered.Add();
    mSources.Delivered(mDataFrame.frame.frameNumber, now);
    mHealth.FrameDelivered(mDataFrame.frame.frameNumber, mDataFrame.frame.hostTimestamps[0], now);
    TavlexFrameReceivedCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        callback = mFrameCallback;
        context = mFrameCallbackContext;
    }
    if (callback)
        callback(&mDataFrame.frame, context);
}
