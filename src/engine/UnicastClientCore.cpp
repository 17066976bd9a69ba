// UnicastClientCore.cpp - the unicast client engine: its side of the shared connect sequence
// (one socket, no data reader, keep-alives), its hooks into the shared dispatch table and the
// keep-alive thread.
#include "engine/UnicastClientCore.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"
#include "engine/EngineThread.h"
#include "support/TavlexLib.h"
#include "engine/ThreadOwner.h"

using tavlex::DottedAddress;
using tavlex::PacketView;
using TavlexHelper::LogMessage;

namespace {

constexpr int kKeepalivePeriodMs = 250;
constexpr int kMaxLocalAddresses = 10;

} // namespace

UnicastClientCore::UnicastClientCore() { std::memset(mKeepalivePacket.bytes, 0, tavlex::kPacketHeaderBytes); }

// The base destructor can only reach ClientCore::Exit: the keep-alive thread, which uses this
// object's members, is stopped and joined here first.
UnicastClientCore::~UnicastClientCore() { UnicastClientCore::Exit(); }

bool UnicastClientCore::Internal_IsMulticast() const { return false; }

// ---- The unicast side of the connect sequence --------------------------------------------------

void UnicastClientCore::TakeGroupAddress(const char* /*multicastAddress: frames come to this socket*/) {}

bool UnicastClientCore::ChooseLocalAddress(const char* /*serverAddress: the host name's addresses are used*/)
{
    uint32_t addresses[kMaxLocalAddresses];
    const int count = TavlexHelper::GetLocalIPAddresses(addresses, kMaxLocalAddresses);
    if (count < 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to find local system.");
        mHealth.LastError().Set("the host name of this machine does not resolve: give the local address");
        return false;
    }
    if (count == 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to find local NIC cards.");
        mHealth.LastError().Set("the host name of this machine has no IPv4 address: give the local address");
        return false;
    }
    if (count > 1)
        LogMessage(Verbosity_Warning, "[Client] Init detected more than 1 NIC card.  Using First.");
    mLocalAddress.s_addr = addresses[0];
    LogMessage(Verbosity_Info, "[Client] Initializing using ethernet address: %s", DottedAddress(mLocalAddress).text);
    return true;
}

int UnicastClientCore::InitializeCommandListener()
{
    // A new socket on every connect (Exit closed the last one).
    mCommandSocket = TavlexHelper::CreateUDPSocket(mLocalAddress, mLocalCommandPort);
    if (!TavlexHelper::IsSocketValid(mCommandSocket)) {
        LogMessage(Verbosity_Error, "[Client] Error initializing broadcast socket.");
        return ResultCode_Network;
    }
    RequestCommandReceiveBuffer();

    mStopHostListen = false;
    mHostListenWake.Clear();
    mHostListenThread = tavlex::StartThread(&UnicastClientCore::UnicastHostListenThread_Func, this);
    return 0;
}

int UnicastClientCore::StartFramePath()
{
    mStopKeepalive = false;
    mKeepaliveWake.Clear();
    mKeepaliveThread = tavlex::StartThread(&UnicastClientCore::UnicastKeepaliveThread_Func, this);
    mDataChannelOpen = true; // frames come to the command socket
    return 0;
}

std::string UnicastClientCore::FramePathText() const
{
    return "unicast to " + std::string(DottedAddress(mLocalAddress).text);
}

int UnicastClientCore::Exit()
{
    StopAndJoin(mKeepaliveThread, mStopKeepalive, mKeepaliveWake);
    StopAndJoin(mRoundTripThread, mStopRoundTrip, mRoundTripWake);
    return ClientCore::Exit();
}

// The receive loop, with its size and sender checks, is the command listener's; only the
// table of what to do with each message differs.
void UnicastClientCore::UnicastHostListenThread_Func() { HostListenThread_Func(); }

void UnicastClientCore::UnicastKeepaliveThread_Func()
{
    TavlexHelper::SetCurrentThreadName("Unicast Keepalive Thread");
    tavlex::MarkThreadOwner(static_cast<const ClientCore*>(this));
    tavlex::BuildClientInfoPacket(mKeepalivePacket, tavlex::TVX_KEEPALIVE);
    while (!mStopKeepalive) {
        if (SendToHost(&mKeepalivePacket) == -1)
            TavlexHelper::ProcessSocketError();
        mKeepaliveWake.SleepFor(kKeepalivePeriodMs);
    }
}

void UnicastClientCore::HandleUnknownCommandMessage(const PacketView& packet, const sockaddr_in& sender)
{
    LogRefusal(tavlex::Refusal::UnknownMessage, Verbosity_Info,
               "[Client] Received unrecognized message from %s: Message=%d, nDataBytes=%d",
               DottedAddress(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
}

void UnicastClientCore::HandleCommandChannelFrame(const PacketView& packet, const sockaddr_in& sender)
{
    // From the port that answered the connect: the reply to a frame request.
    if (sender.sin_port == HostSockAddr().sin_port) {
        AnswerFrameRequest(packet, sender);
        return;
    }
    // Any other port: the stream, taken only from the server's own address.
    const HostView host = CurrentHost();
    if (sender.sin_addr.s_addr != host.ip) {
        mCounters.otherSourceFrames.Add();
        LogRefusal(tavlex::Refusal::DataForeignSender, Verbosity_Debug, "[Client] Ignoring packet from %s",
                   DottedAddress(sender.sin_addr).text);
        return;
    }
    DeliverStreamedFrame(packet, host, Timestamp());
}
