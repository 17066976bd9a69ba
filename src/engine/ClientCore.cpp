// ClientCore.cpp - the multicast client engine: connection lifecycle, command channel,
// data channel, host validation and the host clock estimate.
#include "engine/ClientCore.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

#include "decode/TavlexDescriptionUnpack.h"
#include "decode/TavlexFrameUnpack.h"
#include "TavlexHelper.h"
#include "support/TavlexLib.h"
#include "TavlexValidationKey.h"
#include "wire/TeaLite.h"

using tavlex::PacketView;
using TavlexHelper::LogMessage;

namespace {

// These are upper bounds on a single wait in the two receive loops. The wake event ends a wait
// early, so they decide how long a stop takes only when no event descriptor could be created.
constexpr int kListenWaitMs = 100;
constexpr int kReadWaitMs = 1000;
constexpr size_t kMaxCommandLength = tavlex::kMaxSendPayloadBytes - 1; // the NUL must fit too
// The random challenge bytes are appended straight to this text, and the result goes out as an
// ordinary request. Whoever lengthens it must check the 32-byte buffer in ValidateHostConnection:
// 13 characters, 8 challenge bytes and the NUL take 22.
constexpr const char* kValidationPrefix = "caefznh51,-1,";
constexpr size_t kChallengeBytes = 8;
// One leading byte that is not compared, plus the eight hash bytes.
constexpr uint16_t kValidationReplyBytes = 9;

// The text lives inside the object, so a temporary can be passed to a log call as
// DottedAddress(a).text: it lasts until the end of that statement. Do not store the pointer. An
// address that cannot be converted gives an empty text.
struct DottedAddress {
    char text[INET_ADDRSTRLEN];
    explicit DottedAddress(in_addr address)
    {
        if (!inet_ntop(AF_INET, &address, text, sizeof text))
            text[0] = '\0';
    }
    // Takes the value in network byte order, exactly as s_addr holds it.
    explicit DottedAddress(uint32_t address)
    {
        in_addr a;
        a.s_addr = address;
        if (!inet_ntop(AF_INET, &a, text, sizeof text))
            text[0] = '\0';
    }
};

// Copies the octets in memory order, so the result compares directly with an s_addr on a machine
// of either byte order. The copy also avoids reading a 32-bit value through a pointer that may not
// be aligned for it.
uint32_t ToValue(const uint8_t octets[4])
{
    uint32_t value;
    std::memcpy(&value, octets, 4);
    return value;
}

// Expects a datagram that ParseDatagram has refused. Every result other than ShorterThanHeader is
// reported as a size mismatch, which relies on the four header bytes having arrived: with 10 bytes
// received and a header announcing 20, the line says nDataBytes=20 but only 6 payload bytes.
void LogRefusedDatagram(const char* channel, tavlex::DatagramCheck check, size_t received, const uint8_t* bytes,
                        const sockaddr_in& sender)
{
    const DottedAddress from(sender.sin_addr);
    if (check == tavlex::DatagramCheck::ShorterThanHeader) {
        LogMessage(Verbosity_Debug, "[Client] Dropped %s datagram from %s: %zu bytes, shorter than the 4-byte header",
                   channel, from.text, received);
    } else {
        LogMessage(Verbosity_Debug,
                   "[Client] Dropped %s datagram from %s: nDataBytes=%u but only %zu payload bytes arrived", channel,
                   from.text, static_cast<unsigned>(tavlex::LoadU16(bytes + 2)), received - tavlex::kPacketHeaderBytes);
    }
}

} // namespace

// ---- Wake event ------------------------------------------------------------------------------

namespace tavlex {

// Non-blocking, so that Clear on an event nobody signalled returns at once instead of hanging. If
// the descriptor cannot be created, mFd is negative: signals then do nothing and waits run to
// their timeout.
WakeEvent::WakeEvent() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent()
{
    if (mFd >= 0)
        close(mFd);
}

// The event is a counter that stays readable until it is read. A signal given before the other
// thread starts waiting is therefore not lost, and several signals before one wait merge into a
// single wake.
void WakeEvent::Signal()
{
    if (mFd >= 0) {
        const uint64_t one = 1;
        (void)!write(mFd, &one, sizeof one);
    }
}

// One read sets the counter back to zero, however many signals were added.
void WakeEvent::Clear() const
{
    if (mFd >= 0) {
        uint64_t value;
        (void)!read(mFd, &value, sizeof value);
    }
}

// Waits for the socket, the event or the timeout, whichever comes first. A negative descriptor is
// left out of the poll set. When both are ready the wake wins, so a steady stream of datagrams
// cannot hold back a stop request.
WakeEvent::WaitResult WakeEvent::WaitReadable(int socket, int timeoutMs) const
{
    pollfd fds[2];
    nfds_t count = 0;
    if (socket >= 0)
        fds[count++] = pollfd{socket, POLLIN, 0};
    // The event's slot depends on whether a socket was added: index 1 with a socket, 0 without.
    const nfds_t wakeIndex = count;
    if (mFd >= 0)
        fds[count++] = pollfd{mFd, POLLIN, 0};
    // With nothing to poll, a plain sleep keeps the caller's loop from spinning.
    if (count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return WaitResult::Timeout;
    }
    const int ready = poll(fds, count, timeoutMs);
    // An interrupted poll counts as a timeout: the loops check their stop flag and wait again,
    // with nothing logged as an error.
    if (ready < 0)
        return errno == EINTR ? WaitResult::Timeout : WaitResult::Failed;
    if (ready == 0)
        return WaitResult::Timeout;
    if (mFd >= 0 && (fds[wakeIndex].revents & POLLIN)) {
        // The stop flag is what the thread acts on; the event only cut the wait short, so it is
        // drained here and a stray signal cannot make the next wait return at once for ever.
        Clear();
        return WaitResult::Woken;
    }
    // Any event on the socket counts, including POLLERR, which poll reports unasked. The following
    // recvfrom then fetches and reports the error; calling it a timeout would make the loop turn
    // without a pause and without a message.
    if (socket >= 0 && fds[0].revents != 0)
        return WaitResult::Readable;
    return WaitResult::Timeout;
}

// True means the sleep was cut short by a signal; false means that the time ran out or the poll
// failed.
bool WakeEvent::SleepFor(int timeoutMs) const
{
    return WaitReadable(TAVLEX_INVALID_SOCKET, timeoutMs) == WaitResult::Woken;
}

} // namespace tavlex

// ---- Construction --------------------------------------------------------------------------------

ClientCore::ClientCore() : mMainThreadId(std::this_thread::get_id())
{
    // The frames must start zeroed, because ResetFrame and the destructor release what they hold
    // before anything has been unpacked into them.
    std::memset(static_cast<void*>(&mDataFrame), 0, sizeof mDataFrame);
    std::memset(static_cast<void*>(&mCommandFrame), 0, sizeof mCommandFrame);
    std::random_device source("default");
    mRandom.seed(source());
    mLocalAddress.s_addr = htonl(INADDR_LOOPBACK);
    mMulticastAddress.s_addr = inet_addr(tavlex::kDefaultMulticastGroup);
    mHostAddress.s_addr = htonl(INADDR_BROADCAST);
    std::memset(&mHostSockAddr, 0, sizeof mHostSockAddr);
    std::memset(&mServerDescription, 0, sizeof mServerDescription);
    // A zero header stands for message 0 with no payload, so the packets have a defined size
    // before their first use.
    std::memset(mCommandPacket.bytes, 0, tavlex::kPacketHeaderBytes);
    std::memset(mResponsePacket.bytes, 0, tavlex::kPacketHeaderBytes);
}

ClientCore::~ClientCore()
{
    // This has to come first: it joins the threads, and until then the listeners may still write
    // the descriptions and frames released below. The qualified name makes it a direct call, since
    // any derived part is already destroyed here.
    ClientCore::Exit();
    // A set that arrived and was never handed out is still ours.
    if (mDataDescriptions)
        TavlexHelper::FreeDescriptions(mDataDescriptions);
    mDataDescriptions = nullptr;
    tavlex::ReleaseUnpackedFrame(&mDataFrame);
    tavlex::ReleaseUnpackedFrame(&mCommandFrame);
}

bool ClientCore::Internal_IsMulticast() const { return true; }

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

// This getter and the one for the context lock separately, so two calls may return halves of
// different pairs if the callback is replaced in between. DeliverStreamedFrame therefore reads
// both members under one lock.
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
    // The copy is made under the lock because the command listener can replace the whole
    // description when host information arrives.
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mServerDescription;
}

// Address, version and presence are read under one lock, so they belong to the same description.
// Use one HostView per decision rather than several single getters.
ClientCore::HostView ClientCore::CurrentHost() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return HostView{ToValue(mServerDescription.hostIP), mServerDescription.protocolVersion[0],
                    mServerDescription.protocolVersion[1], mServerDescription.hostPresent};
}

uint32_t ClientCore::HostIPValue() const
{
    std::lock_guard<std::mutex> lock(mServerMutex);
    return ToValue(mServerDescription.hostIP);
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

// A host address of 0 means that no server is fixed yet, and then any sender passes.
// TakeServerAddress stores the given address before the listener starts, so the filter works from
// the first datagram.
bool ClientCore::IsFromHost(const sockaddr_in& sender) const
{
    const uint32_t host = HostIPValue();
    return host == 0 || host == sender.sin_addr.s_addr;
}

// Returned by value: the command listener replaces the address when host information arrives,
// while the calling thread and the round-trip thread send to it.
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

// The flag must be set before the signal. The other way round, the thread could wake, find the
// flag still false, drain the event and go back to waiting for its full timeout.
void ClientCore::RequestStop(std::atomic<bool>& stop, tavlex::WakeEvent& wake)
{
    stop = true;
    wake.Signal();
}

// Release comes before zeroing; clearing first would lose the pointers to whatever the frame still
// holds.
void ClientCore::ResetFrame(sFrameOfMocapData& frame)
{
    tavlex::ReleaseUnpackedFrame(&frame);
    std::memset(static_cast<void*>(&frame), 0, sizeof frame);
}

// Returns the number of bytes sent, or -1 with errno set. The destination is copied first, so
// mServerMutex is not held during the send.
int ClientCore::SendToHost(const Packet* packet)
{
    const sockaddr_in destination = HostSockAddr();
    const ssize_t sent = sendto(mCommandSocket, packet->bytes, packet->WireSize(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return static_cast<int>(sent);
}

// ---- Connection lifecycle ------------------------------------------------------------------------

int ClientCore::BeginInitialize(int commandPort, int dataPort)
{
    // A running connection is refused and left untouched, without Exit. Starting again over it
    // would assign to std::thread objects that are still joinable, which terminates the process.
    if (mInitialized) {
        LogMessage(Verbosity_Warning, "[Client] Already initialized.");
        return ResultCode_InvalidOperation;
    }
    // The flag pairs each successful InitializeSockets with one UninitializeSockets in Exit.
    if (!mSocketsInitialized) {
        const int result = TavlexHelper::InitializeSockets();
        if (result != 0) {
            LogMessage(Verbosity_Error, "[Client] InitializeSockets failed (error: %d)\n", result);
            Exit();
            return ResultCode_Network;
        }
        mSocketsInitialized = true;
    }
    // Zero or a negative number selects the default. Callers must keep a port within 16 bits, as
    // the cast drops the higher ones: 65537 would become 1.
    mCommandPort = static_cast<uint16_t>(commandPort > 0 ? commandPort : tavlex::kDefaultCommandPort);
    mDataPort = static_cast<uint16_t>(dataPort > 0 ? dataPort : tavlex::kDefaultDataPort);
    return ResultCode_OK;
}

// On failure this has already called Exit, so Initialize only has to return. TakeServerAddress
// does the same.
bool ClientCore::TakeGivenLocalAddress(const char* localAddress)
{
    if (TavlexHelper::IPAddress_StringToAddr(localAddress, &mLocalAddress) != ResultCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to find NIC Card Address \"%s\"", localAddress);
        Exit();
        return false;
    }
    LogMessage(Verbosity_Info, "[Client] Initializing using my address: %s", DottedAddress(mLocalAddress).text);
    return true;
}

bool ClientCore::TakeServerAddress(const char* serverAddress)
{
    if (TavlexHelper::IPAddress_StringToAddr(serverAddress, &mHostAddress) != ResultCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to convert \"%s\" to IP Address for Host",
                   serverAddress ? serverAddress : "");
        Exit();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        std::memset(&mHostSockAddr, 0, sizeof mHostSockAddr);
        mHostSockAddr.sin_family = AF_INET;
        mHostSockAddr.sin_port = htons(mCommandPort);
        mHostSockAddr.sin_addr = mHostAddress;
        // Only the address is known now. Version 0 keeps frames and descriptions from being
        // unpacked, and the cleared hostPresent makes ValidateHostConnection wait for a real sign
        // of the server. Without this, data about a previously connected server would be applied
        // to the new one.
        std::memset(&mServerDescription, 0, sizeof mServerDescription);
        std::memcpy(mServerDescription.hostIP, &mHostAddress.s_addr, 4);
    }
    // Neither listener runs at this point, which is why the frames can be reset without a lock.
    ResetFrame(mDataFrame);
    ResetFrame(mCommandFrame);
    return true;
}

void ClientCore::RequestCommandReceiveBuffer()
{
    // The outcome is logged but never fails the connection. Linux reports twice the size it
    // accepted, so a request of 1048576 granted in full reads back as 2097152 and is logged as
    // well.
    const int requested = 1048576;
    setsockopt(mCommandSocket, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
    int granted = 0;
    socklen_t length = sizeof granted;
    getsockopt(mCommandSocket, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    if (granted != requested)
        LogMessage(Verbosity_Error, "[Client] Receive Buffer Size: %d", granted);
}

int ClientCore::Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort,
                           const char* multicastAddress)
{
    // The order below matters. The command listener must run before validation, which depends on
    // its replies; data and timing start only for a validated server. Every failure after this
    // call runs Exit, which ends whatever was already started, so Initialize can be tried again.
    const int begun = BeginInitialize(commandPort, dataPort);
    if (begun != ResultCode_OK)
        return begun;
    mMulticastAddress.s_addr =
        inet_addr(multicastAddress && *multicastAddress ? multicastAddress : tavlex::kDefaultMulticastGroup);

    if (localAddress && *localAddress) {
        if (!TakeGivenLocalAddress(localAddress))
            return ResultCode_Network;
    } else {
        mLocalAddress.s_addr = TavlexHelper::GetBestLocalAddress(serverAddress);
        if (mLocalAddress.s_addr == tavlex::kNoAddress) {
            Exit();
            return ResultCode_Network;
        }
        LogMessage(Verbosity_Info, "[Client] Initializing using ethernet address: %s",
                   DottedAddress(mLocalAddress).text);
    }

    if (!TakeServerAddress(serverAddress))
        return ResultCode_Network;

    LogMessage(Verbosity_Info, "[Client] Initializing command listener.");
    const int listenResult = InitializeCommandListener();
    if (listenResult != 0) {
        Exit();
        return listenResult;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!ValidateHostConnection()) {
        LogMessage(Verbosity_Error, "[Client] Timed out while connecting to server.");
        Exit();
        return ResultCode_Network;
    }

    LogMessage(Verbosity_Info, "[Client] Initializing data listener.");
    const int dataResult = InitializeDataListener();
    if (dataResult != 0) {
        Exit();
        return dataResult;
    }

    // The flag and the event may still be set from an earlier Exit; the thread would then stop at
    // once or skip its first pause. They are reset before the thread exists, so a stop request
    // made later cannot be wiped out.
    mStopRoundTrip = false;
    mRoundTripWake.Clear();
    mRoundTripThread = std::thread(&ClientCore::RoundTripThread_Func, this);

    LogMessage(Verbosity_Info, "[Client] Connected.");
    // Set last, so that Exit after a failed start cleans up but does not report the end of a
    // connection.
    mInitialized = true;
    return ResultCode_OK;
}

int ClientCore::InitializeCommandListener()
{
    // An open socket means the listener was already started; a second thread must not read from
    // it.
    if (TavlexHelper::IsSocketValid(mCommandSocket))
        return 0;
    // The socket comes before the thread, because the loop reads the mCommandSocket member by
    // reference, without a lock.
    mCommandSocket = TavlexHelper::CreateSocketForBroadcasting(mLocalAddress, mLocalCommandPort);
    if (!TavlexHelper::IsSocketValid(mCommandSocket)) {
        LogMessage(Verbosity_Error, "[Client] Error initializing broadcast socket.");
        return ResultCode_Network;
    }
    RequestCommandReceiveBuffer();

    mStopHostListen = false;
    mHostListenWake.Clear();
    mHostListenThread = std::thread(&ClientCore::HostListenThread_Func, this);
    return 0;
}

int ClientCore::InitializeDataListener()
{
    if (TavlexHelper::IsSocketValid(mDataSocket)) {
        TavlexHelper::CloseSocket(mDataSocket);
        mDataSocket = TAVLEX_INVALID_SOCKET;
    }
    mDataSocket = TavlexHelper::CreateMultiCast(mLocalAddress, mDataPort, mMulticastAddress);
    // A failed socket is logged but not returned. The reader thread starts all the same and only
    // waits for its stop request, while the command channel keeps working.
    if (!TavlexHelper::IsSocketValid(mDataSocket))
        LogMessage(Verbosity_Error, "[Client] Unable to initialize multicast socket reader.");
    // Done before the thread starts, since from then on the reader thread writes the frame and the
    // buffer without a lock.
    ResetFrame(mDataFrame);
    std::memset(mDataReceivePacket.bytes, 0, sizeof mDataReceivePacket.bytes);
    mStopReadData = false;
    mReadDataWake.Clear();
    mReadDataThread = std::thread(&ClientCore::ReadDataThread_Func, this);
    return 0;
}

int ClientCore::Exit()
{
    // Ends whatever was started, from any half-finished state. All threads are joined before a
    // socket is closed, as a thread still polling could otherwise meet a descriptor number that
    // has been reused. Do not call this from the frame callback: that runs on the reader thread,
    // which would then have to join itself.
    if (mReadDataThread.joinable()) {
        RequestStop(mStopReadData, mReadDataWake);
        mReadDataThread.join();
    }
    if (mHostListenThread.joinable()) {
        RequestStop(mStopHostListen, mHostListenWake);
        mHostListenThread.join();
        mHostListenThreadId = std::thread::id();
    }
    // Must follow the join of the command listener, which is the thread that starts name lookups
    // and assigns mHostNameThread. A lookup cannot be cancelled, so Exit may take as long as the
    // name service does.
    JoinHostNameThread(true);
    if (mRoundTripThread.joinable()) {
        RequestStop(mStopRoundTrip, mRoundTripWake);
        mRoundTripThread.join();
    }
    if (TavlexHelper::IsSocketValid(mCommandSocket))
        TavlexHelper::ShutdownSocket(&mCommandSocket);
    if (TavlexHelper::IsSocketValid(mDataSocket))
        TavlexHelper::ShutdownSocket(&mDataSocket);
    if (mSocketsInitialized) {
        TavlexHelper::UninitializeSockets();
        mSocketsInitialized = false;
    }
    // The result only tells whether a completed connection was ended. After a failed or missing
    // Initialize it is InvalidOperation, although the clean-up above has run.
    if (mInitialized) {
        mInitialized = false;
        return ResultCode_OK;
    }
    return ResultCode_InvalidOperation;
}

// ---- Command confirmation ------------------------------------------------------------------------

// The copy is armed at the clear, not at the wait: a reply that the listener handles between
// the send and the start of the wait is then the one the caller reads.
void ClientCore::ClearCommandConfirmation()
{
    assert(std::this_thread::get_id() == mMainThreadId);
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    mCommandConfirmed = false;
    // The two flags have separate jobs: mCommandConfirmed ends the wait, and mPendingConfirmation
    // lets only the first reply be copied. A duplicate arriving later leaves mResponsePacket alone
    // while the caller is still reading it.
    mPendingConfirmation = true;
}

bool ClientCore::WaitForCommandConfirmation(std::chrono::milliseconds timeout)
{
    assert(std::this_thread::get_id() == mMainThreadId);
    std::unique_lock<std::mutex> lock(mConfirmationMutex);
    if (timeout.count() < 0)
        timeout = std::chrono::milliseconds(0);
    // The predicate covers spurious wake-ups as well as a reply that came before the wait began:
    // in that case the call returns true at once, even with a timeout of 0.
    mConfirmationCondition.wait_for(lock, timeout, [this] { return mCommandConfirmed.load(); });
    return mCommandConfirmed;
}

// Runs inside the handling of one datagram on the listener thread. The copy must be made here,
// because the next recvfrom overwrites mCommandReceivePacket.
void ClientCore::OnCommandConfirmed()
{
    assert(std::this_thread::get_id() == mHostListenThreadId.load() &&
           "std::this_thread::get_id() == mHostListenThread.get_id()");
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        if (mPendingConfirmation) {
            // The datagram was checked against its size, so its header and payload are all
            // that is worth copying.
            std::memcpy(mResponsePacket.bytes, mCommandReceivePacket.bytes, mCommandReceivePacket.WireSize());
            mPendingConfirmation = false;
        }
        mCommandConfirmed = true;
    }
    // Notified after the lock is released, so the woken thread need not block on the mutex again.
    mConfirmationCondition.notify_all();
}

// ---- Command listener ----------------------------------------------------------------------------

void ClientCore::HostListenThread_Func()
{
    // The thread records its own id, because it may handle a datagram before the assignment to
    // mHostListenThread has finished on the starting thread. The assertion in OnCommandConfirmed
    // reads this value.
    mHostListenThreadId = std::this_thread::get_id();
    TavlexHelper::SetCurrentThreadName("Host Listen Thread");
    ReceiveUntilStopped(mCommandSocket, mHostListenWake, mStopHostListen, mCommandReceivePacket, kListenWaitMs,
                        &ClientCore::ProcessCommandDatagram);
}

// The receive loop shared by both channels. It takes one datagram per turn and checks the stop
// flag between turns, so heavy traffic does not delay a stop beyond the datagram in hand. The
// handler gets only size and sender and reads the bytes from the packet buffer that belongs to its
// channel.
void ClientCore::ReceiveUntilStopped(const int& socket, tavlex::WakeEvent& wake, std::atomic<bool>& stop,
                                     Packet& packet, int waitMs, DatagramHandler handler)
{
    for (;;) {
        if (stop) {
            stop = false;
            break;
        }
        // Without a socket the loop only waits for its stop request.
        const auto wait = wake.WaitReadable(socket, waitMs);
        if (wait == tavlex::WakeEvent::WaitResult::Failed) {
            TavlexHelper::ProcessSocketError();
            continue;
        }
        if (wait != tavlex::WakeEvent::WaitResult::Readable)
            continue;
        sockaddr_in sender;
        socklen_t senderLength = sizeof sender;
        std::memset(&sender, 0, sizeof sender);
        const ssize_t received = recvfrom(socket, packet.bytes, tavlex::kPacketBufferBytes, 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            TavlexHelper::ProcessSocketError();
            continue;
        }
        (this->*handler)(static_cast<size_t>(received), sender);
    }
    // The loop can see the flag without having waited, and then the signal sent with the stop is
    // still in the event.
    wake.Clear();
}

void ClientCore::ProcessCommandDatagram(size_t received, const sockaddr_in& sender)
{
    PacketView packet;
    const tavlex::DatagramCheck check = tavlex::ParseDatagram(mCommandReceivePacket.bytes, received, packet);
    if (check != tavlex::DatagramCheck::Ok) {
        ++mDrops.malformed;
        LogRefusedDatagram("command channel", check, received, mCommandReceivePacket.bytes, sender);
        return;
    }
    // Host information has its own line for a foreign sender; everything else from anyone but
    // the server is dropped here, so no stranger confirms a command or feeds the clock.
    if (packet.iMessage != tavlex::TVX_HOSTINFO && !IsFromHost(sender)) {
        ++mDrops.wrongSender;
        LogMessage(Verbosity_Debug, "[Client] Ignoring command channel message from %s: Message=%d",
                   DottedAddress(sender.sin_addr).text, packet.iMessage);
        return;
    }
    DispatchCommandMessage(packet, sender);
}

// The confirming cases end whatever wait is in progress, without matching the reply to the
// command. That is why Request and GetDataDescriptionList look at the message type of the copied
// reply. Pings, texts and echo responses leave a waiting command waiting.
void ClientCore::DispatchCommandMessage(const PacketView& packet, const sockaddr_in& sender)
{
    switch (packet.iMessage) {
    case tavlex::TVX_CONNECT:
        LogPing(packet);
        break;
    case tavlex::TVX_HOSTINFO:
        HandleHostInfo(packet, sender);
        break;
    // A refusal also ends the wait, so that Request can report it at once instead of using up its
    // tries.
    case tavlex::TVX_RESPONSE:
    case tavlex::TVX_UNRECOGNIZED_REQUEST:
        OnCommandConfirmed();
        break;
    case tavlex::TVX_DESCRIPTIONS:
        if (HandleDescriptions(packet))
            OnCommandConfirmed();
        break;
    // The frame is unpacked into mCommandFrame before the confirmation, so RequestFrame finds it
    // filled when its wait ends.
    case tavlex::TVX_FRAME:
        if (UnpackCommandFrame(packet) >= 0)
            OnCommandConfirmed();
        break;
    case tavlex::TVX_MESSAGESTRING:
        LogMessageString("[Client] Received message: %s\n", packet);
        break;
    case tavlex::TVX_ECHORESPONSE:
        ProcessRoundTripResponse(packet);
        break;
    default:
        LogMessage(Verbosity_Debug,
                   "[Client] Received unrecognized command channel message from %s: Message=%d, nDataBytes=%d",
                   DottedAddress(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
        break;
    }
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
    LogMessage(Verbosity_Debug, "TVX_PING: %s, Version %d.%d.%d.%d", name, version[0], version[1], version[2],
               version[3]);
}

void ClientCore::LogMessageString(const char* format, const PacketView& packet)
{
    // The text ends at its NUL or at the payload's end; a log line holds no more than this.
    char text[2048] = "";
    tavlex::WireReader reader(packet.payload, packet.nDataBytes);
    reader.ReadFixedString(text, sizeof text, packet.nDataBytes);
    LogMessage(Verbosity_Debug, format, text);
}

void ClientCore::HandleHostInfo(const PacketView& packet, const sockaddr_in& sender)
{
    bool present = false;
    {
        // Sender check, parsing and storing happen under one lock, so the host cannot change
        // between them. The record is read into a copy, and a refused one leaves the current
        // description as it was.
        std::lock_guard<std::mutex> lock(mServerMutex);
        const uint32_t host = ToValue(mServerDescription.hostIP);
        if (host != 0 && host != sender.sin_addr.s_addr) {
            ++mDrops.wrongSender;
            LogMessage(Verbosity_Debug, "[Client] Received ping from another Client.  Ignoring.");
            return;
        }
        sServerDescription updated = mServerDescription;
        // Fewer than 264 bytes cannot hold even the short form; reading on would take stale
        // bytes of an earlier datagram.
        if (!tavlex::ReadHostInfo(packet.payload, packet.nDataBytes, updated)) {
            ++mDrops.malformed;
            LogMessage(Verbosity_Debug, "[Client] Dropped host information of %d bytes (264 or 279 expected)",
                       packet.nDataBytes);
            return;
        }
        // The host address is taken from the datagram's sender, which fixes the server when none
        // was set. The sender's port is kept along with it, so later commands go to the port this
        // reply came from, even if it differs from the configured one.
        std::memcpy(updated.hostIP, &sender.sin_addr.s_addr, 4);
        mServerDescription = updated;
        mHostSockAddr = sender;
        present = mServerDescription.hostPresent;
    }
    // Called after the lock has been released: this and SetHostPresent take mServerMutex
    // themselves, and a std::mutex must not be locked twice by one thread.
    GetHostName_ASync();
    // Marked present before the confirmation, so that the waiting connect sees it and does not
    // send a second connect whose late reply would confirm the next exchange.
    if (!present)
        SetHostPresent();
    OnCommandConfirmed();
}

bool ClientCore::HandleDescriptions(const PacketView& packet)
{
    const HostView host = CurrentHost();
    // The unpacker is told the protocol version, and major 0 means none has been received yet.
    // Returning false withholds the confirmation, so GetDataDescriptionList times out and tries
    // again.
    if (host.major == 0) {
        LogMessage(Verbosity_Warning, "[Client] Error unpacking data descriptions.  Server version not established.\n");
        return false;
    }
    sDataDescriptions* set = UnpackDataDescriptions(packet.payload, packet.nDataBytes);
    // The swap and the hand-over in GetDataDescriptionList use the same mutex, so each set has one
    // owner: the caller who took it or the engine. Unpacking and freeing stay outside the lock to
    // keep it short.
    sDataDescriptions* previous;
    {
        std::lock_guard<std::mutex> lock(mDescriptionsMutex);
        previous = mDataDescriptions;
        mDataDescriptions = set;
    }
    // Still held means never handed out: nobody else will release it.
    if (previous)
        TavlexHelper::FreeDescriptions(previous);
    return true;
}

int ClientCore::UnpackFrameOfData(const uint8_t* payload, int byteCount, sFrameOfMocapData* frame) const
{
    const HostView host = CurrentHost();
    return tavlex::UnpackFrameOfData(payload, byteCount, tavlex::ProtocolVersion{host.major, host.minor}, frame);
}

sDataDescriptions* ClientCore::UnpackDataDescriptions(const uint8_t* payload, int byteCount) const
{
    const HostView host = CurrentHost();
    return tavlex::UnpackDataDescriptions(payload, byteCount, tavlex::ProtocolVersion{host.major, host.minor});
}

int ClientCore::UnpackCommandFrame(const PacketView& packet)
{
    const HostView host = CurrentHost();
    // The -1 makes the dispatcher skip the confirmation, so RequestFrame runs into its time limit
    // instead of returning a frame that was never filled.
    if (host.major == 0) {
        LogMessage(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n");
        return -1;
    }
    const int result = UnpackFrameOfData(packet.payload, packet.nDataBytes, &mCommandFrame);
    return result == 1 ? 1 : 0;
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
        // Copied so that the log line is written without holding the lock.
        description = mServerDescription;
    }
    LogMessage(Verbosity_Info,
               "[Client] Host information received. (HostApp: %s  HostVer: %d.%d.%d.%d  HostIP: %d.%d.%d.%d (%s)",
               description.hostApp, description.hostVersion[0], description.hostVersion[1], description.hostVersion[2],
               description.hostVersion[3], description.hostIP[0], description.hostIP[1], description.hostIP[2],
               description.hostIP[3], description.hostName);
}

// One lookup at a time, and the listener never waits for one: while a lookup runs, a new
// host reply starts none (the running one already looks up the same server).
void ClientCore::GetHostName_ASync()
{
    if (mHostNameLookupRunning)
        return;
    // Joins the previous lookup, which has finished by now. Without it the assignment below would
    // hit a joinable std::thread and terminate the process.
    JoinHostNameThread(false);
    uint8_t address[4];
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        std::memcpy(address, mServerDescription.hostIP, 4);
    }
    // Set before the thread starts. If it were set afterwards, a quick lookup could clear the flag
    // first, and the late true would block every further lookup.
    mHostNameLookupRunning = true;
    mHostNameThread = std::thread([this, a0 = address[0], a1 = address[1], a2 = address[2], a3 = address[3]] {
        const uint8_t octets[4] = {a0, a1, a2, a3};
        char name[256];
        name[0] = '\0';
        // The lookup runs without the lock, as it may take seconds. The host can change meanwhile,
        // so the name is stored only if the address is still the one looked up. After a failed
        // lookup the earlier name stays.
        if (GetHostByAddr(octets, name) == ResultCode_OK) {
            std::lock_guard<std::mutex> lock(mServerMutex);
            if (std::memcmp(mServerDescription.hostIP, octets, 4) == 0)
                std::memcpy(mServerDescription.hostName, name, sizeof name);
        }
        // Kept as the last statement: once it is false, the listener may join this thread, and
        // that join must not take long.
        mHostNameLookupRunning = false;
    });
}

// With wait false a lookup still in progress is left alone, so the listener is not held up; with
// wait true the call blocks until it ends, as Exit needs.
void ClientCore::JoinHostNameThread(bool wait)
{
    if (!mHostNameThread.joinable())
        return;
    if (wait || !mHostNameLookupRunning)
        mHostNameThread.join();
}

// The caller's buffer must hold 256 bytes: up to 255 characters and the NUL. It is written only on
// success.
int ClientCore::GetHostByAddr(const uint8_t address[4], char* name)
{
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    std::memcpy(&target.sin_addr.s_addr, address, 4);
    // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return the
    // numeric address as text, and that would be stored as the host's name.
    char found[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&target), sizeof target, found, sizeof found, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to get host information for %s.",
                   DottedAddress(target.sin_addr).text);
        return ResultCode_Network;
    }
    // Longer names are cut: of 300 characters the first 255 are kept and the NUL goes to index
    // 255.
    const size_t length = strnlen(found, 255);
    std::memcpy(name, found, length);
    name[length] = '\0';
    return ResultCode_OK;
}

// ---- Requests ------------------------------------------------------------------------------------

int ClientCore::Request(const char* command, int tries, int timeoutMilliseconds, void** response, int* responseBytes,
                        bool silent)
{
    // Zeroed before anything is checked, so each failure below reports no bytes.
    if (responseBytes)
        *responseBytes = 0;
    if (!command || !response || !responseBytes) {
        LogMessage(Verbosity_Error, "[Client] Request: command, response and responseBytes must not be null.");
        if (response)
            *response = nullptr;
        return ResultCode_InvalidArgument;
    }
    // A longer text does not fit a packet's 16-bit byte count with its NUL.
    const size_t length = strnlen(command, kMaxCommandLength + 1);
    if (length > kMaxCommandLength) {
        LogMessage(Verbosity_Error, "[Client] Request: command longer than %zu characters refused.", kMaxCommandLength);
        *response = nullptr;
        return ResultCode_InvalidArgument;
    }
    // A negative count of tries means no try at all.
    if (tries < 0)
        tries = 0;
    if (!silent)
        LogMessage(Verbosity_Debug, "[Client] Requesting: %s", command);
    tavlex::BuildRequestPacket(mCommandPacket, command);

    bool confirmed = false;
    // Each try resends the same packet and waits the full timeout, so 3 tries of 500 ms take at
    // most about 1500 ms. A late answer to the first try is accepted during the second, as it
    // belongs to the same command. With 0 tries nothing is sent and the result is
    // ResultCode_Network.
    for (int i = 0; i < tries && !confirmed; ++i) {
        ClearCommandConfirmation();
        SendToHost(&mCommandPacket);
        confirmed = WaitForCommandConfirmation(std::chrono::milliseconds(timeoutMilliseconds));
    }
    if (!confirmed) {
        *response = nullptr;
        return ResultCode_Network;
    }
    // The reply can be read without the lock: after the first copy the listener does not write
    // mResponsePacket again until the next ClearCommandConfirmation, which the command thread
    // itself makes.
    switch (mResponsePacket.iMessage()) {
    // The caller receives a pointer into mResponsePacket, not a copy. It must not be freed, and
    // its contents last only until the reply to a later command is copied there.
    case tavlex::TVX_RESPONSE:
        *response = mResponsePacket.payload();
        *responseBytes = mResponsePacket.nDataBytes();
        return ResultCode_OK;
    case tavlex::TVX_UNRECOGNIZED_REQUEST:
        if (!silent)
            LogMessage(Verbosity_Debug, "[Client] Server returned TVX_UNRECOGNIZED_REQUEST.");
        *response = nullptr;
        return ResultCode_Other;
    // Reached when some other confirming message, such as host information or a frame, was the
    // first to arrive after the clear.
    default:
        if (!silent)
            LogMessage(Verbosity_Debug, "[Client] internal error processing request.");
        return ResultCode_Internal;
    }
}

int ClientCore::GetDataDescriptionList(sDataDescriptions** descriptions)
{
    if (!descriptions)
        return ResultCode_InvalidArgument;
    tavlex::BuildEmptyPacket(mCommandPacket, tavlex::TVX_REQUEST_DESCRIPTIONS);
    // Three tries of 100 ms each. A confirmation by a different message type uses up a try. On
    // success the caller owns the set and has to release it.
    for (int i = 0; i < 3; ++i) {
        ClearCommandConfirmation();
        SendToHost(&mCommandPacket);
        if (WaitForCommandConfirmation(std::chrono::milliseconds(100)) &&
            mResponsePacket.iMessage() == tavlex::TVX_DESCRIPTIONS) {
            // Handing the set out makes it the caller's; the engine forgets it, so a late
            // duplicate reply makes a new set instead of giving this one out twice.
            std::lock_guard<std::mutex> lock(mDescriptionsMutex);
            *descriptions = mDataDescriptions;
            mDataDescriptions = nullptr;
            return ResultCode_OK;
        }
    }
    LogMessage(Verbosity_Error, "[Client] Request model definition received no response from server.");
    return ResultCode_Internal;
}

// Makes a single try of 500 ms. The result points to the engine's own mCommandFrame: do not free
// it, and finish with it before requesting again, as the listener unpacks the next command-channel
// frame into the same place. Streamed frames go to mDataFrame and do not disturb it.
sFrameOfMocapData* ClientCore::RequestFrame()
{
    tavlex::BuildEmptyPacket(mCommandPacket, tavlex::TVX_REQUEST_FRAME);
    ClearCommandConfirmation();
    SendToHost(&mCommandPacket);
    if (WaitForCommandConfirmation(std::chrono::milliseconds(500)))
        return &mCommandFrame;
    LogMessage(Verbosity_Error, "[Client] Timed out while waiting for response.");
    return nullptr;
}

int ClientCore::GetServerDescription(sServerDescription* description)
{
    if (!description)
        return ResultCode_InvalidArgument;
    const sServerDescription current = ServerDescriptionSnapshot();
    // A first octet of 0 is taken to mean that no server address has been set, as before the first
    // Initialize. The caller's structure is then left untouched.
    if (current.hostIP[0] == 0)
        return ResultCode_Network;
    *description = current;
    return ResultCode_OK;
}

// ---- Host validation -----------------------------------------------------------------------------

bool ClientCore::ValidateHostConnection()
{
    // Validation has two stages: first the server must answer a connect, then it must return the
    // right hash for a random challenge. With 3 tries of 500 ms in each, an unanswered validation
    // takes up to about 3 seconds.
    tavlex::BuildClientInfoPacket(mCommandPacket, tavlex::TVX_CONNECT);
    bool reached = false;
    for (int i = 0; i < 3 && !reached; ++i) {
        ClearCommandConfirmation();
        // A send that fails locally ends the validation at once; only missing answers are retried.
        if (SendToHost(&mCommandPacket) == -1) {
            TavlexHelper::ProcessSocketError();
            return false;
        }
        if (WaitForCommandConfirmation(std::chrono::milliseconds(500))) {
            // A confirmation alone is not enough, since a late reply of another kind gives one
            // too. Host information sets hostPresent before it confirms, so the flag is reliable
            // here.
            if (CurrentHost().present)
                reached = true;
            else
                LogMessage(Verbosity_Debug, "Validation - command confirmation without host present");
        } else {
            LogMessage(Verbosity_Debug, "Validation - TVX_PING timeout");
        }
    }
    if (!reached) {
        LogMessage(Verbosity_Debug, "Validation - skipping hash request; could not verify connectivity");
        return false;
    }

    uint8_t challenge[kChallengeBytes];
    // Zero must stay out of the range: Request measures the command as a C string, and a zero byte
    // would cut the challenge short. The distribution uses uint16_t because the standard does not
    // define it for 8-bit types.
    std::uniform_int_distribution<uint16_t> draw(1, 254);
    for (uint8_t& byte : challenge)
        byte = static_cast<uint8_t>(draw(mRandom));
    char text[32];
    const size_t prefixLength = std::strlen(kValidationPrefix);
    std::memcpy(text, kValidationPrefix, prefixLength);
    std::memcpy(text + prefixLength, challenge, kChallengeBytes);
    text[prefixLength + kChallengeBytes] = '\0';

    void* reply = nullptr;
    int replyBytes = 0;
    if (Request(text, 3, 500, &reply, &replyBytes, true) != ResultCode_OK || replyBytes != kValidationReplyBytes)
        return false;

    // The same eight challenge bytes are hashed locally with the key, giving the value the server
    // has to return.
    TeaLite hash;
    hash.xtea_setkey(tavlex::kValidationKey);
    hash.xtea_hash_update(1, challenge);
    uint8_t expected[8];
    tavlex::StoreU64(expected, hash.xtea_get_current_hash());
    const uint8_t* received = static_cast<const uint8_t*>(reply) + 1;
    bool match = true;
    // Looks at all eight bytes without stopping early, so the log gets one line per wrong byte:
    // two differing bytes give two lines.
    for (size_t i = 0; i < 8; ++i) {
        if (received[i] != expected[i]) {
            LogMessage(Verbosity_Debug, "Validation - incorrect hash value");
            match = false;
        }
    }
    return match;
}

// ---- Data reader ---------------------------------------------------------------------------------

void ClientCore::ReadDataThread_Func()
{
    TavlexHelper::SetCurrentThreadName("Read Data Thread");
    ReceiveUntilStopped(mDataSocket, mReadDataWake, mStopReadData, mDataReceivePacket, kReadWaitMs,
                        &ClientCore::ProcessDataDatagram);
}

void ClientCore::ProcessDataDatagram(size_t received, const sockaddr_in& sender)
{
    PacketView packet;
    const tavlex::DatagramCheck check = tavlex::ParseDatagram(mDataReceivePacket.bytes, received, packet);
    if (check != tavlex::DatagramCheck::Ok) {
        ++mDrops.malformed;
        LogRefusedDatagram("data channel", check, received, mDataReceivePacket.bytes, sender);
        return;
    }
    const HostView host = CurrentHost();
    // Stricter than IsFromHost: an address of 0 is no wildcard here, so streamed data is accepted
    // only from the server already known.
    if (sender.sin_addr.s_addr != host.ip) {
        ++mDrops.wrongSender;
        LogMessage(Verbosity_Debug, "[Client] Ignoring packet from %s", DottedAddress(sender.sin_addr).text);
        return;
    }
    // Valid data from the server also proves its presence. The local copy keeps the old flag, but
    // only its version is used below.
    if (!host.present)
        SetHostPresent();
    switch (packet.iMessage) {
    case tavlex::TVX_FRAME:
        DeliverStreamedFrame(packet, host);
        break;
    // Accepted silently on this channel; the server description is updated only from the command
    // channel.
    case tavlex::TVX_CONNECT:
    case tavlex::TVX_HOSTINFO:
        break;
    case tavlex::TVX_MESSAGESTRING:
        LogMessageString("[Client] MESSAGESTRING: %s\n", packet);
        break;
    default:
        LogMessage(Verbosity_Debug,
                   "[Client] Received unrecognized data channel message from %s: Message=%d, nDataBytes=%d",
                   DottedAddress(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
        break;
    }
}

// Unpacks into the engine's mDataFrame and calls the user on the reader thread. The frame belongs
// to the engine and is overwritten by the next datagram, so the user must copy what is needed
// later. While the callback runs nothing is read from the socket, and a slow one can make its
// buffer overflow.
void ClientCore::DeliverStreamedFrame(const PacketView& packet, const HostView& host)
{
    if (host.major == 0) {
        LogMessage(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n");
        return;
    }
    if (UnpackFrameOfData(packet.payload, packet.nDataBytes, &mDataFrame) == 1) {
        LogMessage(Verbosity_Debug, "[Client] Error unpacking frame of data\n");
        return;
    }
    // The pair is copied under the lock and called without it, so the callback may itself call
    // SetUserFrameReceivedCallback without a deadlock. In return, a callback just replaced may
    // still be running or be called once more.
    TavlexFrameReceivedCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        callback = mFrameCallback;
        context = mFrameCallbackContext;
    }
    if (callback)
        callback(&mDataFrame, context);
}

// ---- Round-trip timing ---------------------------------------------------------------------------

uint64_t ClientCore::Timestamp() const
{
    // The monotonic clock: a step of the system time must not turn an echo in flight into a
    // negative round trip. The server only echoes these values back.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds: 5 s and 250 ns give 5000000250. mClientClockFrequency has to state the same
    // unit, 1000000000 ticks per second, or the ages computed from these values are wrong.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void ClientCore::RoundTripThread_Func()
{
    TavlexHelper::SetCurrentThreadName("Round-Trip Timing Thread");
    Packet packet;
    // The rate is in requests per second: 10 gives a period of 100 ms. It must lie between 1 and
    // 1000, since 0 would divide by zero and more than 1000 would give a pause of 0.
    const int periodMs = 1000 / mRoundTripRate;
    while (!mStopRoundTrip) {
        const uint8_t major = ProtocolMajor();
        // For these versions the thread ends by itself and no echo is requested. It stays
        // joinable, so Exit still joins it. The version is read again each turn, because later
        // host information may change it.
        if (major == 1 || major == 2)
            break;
        tavlex::BuildEchoRequestPacket(packet, Timestamp());
        if (SendToHost(&packet) == -1)
            TavlexHelper::ProcessSocketError();
        // The result is not needed: whether woken or timed out, the loop condition reads the stop
        // flag next.
        mRoundTripWake.SleepFor(periodMs);
    }
}

void ClientCore::ProcessRoundTripResponse(const PacketView& responsePacket)
{
    // The response carries the client's own send time back, so no list of outstanding requests is
    // kept, and a lost or reordered echo needs no special handling.
    uint64_t clientRequestTimestamp = 0, hostReceivedTimestamp = 0;
    if (!tavlex::ReadEchoResponse(responsePacket.payload, responsePacket.nDataBytes, clientRequestTimestamp,
                                  hostReceivedTimestamp)) {
        ++mDrops.badEchoSize;
        LogMessage(Verbosity_Debug, "[Client] Ignoring echo response of %d bytes (16 expected)",
                   responsePacket.nDataBytes);
        return;
    }
    AddRoundTripSample(Timestamp(), clientRequestTimestamp, hostReceivedTimestamp);
}

void ClientCore::AddRoundTripSample(uint64_t now, uint64_t clientRequestTimestamp, uint64_t hostReceivedTimestamp)
{
    // Read before mClockMutex is taken, here and in SecondsSinceHostTimestampAt, so that the
    // server and clock mutexes are never held together and cannot deadlock.
    const uint64_t hostFrequency = HostClockFrequency();
    // The unsigned difference is turned into a signed one: a request stamped 100 with now at 90
    // gives -10 rather than a huge positive number.
    const int64_t roundTrip = static_cast<int64_t>(now - clientRequestTimestamp);
    // A request from the future was never sent by this clock: taking it as the shortest round
    // trip would skew every frame age until it aged out.
    if (roundTrip < 0) {
        LogMessage(Verbosity_Debug, "[Client] Ignoring echo response with a negative round trip");
        return;
    }
    std::lock_guard<std::mutex> lock(mClockMutex);
    // The sample with the shortest round trip is kept, because the host's stamp lies somewhere
    // inside it and the midpoint is then off by at most half its length. A length of 0, as when
    // both stamps are still 0, counts as having no sample. The three stamps are always replaced
    // together.
    const int64_t bestRoundTrip = static_cast<int64_t>(mBestReceiveTimestamp - mBestRequestTimestamp);
    if (roundTrip < bestRoundTrip || bestRoundTrip == 0) {
        mBestRequestTimestamp = clientRequestTimestamp;
        mBestReceiveTimestamp = now;
        mBestHostTimestamp = hostReceivedTimestamp;
        return;
    }
    const uint64_t rate = static_cast<uint64_t>(mRoundTripRate);
    // A sample that is not shorter widens the stored one a little, so an old best gives way in
    // time as the clocks drift apart. With both frequencies at 1000000000 and a rate of 10, each
    // drift is 50000 / 10 / 4 = 1250, so both ends move by 2500. A best of 300000 becomes 305000,
    // and a later sample of 304000 replaces it. Moving both ends equally leaves the midpoint
    // unchanged.
    const uint64_t hostDrift = (hostFrequency / 20000 / rate) >> 2;
    const uint64_t clientDrift = (mClientClockFrequency / 20000 / rate) >> 2;
    const uint64_t widening = (hostFrequency / mClientClockFrequency) * hostDrift + clientDrift;
    mBestRequestTimestamp -= widening;
    mBestReceiveTimestamp += widening;
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const
{
    return SecondsSinceHostTimestampAt(Timestamp(), hostTimestamp);
}

double ClientCore::SecondsSinceHostTimestampAt(uint64_t now, uint64_t hostTimestamp) const
{
    // Returns the age in seconds of a host timestamp at the client time `now`. Callers must check
    // for the lowest double, which means that no estimate exists yet.
    const uint64_t hostFrequency = HostClockFrequency();
    std::lock_guard<std::mutex> lock(mClockMutex);
    // Without a host tick rate (short host information) there is no estimate either.
    if (mBestRequestTimestamp == 0 || mBestReceiveTimestamp == 0 || mBestHostTimestamp == 0 || hostFrequency == 0)
        return std::numeric_limits<double>::lowest();
    // The midpoint is taken as the client time at which the host made its stamp: sent at 1000 and
    // received at 3000 gives 2000. Adding half the difference avoids the overflow that summing
    // both stamps could cause.
    const uint64_t midpoint = mBestRequestTimestamp + (mBestReceiveTimestamp - mBestRequestTimestamp) / 2;
    const double clientSeconds =
        static_cast<double>(static_cast<int64_t>(now - midpoint)) / static_cast<double>(mClientClockFrequency);
    // The signed difference allows for host timestamps older than the best sample, which then add
    // to the age. If 3 s have passed on the client since the midpoint and the host timestamp is
    // 2.99 s after the best host stamp, the age is 0.01 s.
    const double hostSeconds = static_cast<double>(static_cast<int64_t>(hostTimestamp - mBestHostTimestamp)) /
                               static_cast<double>(hostFrequency);
    return clientSeconds - hostSeconds;
}
