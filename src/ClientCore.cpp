// ClientCore.cpp - the multicast client engine. (Being filled in: these bodies keep the tree
// building until the engine lands.)
#include "ClientCore.h"

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "TavlexHelper.h"

namespace tavlex {

// The event is a kernel counter that starts at 0 and is readable while above 0. Nonblocking mode
// lets Clear return at once when nothing was signalled. If creation fails, mFd is negative, and
// the destructor, Signal and Clear then do nothing.
WakeEvent::WakeEvent() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeEvent::~WakeEvent()
{
    if (mFd >= 0)
        close(mFd);
}
// Adds one to the counter, so a signal sent before anyone waits is kept until Clear.
void WakeEvent::Signal()
{
    if (mFd >= 0) {
        // An eventfd takes exactly eight bytes, hence the uint64_t. The result is dropped on
        // purpose: a nonblocking write fails for a full counter only, and then the event is
        // readable already.
        const uint64_t one = 1;
        (void)!write(mFd, &one, sizeof one);
    }
}
// One read takes the whole count and sets it to 0, so three signals need a single Clear.
void WakeEvent::Clear()
{
    if (mFd >= 0) {
        uint64_t value;
        (void)!read(mFd, &value, sizeof value);
    }
}
WakeEvent::WaitResult WakeEvent::WaitReadable(int, int) const { return WaitResult::Failed; }
bool WakeEvent::SleepFor(int) const { return false; }

} // namespace tavlex

// Remembers the thread that constructs the object as its main thread, and zeroes the plain records
// so that their counts start at 0.
ClientCore::ClientCore() : mMainThreadId(std::this_thread::get_id())
{
    std::memset(&mLocalAddress, 0, sizeof mLocalAddress);
    std::memset(&mMulticastAddress, 0, sizeof mMulticastAddress);
    std::memset(&mHostAddress, 0, sizeof mHostAddress);
    std::memset(&mHostSockAddr, 0, sizeof mHostSockAddr);
    std::memset(&mServerDescription, 0, sizeof mServerDescription);
    // The cast to void* tells the compiler that overwriting a type which may not be trivial is
    // intended.
    std::memset(static_cast<void*>(&mDataFrame), 0, sizeof mDataFrame);
    std::memset(static_cast<void*>(&mCommandFrame), 0, sizeof mCommandFrame);
}
ClientCore::~ClientCore() {}
int ClientCore::Initialize(const char*, const char*, int, int, const char*) { return ResultCode_Internal; }
int ClientCore::Exit() { return ResultCode_InvalidOperation; }
bool ClientCore::Internal_IsMulticast() const { return true; }
// Callback and context change under one lock, so no reader sees a half-written pair. A null
// callback is stored like any other, so whoever calls it has to test it.
int ClientCore::SetUserFrameReceivedCallback(TavlexFrameReceivedCallback callback, void* context)
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mFrameCallback = callback;
    mFrameCallbackContext = context;
    return ResultCode_OK;
}
TavlexFrameReceivedCallback ClientCore::Internal_GetFrameCallback() const
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mFrameCallback;
}
// Takes the lock on its own, so a callback and a context fetched by two calls belong to two
// moments.
void* ClientCore::Internal_GetFrameCallbackContext() const
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mFrameCallbackContext;
}
int ClientCore::GetServerDescription(sServerDescription*) { return ResultCode_Network; }
int ClientCore::GetDataDescriptionList(sDataDescriptions**) { return ResultCode_Internal; }
int ClientCore::Request(const char*, int, int, void** response, int* responseBytes, bool)
{
    // Both outputs are optional. They are cleared before the failure is returned, so a caller that
    // ignores the result finds a null response of 0 bytes instead of old values.
    if (responseBytes)
        *responseBytes = 0;
    if (response)
        *response = nullptr;
    return ResultCode_Network;
}
sFrameOfMocapData* ClientCore::RequestFrame() { return nullptr; }
double ClientCore::SecondsSinceHostTimestamp(uint64_t) const { return std::numeric_limits<double>::lowest(); }
uint64_t ClientCore::Timestamp() const { return 0; }
int ClientCore::InitializeCommandListener() { return ResultCode_Network; }
int ClientCore::InitializeDataListener() { return ResultCode_OK; }
bool ClientCore::ValidateHostConnection() { return false; }
int ClientCore::SendToHost(const Packet*) { return -1; }
void ClientCore::ClearCommandConfirmation() {}
bool ClientCore::WaitForCommandConfirmation(std::chrono::milliseconds) { return false; }
void ClientCore::OnCommandConfirmed() {}
void ClientCore::HostListenThread_Func() {}
void ClientCore::ProcessCommandDatagram(size_t, const sockaddr_in&) {}
void ClientCore::DispatchCommandMessage(const tavlex::PacketView&, const sockaddr_in&) {}
void ClientCore::HandleHostInfo(const tavlex::PacketView&, const sockaddr_in&) {}
bool ClientCore::HandleDescriptions(const tavlex::PacketView&) { return false; }
void ClientCore::LogPing(const tavlex::PacketView&) {}
void ClientCore::LogMessageString(const char*, const tavlex::PacketView&) {}
void ClientCore::SetHostPresent() {}
void ClientCore::GetHostName_ASync() {}
int ClientCore::GetHostByAddr(const uint8_t[4], char*) { return ResultCode_Network; }
void ClientCore::ReadDataThread_Func() {}
void ClientCore::ProcessDataDatagram(size_t, const sockaddr_in&) {}
void ClientCore::DeliverStreamedFrame(const tavlex::PacketView&) {}
int ClientCore::UnpackCommandFrame(const tavlex::PacketView&) { return -1; }
void ClientCore::RoundTripThread_Func() {}
void ClientCore::ProcessRoundTripResponse(const tavlex::PacketView&) {}
void ClientCore::AddRoundTripSample(uint64_t, uint64_t, uint64_t) {}
double ClientCore::SecondsSinceHostTimestampAt(uint64_t, uint64_t) const
{
    return std::numeric_limits<double>::lowest();
}
// Gives a copy made under the lock, so the caller can read it at leisure without holding
// mServerMutex. The same mutex guards the host's socket address.
sServerDescription ClientCore::ServerDescriptionSnapshot() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mServerDescription;
}
uint32_t ClientCore::HostIPValue() const { return 0; }
uint8_t ClientCore::ProtocolMajor() const { return 0; }
bool ClientCore::IsFromHost(const sockaddr_in&) const { return false; }
// All zero until SetHostSockAddr stores an address.
sockaddr_in ClientCore::HostSockAddr() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mHostSockAddr;
}
void ClientCore::SetHostSockAddr(const sockaddr_in& address)
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    mHostSockAddr = address;
}
void ClientCore::JoinHostNameThread(bool) {}
// The flag has to be set before the wake. In the other order a thread could wake, find stop still
// false and go back to waiting with the signal already used up. This only asks; the caller still
// has to join the thread.
void ClientCore::RequestStop(std::atomic<bool>& stop, tavlex::WakeEvent& wake)
{
    stop = true;
    wake.Signal();
}
