/// @file TavlexClient.h
/// @brief The C++ facade: one connection to one tracking server.
#ifndef TAVLEX_CLIENT_H
#define TAVLEX_CLIENT_H

#include <cstdint>
#include <string>

#include "TavlexTypes.h"

class ClientCore;

/// A connection to one tracking server: connect, receive its frames, ask for its descriptions,
/// send it commands, and learn how old a frame is.
///
/// Typical use: install a frame callback with SetFrameReceivedCallback, fill a
/// sTavlexClientConnectParams (the server's address; zero ports and null texts give the
/// defaults) and call Connect; frames then arrive on a library thread, each lent to the callback
/// until it returns (copy it with CopyFrame to keep it). When Connect fails, GetLastErrorText
/// says which step failed and what to do. Disconnect (or destroying the client) ends the
/// connection; never from the frame callback.
///
/// Not copyable. Calls on one client come from one thread at a time; command exchanges (Connect,
/// Initialize, GetDataDescriptionList, GetDataDescriptions, SendMessageAndWait,
/// GetLastFrameOfData) come from the thread that constructed the client (or that made a Connect
/// switching its kind). The same operations exist as C functions on a handle (TavlexCAPI.h).
class TAVLEX_API TavlexClient {
public:
    /// A multicast client.
    TavlexClient();
    /// A multicast client for 0, a unicast client for any other value.
    explicit TavlexClient(int connectionType);
    /// Disconnects (stopping every library thread of the client) and releases the engine.
    ~TavlexClient();
    /// Not copyable: a client owns its engine and threads.
    TavlexClient(const TavlexClient&) = delete;
    /// Not copyable: a client owns its engine and threads.
    TavlexClient& operator=(const TavlexClient&) = delete;

    /// Connects; switches to the engine kind asked for, keeping the frame callback.
    /// ResultCode_InvalidOperation when already connected with the same kind, or when called
    /// from one of this client's callbacks (whose thread a connect would wait for).
    int Connect(const sTavlexClientConnectParams& params);
    /// Older form of Connect: keeps the current kind; ports are cut to 16 bits.
    int Initialize(const char* localAddress, const char* serverAddress, int commandPort = 0, int dataPort = 0);
    /// Ends the connection: 0, or ResultCode_InvalidOperation when not connected or when called
    /// from one of this client's callbacks (it would wait for the callback's own thread).
    int Disconnect();

    /// Installs the frame function and its context (null turns delivery off). It runs on a
    /// library thread; the frame is valid only during the call. Always 0.
    int SetFrameReceivedCallback(TavlexFrameReceivedCallback callback, void* context = nullptr);
    /// Installs the raw datagram function and its context (null turns the tap off): called on a
    /// library thread for every received datagram that passed the size and sender checks,
    /// before decoding; never under a library lock. Kept across a change of connection kind.
    /// Always 0.
    int SetRawDatagramCallback(TavlexRawDatagramCallback callback, void* context = nullptr);
    /// Installs the process-wide log function. Always 0.
    int SetMessageCallback(void (*callback)(int level, char* message));
    /// No longer supported: logs a Warning and changes nothing.
    void SetVerbosityLevel(int level);

    /// Copies the server's description: 0, or ResultCode_Network while no server is known.
    int GetServerDescription(sServerDescription* description);
    /// Asks the server for its descriptions: 0 with a list the caller releases with
    /// FreeDescriptions, or ResultCode_Internal with *descriptions untouched.
    int GetDataDescriptionList(sDataDescriptions** descriptions);
    /// The same request; returns the number of descriptions obtained (0 on failure).
    int GetDataDescriptions(sDataDescriptions** descriptions);
    /// Sends a text command and waits for the reply (10 tries of 20 ms). The reply stays the
    /// client's and is valid until the next command.
    int SendMessageAndWait(const char* command, void** response, int* responseBytes);
    /// The same with the number of tries and the wait per try given.
    int SendMessageAndWait(const char* command, int tries, int timeoutMilliseconds, void** response,
                           int* responseBytes);
    /// Asks for one frame and waits up to 500 ms; the frame stays the client's; null on timeout
    /// or when the frame the server sent did not decode (GetLastErrorText says which).
    sFrameOfMocapData* GetLastFrameOfData();
    /// Age in seconds, on this machine's clock, of a host timestamp of a frame.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp);

    /// Installs the connection state function and its context (null turns it off); it runs on a
    /// library thread, never under a library lock, and survives a Connect that switches kind.
    /// @return ResultCode_OK.
    int SetConnectionStateCallback(TavlexConnectionStateCallback callback, void* context = nullptr);
    /// Sets how long without a frame counts as a silence; 1000 ms unless set.
    /// @return ResultCode_OK, or ResultCode_InvalidArgument outside 10 to 3600000 ms.
    int SetSilenceTime(int milliseconds);
    /// Fills *statistics with the health figures of the current (or last) connection; callable
    /// from any thread while frames flow.
    /// @return ResultCode_OK, or ResultCode_InvalidArgument for a null record.
    int GetStatistics(sTavlexClientStatistics* statistics);
    /// Reads one figure of the current (or last) connection by its key into *value (0 first);
    /// callable from any thread while frames flow. New figures come as new keys.
    /// @return ResultCode_OK, or ResultCode_InvalidArgument for a null value or an unknown key.
    int GetStatistic(TavlexStatistic key, double* value);
    /// The reason of the last failed Connect, command, description or frame request (or of a
    /// Connect without a data channel), in words a user acts on; empty when none since the last
    /// Connect began.
    std::string GetLastErrorText() const;

    /// Writes the library version (3, 0, 0, 0) into version[0..3]; a null array does nothing.
    static void TavlexVersion(uint8_t version[4]);
    /// Decodes a packed timecode into each non-null output; always true. A subframe of 2^31 or
    /// more arrives as its bit pattern (negative): convert it back to uint32_t.
    static bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                               int* frames, int* subframe);
    /// Writes "hh:mm:ss:ff.s" (subframe unsigned); true exactly when the text fit into the buffer.
    /// A buffer too small receives the text cut to bufferSize - 1 characters and a NUL.
    static bool TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize);
    /// Splits a packed identifier: high = upper 16 bits (signed), low = lower 16 bits; null outputs skipped.
    static void DecodeID(uint32_t packedId, int* high, int* low);
    /// Deep-copies source into destination; the copy owns its arrays until FreeFrame.
    static void CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination);
    /// Releases the arrays of a frame made by CopyFrame (never a frame the library lent); the
    /// frame is empty afterwards (null pointers, zero counts), so a second release does nothing.
    static void FreeFrame(sFrameOfMocapData* frame);
    /// Releases a description list and everything it owns; null does nothing.
    static void FreeDescriptions(sDataDescriptions* descriptions);
    /// Decodes a TVX_FRAME payload of a server of protocolVersion into *frame (empty before;
    /// released with FreeFrame after): 0, ResultCode_Other when it does not decode,
    /// ResultCode_Internal out of memory, ResultCode_InvalidArgument for bad arguments.
    static int DecodeFrame(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                           sFrameOfMocapData* frame);
    /// Decodes a TVX_DESCRIPTIONS payload into a new list (released with FreeDescriptions):
    /// results as DecodeFrame, without ResultCode_Other.
    static int DecodeDataDescriptions(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                      sDataDescriptions** descriptions);

private:
    friend struct TavlexClientThreads; // the C functions' check for calls from a callback
    ClientCore* mEngine;
};

#endif // TAVLEX_CLIENT_H
