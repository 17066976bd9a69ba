// TavlexHelper.cpp - logging, version, timecode and identifier helpers, Euler conversion,
// and the socket and address helpers.
#include "TavlexHelper.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decode/TavlexAlloc.h"
#include "sections/TavlexFrameSections.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "support/ReceiveBufferSize.h"
#include "support/TavlexLib.h"
#include "TavlexLibraryVersion.h"

namespace TavlexHelper {

// ---- Logging ------------------------------------------------------------------------------

namespace {
// The process-wide sink: one pointer, read and written whole; atomic so that a log call on a
// library thread and an install on the application's thread never race.
std::atomic<TavlexLogCallback> msUserLogCallback{nullptr};
} // namespace

ResultCode SetErrorMsgHandlerFunc(TavlexLogCallback callback)
{
    msUserLogCallback.store(callback, std::memory_order_release);
    return ResultCode_OK;
}

void LogMessageV(Verbosity level, const char* format, va_list args)
{
    char buffer[2048];
    // The formatter may write 2047 bytes with the NUL: at most 2046 characters reach the sink.
    const int written = std::vsnprintf(buffer, 2047, format, args);
    if (written < 0)
        buffer[0] = '\0';
    const TavlexLogCallback sink = msUserLogCallback.load(std::memory_order_acquire);
    if (sink)
        sink(level, buffer);
}

void LogMessage(Verbosity level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogMessageV(level, format, args);
    va_end(args);
}

// ---- Version, timecode, identifiers ---------------------------------------------------------

ResultCode TavlexVersion(uint8_t version[4])
{
    // A null array has nowhere to receive the version: nothing to do.
    if (version)
        std::memcpy(version, tavlex::kLibraryVersion, 4);
    return ResultCode_OK;
}

bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds, int* frames,
                    int* subframe)
{
    if (hours)
        *hours = static_cast<int>(timecode >> 24);
    if (minutes)
        *minutes = static_cast<int>((timecode >> 16) & 0xFF);
    if (seconds)
        *seconds = static_cast<int>((timecode >> 8) & 0xFF);
    if (frames)
        *frames = static_cast<int>(timecode & 0xFF);
    if (subframe)
        *subframe = static_cast<int>(timecodeSubframe);
    return true;
}

ResultCode TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize)
{
    if (bufferSize <= 0)
        return ResultCode_InvalidArgument;
    // A null buffer that claims a size cannot hold the text: refused, nothing written.
    if (!buffer)
        return ResultCode_InvalidArgument;
    int hours, minutes, seconds, frames;
    DecodeTimecode(timecode, timecodeSubframe, &hours, &minutes, &seconds, &frames, nullptr);
    // The subframe is the unsigned word as sent: 2^31 and above print as themselves, not as
    // negative numbers.
    const int length = std::snprintf(buffer, static_cast<size_t>(bufferSize), "%02d:%02d:%02d:%02d.%u", hours, minutes,
                                     seconds, frames, timecodeSubframe);
    if (length < 0)
        return ResultCode_Internal;
    if (length >= bufferSize)
        return ResultCode_InvalidArgument;
    return ResultCode_OK;
}

void DecodeID(int packedId, int* high, int* low)
{
    if (high)
        *high = packedId >> 16; // arithmetic shift: a set top bit gives a negative high part
    if (low)
        *low = packedId & 0xFFFF;
}

// ---- Frame copy and release ------------------------------------------------------------------

namespace {

// The counts of a record that the application hands back; kept within the arrays they index.

template <typename T> T* CopyArray(const T* source, int32_t count)
{
    T* copy = tavlex::NewArray<T>(static_cast<size_t>(count));
    if (copy)
        std::memcpy(static_cast<void*>(copy), source, static_cast<size_t>(count) * sizeof(T));
    return copy;
}

// `pointer` holds the source's array: replaced by a copy the destination owns, or by null for
// an empty entry (a negative count, or a count without an array, reads as 0), so no pointer
// into the source stays. False when memory runs out (the pointer is null then).
template <typename T> bool OwnCopy(T*& pointer, int32_t& count)
{
    if (count <= 0 || !pointer) {
        count = 0;
        pointer = nullptr;
        return true;
    }
    pointer = CopyArray(pointer, count);
    return pointer != nullptr;
}

// A force plate or device: its header and its channels, not the unused channel slots.
template <typename T> void CopyChannelItem(const T& source, T& destination)
{
    const int32_t channels = tavlex::BoundedCount(source.channelCount, TAVLEX_MAX_CHANNELS);
    destination.id = source.id;
    destination.channelCount = channels;
    std::memcpy(destination.channels, source.channels, static_cast<size_t>(channels) * sizeof(sChannelData));
}

} // namespace

// Copies what the source holds - its counts' worth of entries and arrays, not the whole
// 283 KB record - so a 15 KB frame costs about 15 KB of copying. Entries past a count are
// left as they were in the destination (they are unspecified in any frame).
void CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination)
{
    // Null arguments, or a frame copied onto itself, are ignored: there is no result to report.
    if (!source || !destination || source == destination)
        return;
    const sFrameOfMocapData& s = *source;
    sFrameOfMocapData& d = *destination;
    const int32_t sets = tavlex::BoundedCount(s.markerSetCount, TAVLEX_MAX_MARKER_SETS);
    const int32_t bodies = tavlex::BoundedCount(s.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES);
    const int32_t skeletons = tavlex::BoundedCount(s.skeletonCount, TAVLEX_MAX_SKELETONS);
    const int32_t labeled = tavlex::BoundedCount(s.labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS);
    const int32_t plates = tavlex::BoundedCount(s.forcePlateCount, TAVLEX_MAX_FORCE_PLATES);
    const int32_t devices = tavlex::BoundedCount(s.deviceCount, TAVLEX_MAX_DEVICES);

    d.frameNumber = s.frameNumber;
    d.markerSetCount = sets;
    std::memcpy(static_cast<void*>(d.markerSets), s.markerSets, static_cast<size_t>(sets) * sizeof(sMarkerSetData));
    d.otherMarkerCount = s.otherMarkerCount;
    d.otherMarkers = s.otherMarkers;
    d.rigidBodyCount = bodies;
    std::memcpy(static_cast<void*>(d.rigidBodies), s.rigidBodies, static_cast<size_t>(bodies) * sizeof(sRigidBodyData));
    d.skeletonCount = skeletons;
    std::memcpy(static_cast<void*>(d.skeletons), s.skeletons, static_cast<size_t>(skeletons) * sizeof(sSkeletonData));
    d.labeledMarkerCount = labeled;
    std::memcpy(d.labeledMarkers, s.labeledMarkers, static_cast<size_t>(labeled) * sizeof(sLabeledMarkerData));
    d.forcePlateCount = plates;
    for (int32_t i = 0; i < plates; ++i)
        CopyChannelItem(s.forcePlates[i], d.forcePlates[i]);
    d.deviceCount = devices;
    for (int32_t i = 0; i < devices; ++i)
        CopyChannelItem(s.devices[i], d.devices[i]);
    constexpr size_t kTail = offsetof(sFrameOfMocapData, timecode);
    std::memcpy(reinterpret_cast<uint8_t*>(&d) + kTail, reinterpret_cast<const uint8_t*>(&s) + kTail,
                sizeof(sFrameOfMocapData) - kTail);

    // Every copied entry's pointer is replaced, also after memory runs out, so none is left
    // pointing into the source.
    bool ok = true;
    for (int32_t i = 0; i < sets; ++i) {
        sMarkerSetData& set = d.markerSets[i];
        if (ok)
            ok = OwnCopy(set.markers, set.markerCount);
        else
            set.markers = nullptr;
    }
    for (int32_t i = 0; i < skeletons; ++i) {
        sSkeletonData& skeleton = d.skeletons[i];
        if (ok)
            ok = OwnCopy(skeleton.rigidBodies, skeleton.rigidBodyCount);
        else
            skeleton.rigidBodies = nullptr;
    }
    if (ok)
        ok = OwnCopy(d.otherMarkers, d.otherMarkerCount);
    else
        d.otherMarkers = nullptr;
    if (ok)
        return;
    // Out of memory: the copy gives back what it took and keeps no marker sets, skeletons or
    // other markers, so it owns nothing and FreeFrame on it is harmless.
    for (int32_t i = 0; i < sets; ++i) {
        delete[] d.markerSets[i].markers;
        d.markerSets[i].markers = nullptr;
    }
    for (int32_t i = 0; i < skeletons; ++i) {
        delete[] d.skeletons[i].rigidBodies;
        d.skeletons[i].rigidBodies = nullptr;
    }
    delete[] d.otherMarkers;
    d.otherMarkers = nullptr;
    d.markerSetCount = 0;
    d.skeletonCount = 0;
    d.otherMarkerCount = 0;
    LogMessage(Verbosity_Error, "[HELPER] CopyFrame: out of memory; the copy holds no marker sets, skeletons or "
                                "other markers.");
}

// Each array is released with its pointer nulled and its count zeroed, and the sections that
// own arrays end empty: a released frame is an empty frame, so releasing it again (a cleanup
// path that frees twice) does nothing instead of freeing the same blocks again.
void FreeFrame(sFrameOfMocapData* frame)
{
    if (!frame)
        return;
    const int32_t sets = tavlex::BoundedCount(frame->markerSetCount, TAVLEX_MAX_MARKER_SETS);
    for (int32_t i = 0; i < sets; ++i) {
        sMarkerSetData& set = frame->markerSets[i];
        if (set.markerCount > 0)
            delete[] set.markers;
        set.markers = nullptr;
        set.markerCount = 0;
    }
    frame->markerSetCount = 0;
    const int32_t skeletons = tavlex::BoundedCount(frame->skeletonCount, TAVLEX_MAX_SKELETONS);
    for (int32_t i = 0; i < skeletons; ++i) {
        sSkeletonData& skeleton = frame->skeletons[i];
        if (skeleton.rigidBodyCount > 0)
            delete[] skeleton.rigidBodies;
        skeleton.rigidBodies = nullptr;
        skeleton.rigidBodyCount = 0;
    }
    frame->skeletonCount = 0;
    if (frame->otherMarkerCount > 0)
        delete[] frame->otherMarkers;
    frame->otherMarkers = nullptr;
    frame->otherMarkerCount = 0;
}

ResultCode FreeDescriptions(sDataDescriptions* descriptions)
{
    if (!descriptions)
        return ResultCode_OK;
    const int32_t n = tavlex::BoundedCount(descriptions->count, TAVLEX_MAX_DESCRIPTIONS);
    for (int32_t i = 0; i < n; ++i)
        tavlex::ReleaseDescription(&descriptions->descriptions[i]);
    delete descriptions;
    return ResultCode_OK;
}

// ---- Euler angles -------------------------------------------------------------------------

void QuatToEuler(const float* quaternion, TavlexEulerOrder order, float& first, float& second, float& third)
{
    static const int kOrderCodes[24] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
                                        1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};
    const int index = static_cast<int>(order);
    // An order outside the 24 has no axes to convert about: the outputs are left untouched.
    if (index < 0 || index >= 24)
        return;
    Quat q{quaternion[0], quaternion[1], quaternion[2], quaternion[3]};
    const Quat angles = Eul_FromQuat(q, kOrderCodes[index]);
    first = static_cast<float>(angles.x);
    second = static_cast<float>(angles.y);
    third = static_cast<float>(angles.z);
}

// ---- Sockets and addresses --------------------------------------------------------------------

namespace {

sockaddr_in MakeAddress(in_addr address, uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address;
    return sa;
}

int SetIntOption(int socket, int level, int option, int value)
{
    return setsockopt(socket, level, option, &value, sizeof value);
}

// Fatal step failed: report, release the socket, and give the caller -1.
int FailSocket(int socket)
{
    ProcessSocketError();
    if (IsSocketValid(socket))
        close(socket);
    return TAVLEX_INVALID_SOCKET;
}

// A UDP socket with SO_REUSEADDR, bound to localAddress:port; TAVLEX_INVALID_SOCKET (reported
// and closed) on failure.
int OpenBoundSocket(int protocol, in_addr localAddress, uint16_t port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, protocol);
    if (!IsSocketValid(s)) {
        ProcessSocketError();
        return TAVLEX_INVALID_SOCKET;
    }
    if (SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        return FailSocket(s);
    const sockaddr_in local = MakeAddress(localAddress, port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return FailSocket(s);
    return s;
}

} // namespace

int CreateUDPSocket(in_addr localAddress, uint16_t port)
{
    const int s = OpenBoundSocket(IPPROTO_UDP, localAddress, port);
    if (!IsSocketValid(s))
        return TAVLEX_INVALID_SOCKET;
    if (SetIntOption(s, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO) != 0)
        ProcessSocketError();
    return s;
}

int CreateSocketForBroadcasting(in_addr localAddress, uint16_t port)
{
    const int s = OpenBoundSocket(0, localAddress, port);
    if (!IsSocketValid(s))
        return TAVLEX_INVALID_SOCKET;
    if (SetIntOption(s, SOL_SOCKET, SO_SNDBUF, 1048576) != 0)
        ProcessSocketError();
    if (SetIntOption(s, SOL_SOCKET, SO_BROADCAST, 1) != 0)
        return FailSocket(s);
    return s;
}

int CreateMultiCast(in_addr localInterface, int port, in_addr multicastGroup)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Reported here: a failed open would otherwise show up as the next call's "bad descriptor",
    // hiding the cause (no descriptors left, say).
    if (!IsSocketValid(s)) {
        ProcessSocketError();
        return TAVLEX_INVALID_SOCKET;
    }
    if (SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        return FailSocket(s);
    const sockaddr_in group = MakeAddress(multicastGroup, static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0)
        return FailSocket(s);
    ip_mreq membership;
    membership.imr_multiaddr = multicastGroup;
    membership.imr_interface = localInterface;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return FailSocket(s);
    // Only the joined group: not the datagrams of every group some other socket of this host
    // joined on the same port.
    SetIntOption(s, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    SetIntOption(s, SOL_SOCKET, SO_RCVBUF, 1048576);
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &length);
    if (tavlex::ReceiveBufferShort(1048576, size))
        LogMessage(Verbosity_Warning, "[HELPER] ReceiveBuffer size = %d", tavlex::GrantedReceiveBuffer(size));
    return s;
}

uint32_t GetBestLocalAddress(const char* serverAddress)
{
    in_addr server;
    const int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (IsSocketValid(probe)) {
        if (serverAddress && inet_pton(AF_INET, serverAddress, &server) == 1) {
            const sockaddr_in target = MakeAddress(server, tavlex::kDefaultCommandPort);
            // connect() on a datagram socket sends nothing: it only asks for a route.
            if (connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
                alignas(sockaddr_in) unsigned char buffer[128];
                socklen_t length = sizeof buffer;
                const int got = getsockname(probe, reinterpret_cast<sockaddr*>(buffer), &length);
                close(probe);
                if (got == 0) {
                    sockaddr_in local;
                    std::memcpy(&local, buffer, sizeof local);
                    return local.sin_addr.s_addr;
                }
            } else {
                close(probe);
            }
        } else {
            close(probe);
        }
    }
    uint32_t addresses[10];
    const int count = GetLocalIPAddresses(addresses, 10);
    if (count < 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to find local system.");
        return tavlex::kNoAddress;
    }
    if (count == 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to find local network interface.");
        return tavlex::kNoAddress;
    }
    if (count > 1)
        LogMessage(Verbosity_Warning, "[Client] Detected more than one local network interface. Defaulting to first.");
    return addresses[0];
}

int GetLocalIPAddresses(uint32_t* addresses, int capacity)
{
    char name[512];
    if (gethostname(name, sizeof name) != 0)
        name[0] = '\0';
    name[sizeof name - 1] = '\0';
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address
    addrinfo* list = nullptr;
    // getaddrinfo is reentrant, so two clients may start at once.
    if (getaddrinfo(name, nullptr, &hints, &list) != 0)
        return -1;
    int count = 0;
    for (const addrinfo* entry = list; entry && count < capacity; entry = entry->ai_next) {
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        addresses[count++] = address.sin_addr.s_addr;
    }
    freeaddrinfo(list);
    return count;
}

ResultCode IPAddress_StringToAddr(const char* text, in_addr* address)
{
    if (!text || !address || inet_pton(AF_INET, text, address) != 1)
        return ResultCode_InvalidArgument;
    return ResultCode_OK;
}

int SendToAddress(int socket, uint16_t port, in_addr destination, const void* data, int length)
{
    if (socket == TAVLEX_INVALID_SOCKET)
        return 0;
    const sockaddr_in target = MakeAddress(destination, port);
    const ssize_t sent =
        sendto(socket, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) {
        ProcessSocketError();
        return -1;
    }
    return static_cast<int>(sent);
}

int Broadcast(int socket, uint16_t port, const void* data, int length)
{
    in_addr all;
    all.s_addr = htonl(INADDR_BROADCAST);
    return SendToAddress(socket, port, all, data, length);
}

int ProcessSocketError()
{
    const int code = errno;
    LogMessage(Verbosity_Error, "Socket error %d: %s", code, GetSocketErrorText(code).c_str());
    return code;
}

std::string GetSocketErrorText(int errorCode)
{
    const int saved = errno;
    char buffer[256];
    // GNU strerror_r returns the text (maybe not in buffer); it is thread-safe unlike strerror.
    const char* text = strerror_r(errorCode, buffer, sizeof buffer);
    std::string result(text ? text : "");
    errno = saved;
    return result;
}

bool IsSocketValid(int socket) { return socket >= 0; }

void ShutdownSocket(int* socket)
{
    if (!socket || !IsSocketValid(*socket))
        return;
    // A datagram socket that was never connected answers ENOTCONN but is shut down all the
    // same (blocked receives wake up); that is not a failure worth an Error line.
    if (shutdown(*socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        ProcessSocketError();
    if (close(*socket) != 0)
        ProcessSocketError();
    *socket = TAVLEX_INVALID_SOCKET;
}

int CloseSocket(int socket) { return close(socket); }

// Sockets need no set-up on Linux: these two do nothing and the library never calls them. They
// stay exported for programs built against the 3.0 interface, which may call them.
int InitializeSockets() { return 0; }

int UninitializeSockets() { return 0; }

void SetCurrentThreadName(const char* /*name*/)
{
    LogMessage(Verbosity_Debug, "SetCurrentThreadName not implemented for this platform.");
}

} // namespace TavlexHelper
