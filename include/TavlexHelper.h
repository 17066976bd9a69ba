/// @file TavlexHelper.h
/// @brief Free functions shared by the whole library and offered to applications:
/// logging, version, timecode and identifier decoding, frame copy and release, socket and
/// address helpers, and quaternion to Euler angle conversion. C++ only.
#ifndef TAVLEX_HELPER_H
#define TAVLEX_HELPER_H

#include <netinet/in.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "TavlexTypes.h"

/// The 24 Euler axis orders. The name lists the axes in order; s = static axes, r = rotating.
enum TavlexEulerOrder {
    TavlexEulerOrder_XYZs = 0,  ///< About x, y, z, static axes.
    TavlexEulerOrder_XYXs = 1,  ///< About x, y, x, static axes.
    TavlexEulerOrder_XZYs = 2,  ///< About x, z, y, static axes.
    TavlexEulerOrder_XZXs = 3,  ///< About x, z, x, static axes.
    TavlexEulerOrder_YZXs = 4,  ///< About y, z, x, static axes.
    TavlexEulerOrder_YZYs = 5,  ///< About y, z, y, static axes.
    TavlexEulerOrder_YXZs = 6,  ///< About y, x, z, static axes.
    TavlexEulerOrder_YXYs = 7,  ///< About y, x, y, static axes.
    TavlexEulerOrder_ZXYs = 8,  ///< About z, x, y, static axes.
    TavlexEulerOrder_ZXZs = 9,  ///< About z, x, z, static axes.
    TavlexEulerOrder_ZYXs = 10, ///< About z, y, x, static axes.
    TavlexEulerOrder_ZYZs = 11, ///< About z, y, z, static axes.
    TavlexEulerOrder_ZYXr = 12, ///< About z, y, x, rotating axes.
    TavlexEulerOrder_XYXr = 13, ///< About x, y, x, rotating axes.
    TavlexEulerOrder_YZXr = 14, ///< About y, z, x, rotating axes.
    TavlexEulerOrder_XZXr = 15, ///< About x, z, x, rotating axes.
    TavlexEulerOrder_XZYr = 16, ///< About x, z, y, rotating axes.
    TavlexEulerOrder_YZYr = 17, ///< About y, z, y, rotating axes.
    TavlexEulerOrder_ZXYr = 18, ///< About z, x, y, rotating axes.
    TavlexEulerOrder_YXYr = 19, ///< About y, x, y, rotating axes.
    TavlexEulerOrder_YXZr = 20, ///< About y, x, z, rotating axes.
    TavlexEulerOrder_ZXZr = 21, ///< About z, x, z, rotating axes.
    TavlexEulerOrder_XYZr = 22, ///< About x, y, z, rotating axes.
    TavlexEulerOrder_ZYZr = 23  ///< About z, y, z, rotating axes.
};

/// Quaternion (x, y, z, w; w scalar) or, for the Eul_ routines, three angles in radians in
/// x, y, z and the order code (0..23) in w.
struct Quat {
    double x; ///< Quaternion x, or the first angle.
    double y; ///< Quaternion y, or the second angle.
    double z; ///< Quaternion z, or the third angle.
    double w; ///< Quaternion scalar part, or the order code.
};
/// 4x4 homogeneous matrix indexed [row][column]; the rotation fills the upper-left 3x3.
typedef double HMatrix[4][4];

/// The published Euler angle conversion, in double precision. Order codes are the published
/// encoding ((innerAxis*2 + parity)*2 + repetition)*2 + frame.
/// Packs three angles (radians) and an order code into the Euler form taken by Eul_ToQuat and Eul_ToHMatrix.
TAVLEX_API Quat Eul_(float ai, float aj, float ah, int order);
/// Converts Euler angles (as packed by Eul_) to a unit quaternion.
TAVLEX_API Quat Eul_ToQuat(Quat ea);
/// Converts Euler angles (as packed by Eul_) to a rotation matrix written into M.
TAVLEX_API void Eul_ToHMatrix(Quat ea, HMatrix M);
/// Converts the rotation in M to Euler angles in the given order (packed as Eul_ packs them).
TAVLEX_API Quat Eul_FromHMatrix(HMatrix M, int order);
/// Converts a quaternion to Euler angles in the given order (packed as Eul_ packs them).
TAVLEX_API Quat Eul_FromQuat(Quat q, int order);

/// Free functions of the library: logging, version, timecode, identifiers, frame copy, Euler
/// angles, sockets and addresses.
namespace TavlexHelper {

// ---- Logging: one process-wide sink, no filtering by level --------------------------------
/// Installs the log function (null uninstalls); returns ResultCode_OK.
TAVLEX_API ResultCode SetErrorMsgHandlerFunc(TavlexLogCallback callback);
/// Formats printf-style (at most 2046 characters reach the sink) and calls the sink, if any,
/// on the calling thread.
TAVLEX_API void LogMessage(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// LogMessage with the arguments as a va_list.
TAVLEX_API void LogMessageV(Verbosity level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// ---- Version, timecode, identifiers -------------------------------------------------------
/// Writes 3, 0, 0, 0; a null array does nothing. Returns ResultCode_OK.
TAVLEX_API ResultCode TavlexVersion(uint8_t version[4]);
/// Decodes the packed timecode into each non-null output; always true. The subframe word is
/// stored bit for bit, so one of 2^31 or more reads negative: convert it back to uint32_t.
TAVLEX_API bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                               int* frames, int* subframe);
/// Formats "%02d:%02d:%02d:%02d.%u" (the subframe unsigned, as sent); 0, ResultCode_Internal or
/// ResultCode_InvalidArgument: for a null buffer or a size below 1 (nothing written), or for a
/// text that does not fit, which is then written cut to bufferSize - 1 characters and a NUL.
TAVLEX_API ResultCode TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize);
/// high = id >> 16 (signed), low = id & 0xFFFF; null outputs skipped.
TAVLEX_API void DecodeID(int packedId, int* high, int* low);

// ---- Frame copy and release -----------------------------------------------------------------
/// Deep copy; the destination owns its arrays until FreeFrame.
TAVLEX_API void CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination);
/// Releases the arrays of a frame made by CopyFrame, nulling each pointer and zeroing each count
/// it releases: the frame is empty afterwards, and releasing it again does nothing.
TAVLEX_API void FreeFrame(sFrameOfMocapData* frame);
/// Releases a description list and all it owns; null does nothing. Returns ResultCode_OK.
TAVLEX_API ResultCode FreeDescriptions(sDataDescriptions* descriptions);

// ---- Recorded payloads ----------------------------------------------------------------------
/// Decodes a TVX_FRAME payload (the bytes after the packet header) of a server speaking
/// protocolVersion[0..3] into *frame, which must be empty; the result owns its arrays until
/// FreeFrame. 0; ResultCode_Other when the bytes do not decode (*frame stays zeroed);
/// ResultCode_Internal out of memory; ResultCode_InvalidArgument for a null pointer, a
/// negative count or major version 0. Logs only what the decoder logs.
TAVLEX_API ResultCode DecodeFrame(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                  sFrameOfMocapData* frame);
/// Decodes a TVX_DESCRIPTIONS payload into a new list in *descriptions (released with
/// FreeDescriptions): 0, ResultCode_Internal out of memory, ResultCode_InvalidArgument as above.
TAVLEX_API ResultCode DecodeDataDescriptions(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                             sDataDescriptions** descriptions);

// ---- Euler angles ---------------------------------------------------------------------------
/// Converts quaternion[0..3] (x, y, z, w) to three angles in radians, about the axes in the
/// order the name lists them. An order outside 0..23 leaves the outputs unchanged.
TAVLEX_API void QuatToEuler(const float* quaternion, TavlexEulerOrder order, float& first, float& second,
                            float& third);

// ---- Sockets and addresses (IPv4 UDP) -------------------------------------------------------
/// Each creator returns a socket descriptor, or -1 after one "Socket error" log line.
/// A UDP socket bound to localAddress:port (address reuse on, path MTU discovery asked for).
TAVLEX_API int CreateUDPSocket(in_addr localAddress, uint16_t port);
/// A UDP socket bound to localAddress:port that may send broadcasts.
TAVLEX_API int CreateSocketForBroadcasting(in_addr localAddress, uint16_t port);
/// A UDP socket bound to multicastGroup:port that has joined the group on localInterface;
/// logs a Warning when the 1 MiB receive buffer asked for is not granted.
TAVLEX_API int CreateMultiCast(in_addr localInterface, int port, in_addr multicastGroup);
/// Local address (network order) from which serverAddress is routed; 0xFFFFFFFF when none.
TAVLEX_API uint32_t GetBestLocalAddress(const char* serverAddress);
/// Addresses of this machine's host name (network order); count written, or -1.
TAVLEX_API int GetLocalIPAddresses(uint32_t* addresses, int capacity);
/// Strict dotted-quad to address; ResultCode_OK or ResultCode_InvalidArgument.
TAVLEX_API ResultCode IPAddress_StringToAddr(const char* text, in_addr* address);
/// One datagram to 255.255.255.255:port: bytes sent, 0 for socket -1, or -1 after a log line.
TAVLEX_API int Broadcast(int socket, uint16_t port, const void* data, int length);
/// One datagram to destination:port; returns as Broadcast does.
TAVLEX_API int SendToAddress(int socket, uint16_t port, in_addr destination, const void* data, int length);
/// Logs "Socket error %d: %s" for this thread's last error and returns its code.
TAVLEX_API int ProcessSocketError();
/// The system's text for an error code (errno value); errno is left as it was.
TAVLEX_API std::string GetSocketErrorText(int errorCode);
/// True for a descriptor that may be a socket (not negative).
TAVLEX_API bool IsSocketValid(int socket);
/// Shuts down and closes *socket (if valid) and leaves -1 in it.
TAVLEX_API void ShutdownSocket(int* socket);
/// Closes the socket; returns what close(2) returns.
TAVLEX_API int CloseSocket(int socket);
/// Nothing to set up on Linux; always 0. Kept for programs written for platforms that need it;
/// the library itself never calls it.
TAVLEX_API int InitializeSockets();
/// Nothing to tear down on Linux; always 0. Kept beside InitializeSockets.
TAVLEX_API int UninitializeSockets();
/// Not available on this platform: logs a Debug line and does nothing.
TAVLEX_API void SetCurrentThreadName(const char* name);

} // namespace TavlexHelper

#endif // TAVLEX_HELPER_H
