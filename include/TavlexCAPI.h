/**
 * @file TavlexCAPI.h
 * @brief The exported functions of the Tavlex client library, with C linkage.
 *
 * Conventions: every function that can fail returns a ResultCode. Argument errors are
 * logged at Verbosity_Error through the installed log function and return
 * ResultCode_InvalidArgument without doing anything else. Output pointers are set to
 * null before the work is done where a function says so.
 */
#ifndef TAVLEX_CAPI_H
#define TAVLEX_CAPI_H

#include "TavlexTypes.h"

TAVLEX_EXTERN_C_BEGIN

/* ---- Utility family: no handle, callable from any thread ---------------------------------- */

/// Writes the library version (3, 0, 0, 0) into version[0..3]. A null pointer does nothing.
TAVLEX_API void Tavlex_GetVersion(uint8_t version[4]);

/// Installs the process-wide log function (null stops all log delivery). It may be called
/// from several library threads at once.
TAVLEX_API void Tavlex_SetLogCallback(TavlexLogCallback callback);

/// Splits a packed identifier: high = upper 16 bits (signed), low = lower 16 bits.
/// Null outputs are skipped.
TAVLEX_API void Tavlex_DecodeID(uint32_t packedId, int* high, int* low);

/// Decodes a packed timecode into its fields; null outputs are skipped. Returns 0. The subframe
/// is stored bit for bit: one of 2^31 or more reads negative, (uint32_t)*subframe gives it back.
TAVLEX_API ResultCode Tavlex_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes,
                                            int* seconds, int* frames, int* subframe);

/// Writes "hh:mm:ss:ff.s" into buffer (bufferSize bytes, NUL included), the subframe as the
/// unsigned number it is. Returns 0; ResultCode_InvalidArgument for a null buffer or a size below
/// 1 (logged, nothing written), or when the text does not fit: the buffer then holds the text
/// cut to bufferSize - 1 characters and a NUL (28 bytes always hold it); ResultCode_Internal when
/// formatting fails.
TAVLEX_API ResultCode Tavlex_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer,
                                               int bufferSize);

/* ---- Frame accessors: read any frame record, never change it ------------------------------ */
/* An index is refused (ResultCode_InvalidArgument, Error line) when it is negative or not below
 * the record's count, and also when it is not below what the record's array holds
 * (TAVLEX_MAX_RIGID_BODIES, TAVLEX_MAX_SKELETONS), whatever count a record claims. */

/// Stores the frame's rigid body count.
TAVLEX_API ResultCode Tavlex_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int* rigidBodyCount);
/// Copies rigid body number rigidBodyIndex (wire order, from 0) of the frame.
TAVLEX_API ResultCode Tavlex_Frame_GetRigidBody(const sFrameOfMocapData* frame, int rigidBodyIndex,
                                                sRigidBodyData* rigidBody);
/// Stores the frame's skeleton count.
TAVLEX_API ResultCode Tavlex_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int* skeletonCount);
/// Stores the id of skeleton number skeletonIndex.
TAVLEX_API ResultCode Tavlex_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int skeletonIndex, int* skeletonId);
/// Stores the rigid body count of skeleton number skeletonIndex.
TAVLEX_API ResultCode Tavlex_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int skeletonIndex,
                                                              int* rigidBodyCount);
/// Copies rigid body number rigidBodyIndex (by position, not id) of skeleton skeletonIndex.
TAVLEX_API ResultCode Tavlex_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int skeletonIndex,
                                                         int rigidBodyIndex, sRigidBodyData* rigidBody);

/* ---- Frame copy and release ---------------------------------------------------------------- */

/// Deep-copies source into destination; the copy owns its arrays until Tavlex_FreeFrame.
/// A destination holding an earlier copy must be freed first. Returns 0.
TAVLEX_API ResultCode Tavlex_CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination);
/// Releases the arrays of a frame made by Tavlex_CopyFrame (never an engine's frame). Each
/// pointer it releases is nulled and its count zeroed, so the frame is empty afterwards and a
/// second release does nothing. Returns 0.
TAVLEX_API ResultCode Tavlex_FreeFrame(sFrameOfMocapData* frame);
/// Releases a description list and everything it owns; null does nothing. Returns 0.
TAVLEX_API ResultCode Tavlex_FreeDescriptions(sDataDescriptions* descriptions);

/* ---- Client family --------------------------------------------------------------------------- */

/// Creates a client (multicast engine) and stores its handle; *client is null before the work.
TAVLEX_API ResultCode Tavlex_Client_Create(TavlexClientHandle_t* client);
/// Destroys a client, disconnecting it first. The handle is invalid afterwards: this and every
/// other client function refuse it (ResultCode_InvalidArgument, "Invalid client handle."), as
/// they refuse a handle that Tavlex_Client_Create never returned. From one of the client's own
/// callbacks it cannot wait for that callback's thread: ResultCode_InvalidOperation with an Error
/// line, and the handle stays valid (so for Connect and Disconnect).
TAVLEX_API ResultCode Tavlex_Client_Destroy(TavlexClientHandle_t client);
/// Connects to a server; may switch the client between multicast and unicast. While another
/// thread connects or disconnects the same client: ResultCode_InvalidOperation with an Error line.
TAVLEX_API ResultCode Tavlex_Client_Connect(TavlexClientHandle_t client, const sTavlexClientConnectParams* params);
/// Ends the connection; ResultCode_InvalidOperation when not connected, when called from one
/// of the client's own callbacks, or while another thread connects or disconnects the client.
TAVLEX_API ResultCode Tavlex_Client_Disconnect(TavlexClientHandle_t client);
/// Installs the frame function (null turns delivery off). It runs on a library thread and
/// receives a null context.
TAVLEX_API ResultCode Tavlex_Client_SetFrameReceivedCallback(TavlexClientHandle_t client,
                                                             TavlexFrameReceivedCallback callback);
/// As Tavlex_Client_SetFrameReceivedCallback, with a context handed to the function with every
/// frame (as the facade's SetFrameReceivedCallback does). It survives a connect that changes the
/// connection kind. Returns 0, or ResultCode_InvalidArgument for a handle that is not a live client.
TAVLEX_API ResultCode Tavlex_Client_SetFrameReceivedCallbackWithContext(TavlexClientHandle_t client,
                                                                        TavlexFrameReceivedCallback callback,
                                                                        void* context);
/// Asks the server for its descriptions. *descriptions is null before the work; on success it
/// holds a list that the caller releases with Tavlex_FreeDescriptions. ResultCode_Internal when
/// no answer came, or when the answer could not be held whole for want of memory.
TAVLEX_API ResultCode Tavlex_Client_GetDataDescriptionList(TavlexClientHandle_t client,
                                                           sDataDescriptions** descriptions);

/* ---- Raw datagrams and recorded payloads --------------------------------------------------- */

/// Installs the raw datagram function and its context (null turns the tap off). It is called on
/// a library thread for every datagram the client receives that passed the size and sender
/// checks, before decoding, with its bytes, channel, addresses and receive times; never under a
/// library lock. It survives a connect that changes the connection kind. A call already in
/// progress may still finish after this returns. Returns 0, or ResultCode_InvalidArgument for a
/// null handle.
TAVLEX_API ResultCode Tavlex_Client_SetRawDatagramCallback(TavlexClientHandle_t client,
                                                           TavlexRawDatagramCallback callback, void* context);

/// Decodes the payload of a TVX_FRAME (the bytes after the 4-byte packet header, for example
/// from a recording) as a server of protocolVersion[0..3] sends it, with the decoder the client
/// uses. *frame must be empty (zeroed, or released): on success it holds a frame that owns its
/// arrays, released with Tavlex_FreeFrame. Returns 0; ResultCode_Other when the bytes do not
/// decode (the decoder's reason is logged; *frame stays empty); ResultCode_Internal when memory
/// runs out; ResultCode_InvalidArgument for a null pointer, a negative count or a protocol
/// major version of 0 (not established).
TAVLEX_API ResultCode Tavlex_DecodeFrame(const uint8_t* payload, int byteCount, const uint8_t protocolVersion[4],
                                         sFrameOfMocapData* frame);

/// Decodes the payload of a TVX_DESCRIPTIONS as a server of protocolVersion[0..3] sends it.
/// *descriptions is null before the work; on success it holds a new list released with
/// Tavlex_FreeDescriptions (a cut or malformed payload gives the entries before the fault, and
/// an Error line; a text longer than its field is cut to it, with a Warning naming the entry).
/// Returns 0; ResultCode_Internal when memory runs out (no list then: a list cut short would
/// pass for a server with fewer descriptions); ResultCode_InvalidArgument as Tavlex_DecodeFrame.
TAVLEX_API ResultCode Tavlex_DecodeDataDescriptions(const uint8_t* payload, int byteCount,
                                                    const uint8_t protocolVersion[4],
                                                    sDataDescriptions** descriptions);

/* ---- Client family: connection health ----------------------------------------------------- */

/// Installs the connection state function and its context (null turns it off). It is told
/// Connected, Streaming, Silent, Resumed, ServerChanged and Disconnected, each with a reason, on
/// a library thread, never while a library lock is held; it stays in place across a Connect that
/// switches between multicast and unicast.
/// @return ResultCode_OK; ResultCode_InvalidArgument for a null handle.
TAVLEX_API ResultCode Tavlex_Client_SetConnectionStateCallback(TavlexClientHandle_t client,
                                                               TavlexConnectionStateCallback callback, void* context);

/// Sets how long without a frame counts as a silence (Silent state); 1000 ms unless set. Takes
/// effect at once, also while connected, and stays across Connects.
/// @return ResultCode_OK; ResultCode_InvalidArgument for a null handle or milliseconds outside
/// 10 to 3600000.
TAVLEX_API ResultCode Tavlex_Client_SetSilenceTime(TavlexClientHandle_t client, int milliseconds);

/// Fills *statistics with the health figures of the current connection (or of the last one).
/// May be called from any thread, the frame function's included, while frames flow. The record
/// is zeroed before the work.
/// @return ResultCode_OK; ResultCode_InvalidArgument for a null handle or record.
TAVLEX_API ResultCode Tavlex_Client_GetStatistics(TavlexClientHandle_t client, sTavlexClientStatistics* statistics);

/// Reads one figure of the current connection (or of the last one) by its key, into *value;
/// any thread, the frame function's included, while frames flow. *value is set to 0 before the
/// work. Counts are exact (below 2^53). New figures come as new keys, so that the statistics
/// grow without changing sTavlexClientStatistics or this function.
/// @return ResultCode_OK; ResultCode_InvalidArgument for a null handle or value, or a key this
/// library does not know (*value stays 0).
TAVLEX_API ResultCode Tavlex_Client_GetStatistic(TavlexClientHandle_t client, TavlexStatistic key, double* value);

/// Copies the reason of the client's last failure (a Connect, a command, a description or frame
/// request), in words a user can act on, into buffer, NUL-terminated; empty when nothing failed
/// since the last Connect began. A Connect that succeeded without a data channel leaves its
/// reason here too. buffer[0] is set to NUL before the work; TAVLEX_MAX_ERROR_TEXT bytes always
/// hold the whole text.
/// @return ResultCode_OK; ResultCode_InvalidArgument for a null handle or buffer, a size below 1,
/// or a text that had to be cut to fit (the cut text is still terminated).
TAVLEX_API ResultCode Tavlex_Client_GetLastErrorText(TavlexClientHandle_t client, char* buffer, int size);

/* ---- Discovery --------------------------------------------------------------------------------- */

/// Broadcasts discovery requests on every local interface, waits waitMilliseconds, then
/// copies up to *count servers into servers and stores the total found in *count.
TAVLEX_API ResultCode Tavlex_BroadcastServerDiscovery(sTavlexDiscoveredServer* servers, int* count,
                                                      unsigned int waitMilliseconds);
/// Starts a background discovery that calls callback (on the discovery thread) for each server
/// found, once per interface. Free it with Tavlex_FreeAsyncServerDiscovery. *discovery is null
/// unless it started: ResultCode_Network (Error line) when no IPv4 interface could be used,
/// ResultCode_Internal when no thread (or memory) could be had; nothing is left behind then.
TAVLEX_API ResultCode Tavlex_CreateAsyncServerDiscovery(TavlexDiscovery_t* discovery,
                                                        TavlexServerDiscoveredCallback callback, void* context);
/// Ends a background discovery; no callback runs after it returns. Called from the discovery's
/// own callback it cannot wait for that callback to end: it returns ResultCode_InvalidOperation
/// with an Error line, and the handle stays valid, to be freed from another thread.
TAVLEX_API ResultCode Tavlex_FreeAsyncServerDiscovery(TavlexDiscovery_t discovery);

TAVLEX_EXTERN_C_END

#endif /* TAVLEX_CAPI_H */
