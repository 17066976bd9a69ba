// ClientCoreState.cpp - what every thread of the engine reads: the server view, the frame
// callback slot, and the one send operation.
#include "engine/ClientCore.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "decode/TavlexFrameUnpack.h"
#include "engine/DottedAddress.h"
#include "engine/ThreadOwner.h"

using tavlex::AddressValue;

// ---- Frame callback ------------------------------------------------------------------------------

// The pair changes together under a small lock, so a frame never meets the new function with
// the old context.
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

void* ClientCore::Internal_GetFrameCallbackContext() const
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mFrameCallbackContext;
}

// ---- Shared state ------------------------------------------------------------------------------

sServerDescription ClientCore::ServerDescriptionSnapshot() const
{
    // The copy is made under the lock and returned by value, so a caller such as JudgeSourceAnswer
    // can compare and log it without holding mServerMutex.
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mServerDescription;
}

// Address, version and presence are read under one lock, so they belong to the same description.
// Separate getter calls could straddle an update by HandleHostInfo and pair one server's major
// with another's minor. TakeRequestedReply treats major 0 as a version not yet established.
ClientCore::HostView ClientCore::CurrentHost() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return HostView{AddressValue(mServerDescription.hostIP), mServerDescription.protocolVersion[0],
                    mServerDescription.protocolVersion[1], mServerDescription.hostPresent};
}

uint32_t ClientCore::HostIPValue() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return AddressValue(mServerDescription.hostIP);
}

uint64_t ClientCore::HostClockFrequency() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mServerDescription.clockFrequency;
}

uint8_t ClientCore::ProtocolMajor() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mServerDescription.protocolVersion[0];
}

bool ClientCore::IsFromHost(const sockaddr_in& sender) const
{
    // Zero means no server address is known yet, and then any sender passes. Both sides hold the
    // address bytes in network order, as HandleHostInfo copies s_addr straight into hostIP. The
    // port is not compared here.
    const uint32_t host = HostIPValue();
    return host == 0 || host == sender.sin_addr.s_addr;
}

sockaddr_in ClientCore::HostSockAddr() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mHostSockAddr;
}

void ClientCore::SetHostSockAddr(const sockaddr_in& address)
{
    // Uses the same lock as the description, because HandleHostInfo checks the sender's port
    // against this address while it holds mServerMutex.
    std::lock_guard<std::mutex> lock(mServerMutex);
    mHostSockAddr = address;
}

void ClientCore::RequestStop(std::atomic<bool>& stop, tavlex::WakeEvent& wake)
{
    // The flag is set before the signal, so a thread woken by it already finds the stop request.
    stop = true;
    wake.Signal();
}

bool ClientCore::OnOwnThread() const { return tavlex::RunsOnThreadOf(this) || tavlex::RunsOnThreadOf(&mHealth); }

bool ClientCore::StopAndJoin(std::thread& thread, std::atomic<bool>& stop, tavlex::WakeEvent& wake)
{
    // A thread never started or already joined is not joinable, so a repeated call returns false
    // and leaves flag and event untouched. It must not run on the thread being stopped, which
    // cannot join itself.
    if (!thread.joinable())
        return false;
    RequestStop(stop, wake);
    thread.join();
    return true;
}

void ClientCore::ResetFrame(tavlex::FrameRecord& frame) { frame.Release(); }

int ClientCore::SendToHost(const Packet* packet)
{
    // Copied first, so mServerMutex is not held during the system call.
    const sockaddr_in destination = HostSockAddr();
    ssize_t sent = sendto(mCommandSocket, packet->bytes, packet->WireSize(), 0,
                          reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // An earlier ICMP report (of any destination) fails one send without sending; the report
    // itself is read from the error queue, so the datagram goes once more.
    if (sent < 0 && errno == ECONNREFUSED)
        sent = sendto(mCommandSocket, packet->bytes, packet->WireSize(), 0,
                      reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // The byte count of the last attempt, or -1 with errno set by it.
    return static_cast<int>(sent);
}

int ClientCore::GetServerDescription(sServerDescription* description)
{
    if (!description)
        return ResultCode_InvalidArgument;
    const sServerDescription current = ServerDescriptionSnapshot();
    // A first octet of 0 stands for no server yet; the caller's struct is then left unwritten.
    if (current.hostIP[0] == 0)
        return ResultCode_Network;
    *description = current;
    return ResultCode_OK;
}

// ---- Refusal lines -------------------------------------------------------------------------------

void ClientCore::LogRefusal(tavlex::Refusal kind, Verbosity level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A false result means the line was held back, and it is counted instead. Call this without
    // mServerMutex held: the application's log function may ask for the server description, which
    // takes that lock.
    const bool written = mRefusals.LogV(kind, level, format, args);
    va_end(args);
    if (!written)
        mCounters.suppressedLogLines.Add();
}
