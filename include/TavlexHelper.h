// TavlexHelper.h - free functions shared by the whole library and offered to applications:
// logging, version, timecode and identifier decoding, frame copy and release, socket and
// address helpers, and quaternion to Euler angle conversion. C++ only.
#ifndef TAVLEX_HELPER_H
#define TAVLEX_HELPER_H

#include <netinet/in.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "TavlexTypes.h"

// The 24 Euler axis orders. The name lists the axes in order; s = static axes, r = rotating.
enum TavlexEulerOrder {
    TavlexEulerOrder_XYZs = 0,
    TavlexEulerOrder_XYXs = 1,
    TavlexEulerOrder_XZYs = 2,
    TavlexEulerOrder_XZXs = 3,
    TavlexEulerOrder_YZXs = 4,
    TavlexEulerOrder_YZYs = 5,
    TavlexEulerOrder_YXZs = 6,
    TavlexEulerOrder_YXYs = 7,
    TavlexEulerOrder_ZXYs = 8,
    TavlexEulerOrder_ZXZs = 9,
    TavlexEulerOrder_ZYXs = 10,
    TavlexEulerOrder_ZYZs = 11,
    TavlexEulerOrder_ZYXr = 12,
    TavlexEulerOrder_XYXr = 13,
    TavlexEulerOrder_YZXr = 14,
    TavlexEulerOrder_XZXr = 15,
    TavlexEulerOrder_XZYr = 16,
    TavlexEulerOrder_YZYr = 17,
    TavlexEulerOrder_ZXYr = 18,
    TavlexEulerOrder_YXYr = 19,
    TavlexEulerOrder_YXZr = 20,
    TavlexEulerOrder_ZXZr = 21,
    TavlexEulerOrder_XYZr = 22,
    TavlexEulerOrder_ZYZr = 23
};

// Quaternion (x, y, z, w; w scalar) or, for the Eul_ routines, three angles in radians in
// x, y, z and the order code (0..23) in w.
struct Quat {
    double x, y, z, w;
};
// 4x4 homogeneous matrix indexed [row][column]; the rotation fills the upper-left 3x3.
typedef double HMatrix[4][4];

// The published Euler angle conversion, in double precision. Order codes are the published
// encoding ((innerAxis*2 + parity)*2 + repetition)*2 + frame.
TAVLEX_API Quat Eul_(float ai, float aj, float ah, int order);
TAVLEX_API Quat Eul_ToQuat(Quat ea);
TAVLEX_API void Eul_ToHMatrix(Quat ea, HMatrix M);
TAVLEX_API Quat Eul_FromHMatrix(HMatrix M, int order);
TAVLEX_API Quat Eul_FromQuat(Quat q, int order);

namespace TavlexHelper {

// ---- Logging: one process-wide sink, no filtering by level --------------------------------
// Installs the log function (null uninstalls); returns ResultCode_OK.
TAVLEX_API ResultCode SetErrorMsgHandlerFunc(TavlexLogCallback callback);
// Formats printf-style (at most 2046 characters reach the sink) and calls the sink, if any,
// on the calling thread.
TAVLEX_API void LogMessage(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
TAVLEX_API void LogMessageV(Verbosity level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// ---- Version, timecode, identifiers -------------------------------------------------------
// Writes 3, 0, 0, 0; a null array does nothing. Returns ResultCode_OK.
TAVLEX_API ResultCode TavlexVersion(uint8_t version[4]);
// Decodes the packed timecode into each non-null output; always true.
TAVLEX_API bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                               int* frames, int* subframe);
// Formats "%02d:%02d:%02d:%02d.%d"; 0, ResultCode_Internal or ResultCode_InvalidArgument
// (text does not fit, or null buffer).
TAVLEX_API ResultCode TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize);
// high = id >> 16 (signed), low = id & 0xFFFF; null outputs skipped.
TAVLEX_API void DecodeID(int packedId, int* high, int* low);

// ---- Frame copy and release -----------------------------------------------------------------
// Deep copy; the destination owns its arrays until FreeFrame.
TAVLEX_API void CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination);
// Releases the arrays of a frame made by CopyFrame.
TAVLEX_API void FreeFrame(sFrameOfMocapData* frame);
// Releases a description list and all it owns; null does nothing. Returns ResultCode_OK.
TAVLEX_API ResultCode FreeDescriptions(sDataDescriptions* descriptions);

// ---- Euler angles ---------------------------------------------------------------------------
// Converts quaternion[0..3] (x, y, z, w) to three angles in radians, about the axes in the
// order the name lists them. An order outside 0..23 leaves the outputs unchanged.
TAVLEX_API void QuatToEuler(const float* quaternion, TavlexEulerOrder order, float& first, float& second,
                            float& third);

// ---- Sockets and addresses (IPv4 UDP) -------------------------------------------------------
// Each creator returns a socket descriptor, or -1 after one "Socket error" log line.
TAVLEX_API int CreateUDPSocket(in_addr localAddress, uint16_t port);
TAVLEX_API int CreateSocketForBroadcasting(in_addr localAddress, uint16_t port);
TAVLEX_API int CreateMultiCast(in_addr localInterface, int port, in_addr multicastGroup);
// Local address (network order) from which serverAddress is routed; 0xFFFFFFFF when none.
TAVLEX_API uint32_t GetBestLocalAddress(const char* serverAddress);
// Addresses of this machine's host name (network order); count written, or -1.
TAVLEX_API int GetLocalIPAddresses(uint32_t* addresses, int capacity);
// Strict dotted-quad to address; ResultCode_OK or ResultCode_InvalidArgument.
TAVLEX_API ResultCode IPAddress_StringToAddr(const char* text, in_addr* address);
// One datagram to 255.255.255.255:port or destination:port; bytes sent, 0 for socket -1, or -1.
TAVLEX_API int Broadcast(int socket, uint16_t port, const void* data, int length);
TAVLEX_API int SendToAddress(int socket, uint16_t port, in_addr destination, const void* data, int length);
// Logs "Socket error %d: %s" for this thread's last error and returns its code.
TAVLEX_API int ProcessSocketError();
TAVLEX_API std::string GetSocketErrorText(int errorCode);
TAVLEX_API bool IsSocketValid(int socket);
// Shuts down and closes *socket (if valid) and leaves -1 in it.
TAVLEX_API void ShutdownSocket(int* socket);
TAVLEX_API int CloseSocket(int socket);
TAVLEX_API int InitializeSockets();
TAVLEX_API int UninitializeSockets();
TAVLEX_API void SetCurrentThreadName(const char* name);

} // namespace TavlexHelper

#endif // TAVLEX_HELPER_H
