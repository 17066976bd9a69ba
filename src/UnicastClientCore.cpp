// UnicastClientCore.cpp - the unicast client engine. (Its connection code follows the
// multicast engine's; until then it connects to nothing.)
#include "UnicastClientCore.h"

#include "TavlexHelper.h"

UnicastClientCore::UnicastClientCore() = default;

// A std::thread destroyed while still joinable ends the process, so the threads are joined here.
// The qualified name shows that this class's Exit runs, as virtual calls in a destructor go no
// further down.
UnicastClientCore::~UnicastClientCore() { UnicastClientCore::Exit(); }

int UnicastClientCore::Initialize(const char*, const char*, int, int, const char*)
{
    if (mInitialized) {
        TavlexHelper::LogMessage(Verbosity_Warning, "[Client] Already initialized.");
        return ResultCode_InvalidOperation;
    }
    return ResultCode_Network;
}

// Each thread is told to stop before its join, which would otherwise wait forever. After a join
// joinable() is false, so calling again is harmless.
int UnicastClientCore::Exit()
{
    if (mKeepaliveThread.joinable()) {
        RequestStop(mStopKeepalive, mKeepaliveWake);
        mKeepaliveThread.join();
    }
    if (mRoundTripThread.joinable()) {
        RequestStop(mStopRoundTrip, mRoundTripWake);
        mRoundTripThread.join();
    }
    return ClientCore::Exit();
}

bool UnicastClientCore::Internal_IsMulticast() const { return false; }

void UnicastClientCore::UnicastHostListenThread_Func() { HostListenThread_Func(); }

void UnicastClientCore::UnicastKeepaliveThread_Func() {}

void UnicastClientCore::DispatchCommandMessage(const tavlex::PacketView& packet, const sockaddr_in& sender)
{
    // Without the qualifier this would call itself endlessly.
    ClientCore::DispatchCommandMessage(packet, sender);
}
