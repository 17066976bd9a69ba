/**
 * @file TavlexTypes.h
 * @brief Records, constants and callback types of the Tavlex client library.
 *
 * Every record here is binary interface: field order and widths are fixed and checked
 * by static assertions at the end of this header. The header compiles as C11 and C++17.
 */
#ifndef TAVLEX_TYPES_H
#define TAVLEX_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/// The one export macro: everything not marked with it stays inside the library.
#if defined(TAVLEX_BUILDING_LIBRARY)
#define TAVLEX_API __attribute__((visibility("default")))
#else
#define TAVLEX_API
#endif

#ifdef __cplusplus
/// Opens a block of declarations with C linkage when compiled as C++; empty in C.
#define TAVLEX_EXTERN_C_BEGIN extern "C" {
/// Closes a block opened by TAVLEX_EXTERN_C_BEGIN.
#define TAVLEX_EXTERN_C_END }
#else
#define TAVLEX_EXTERN_C_BEGIN
#define TAVLEX_EXTERN_C_END
#endif

/* ---- Default ports ------------------------------------------------------------------- */
/// The server's command port when none is given (a port of 0 in sTavlexClientConnectParams).
#define TAVLEX_DEFAULT_COMMAND_PORT 1510
/// The data port of the multicast stream when none is given.
#define TAVLEX_DEFAULT_DATA_PORT 1511

/* ---- Capacities ---------------------------------------------------------------------- */
/// Most marker sets a frame holds (sFrameOfMocapData::markerSets).
#define TAVLEX_MAX_MARKER_SETS 200
/// Most rigid bodies a frame holds (sFrameOfMocapData::rigidBodies).
#define TAVLEX_MAX_RIGID_BODIES 1000
/// Most skeletons a frame holds (sFrameOfMocapData::skeletons).
#define TAVLEX_MAX_SKELETONS 100
/// Most labeled markers a frame holds (sFrameOfMocapData::labeledMarkers).
#define TAVLEX_MAX_LABELED_MARKERS 1000
/// Most force plates a frame holds (sFrameOfMocapData::forcePlates).
#define TAVLEX_MAX_FORCE_PLATES 8
/// Capacity of sFrameOfMocapData::devices (the library fills at most 8).
#define TAVLEX_MAX_DEVICES 32
/// Most channels of one force plate or device, in a frame or a description.
#define TAVLEX_MAX_CHANNELS 32
/// Most values one channel carries in one frame (sChannelData::values).
#define TAVLEX_MAX_CHANNEL_FRAMES 30
/// Most entries of a description list (sDataDescriptions::descriptions).
#define TAVLEX_MAX_DESCRIPTIONS 200
/// Most rigid bodies of one skeleton description (sSkeletonDescription::rigidBodies).
#define TAVLEX_MAX_SKELETON_RIGID_BODIES 200
/// Bytes of a name field, NUL included. A longer name from the server is cut to the first 255
/// bytes (in a description with a Warning naming the entry), so two names that differ only
/// after that come back equal.
#define TAVLEX_MAX_NAME_LENGTH 256
/// Bytes of a short name or label field of a force plate or device description, NUL included;
/// a longer text is cut to 127 bytes, with a Warning naming the entry.
#define TAVLEX_SHORT_NAME_LENGTH 128
/// Most markers a rigid body of a server older than protocol 3.0 may list; a frame with more is refused.
#define TAVLEX_MAX_LEGACY_BODY_MARKERS 20

/// A socket descriptor that stands for no socket.
#define TAVLEX_INVALID_SOCKET (-1)

/* ---- Enumerations ---------------------------------------------------------------------- */

/// Result of every operation that can fail. The value 2 is never produced.
typedef enum ResultCode {
    ResultCode_OK = 0,               ///< Success.
    ResultCode_Internal = 1,         ///< The library or the server failed (for example no reply to a description request).
    ResultCode_Network = 3,          ///< No server answered, or a socket could not be made or used.
    ResultCode_Other = 4,            ///< Another failure, such as a command the server did not recognize.
    ResultCode_InvalidArgument = 5,  ///< An argument was refused; nothing was done.
    ResultCode_InvalidOperation = 6  ///< Not possible in the current state (for example not connected).
} ResultCode;

/// Level of a log line handed to the installed log function.
typedef enum Verbosity {
    Verbosity_Debug = 1,   ///< Detail for finding a fault.
    Verbosity_Info = 2,    ///< Normal events (connected, disconnected).
    Verbosity_Warning = 3, ///< Something was dropped or refused, and the library goes on.
    Verbosity_Error = 4    ///< An operation failed.
} Verbosity;

/// Connection kind: 1 asks for unicast; every other value means multicast.
typedef enum ConnectionType {
    ConnectionType_Multicast = 0, ///< Frames to a multicast group, shared by every client.
    ConnectionType_Unicast = 1    ///< Frames sent to this client alone, kept alive by keep-alives.
} ConnectionType;

/// Type code of one entry of a description list (sDataDescription::type).
typedef enum DescriptionType {
    DescriptionType_MarkerSet = 0,  ///< sDataDescription::data is an sMarkerSetDescription.
    DescriptionType_RigidBody = 1,  ///< sDataDescription::data is an sRigidBodyDescription.
    DescriptionType_Skeleton = 2,   ///< sDataDescription::data is an sSkeletonDescription.
    DescriptionType_ForcePlate = 3, ///< sDataDescription::data is an sForcePlateDescription.
    DescriptionType_Device = 4      ///< sDataDescription::data is an sDeviceDescription.
} DescriptionType;

/* ---- Server description ---------------------------------------------------------------- */

/// What is known of a server. Octet arrays are in network order.
typedef struct sServerDescription {
    bool hostPresent;             ///< A host has answered this client.
    char hostName[256];           ///< Reverse lookup of hostIP; empty until it succeeds.
    uint8_t hostIP[4];            ///< IPv4 address of the host.
    char hostApp[256];            ///< Name of the host application.
    uint8_t hostVersion[4];       ///< Host application version: major, minor, build, revision.
    uint8_t protocolVersion[4];   ///< Stream protocol version; major 0 = not yet known.
    uint64_t clockFrequency;      ///< Host clock ticks per second; 0 when unknown.
    bool hasConnectionInfo;       ///< dataPort, isMulticast, multicastGroup hold the host's values.
    uint16_t dataPort;            ///< The host's data port.
    bool isMulticast;             ///< The host streams by multicast.
    uint8_t multicastGroup[4];    ///< The host's multicast group.
} sServerDescription;

/* ---- Frame records ---------------------------------------------------------------------- */

/// One marker position: x, y, z, 12 bytes, the same bytes as on the wire.
typedef float sMarkerPosition[3];

/// One marker set in a frame.
typedef struct sMarkerSetData {
    char name[TAVLEX_MAX_NAME_LENGTH]; ///< Name of the marker set, NUL-terminated, cut to 255 bytes.
    int32_t markerCount;               ///< Number of entries in markers.
    sMarkerPosition* markers;          ///< Heap array of markerCount positions.
} sMarkerSetData;

/// One rigid body, in a frame or in a skeleton. Default construction zeroes id and flags.
typedef struct sRigidBodyData {
    int32_t id; ///< Rigid body identifier as sent.
    float x;    ///< Position, x.
    float y;    ///< Position, y.
    float z;    ///< Position, z.
    float qx;   ///< Orientation quaternion, x.
    float qy;   ///< Orientation quaternion, y.
    float qz;   ///< Orientation quaternion, z.
    float qw;   ///< Orientation quaternion, scalar part.
    float auxValue;       ///< Value the server sends after the pose, passed through.
    uint16_t flags;       ///< Rigid body flags word, passed through (protocol 2.6 and later; 0 before).
#ifdef __cplusplus
    /// Zeroes id and flags; the other fields are left unset.
    sRigidBodyData() : id(0), flags(0) {}
#endif
} sRigidBodyData;

/// One skeleton in a frame.
typedef struct sSkeletonData {
    int32_t id;                  ///< Skeleton identifier as sent.
    int32_t rigidBodyCount;      ///< Number of entries in rigidBodies.
    sRigidBodyData* rigidBodies; ///< Heap array of rigidBodyCount rigid bodies, addressed by position, not id.
} sSkeletonData;

/// One labeled marker in a frame.
typedef struct sLabeledMarkerData {
    int32_t id;      ///< Marker identifier as sent (Tavlex_DecodeID splits a packed one).
    float x;         ///< Position, x.
    float y;         ///< Position, y.
    float z;         ///< Position, z.
    float auxValue;  ///< Value the server sends after the position, passed through.
    uint16_t flags;  ///< Marker flags word, passed through (protocol 2.6 and later; 0 before).
    float auxValue2; ///< Second value passed through (protocol 3.0 and later; 0 before).
} sLabeledMarkerData;

/// One channel of a force plate or device in a frame.
typedef struct sChannelData {
    int32_t frameCount;                      ///< Valid entries in values.
    float values[TAVLEX_MAX_CHANNEL_FRAMES]; ///< Passed through bit for bit.
} sChannelData;

/// One force plate in a frame.
typedef struct sForcePlateData {
    int32_t id;                                 ///< Plate identifier as sent.
    int32_t channelCount;                       ///< Valid entries in channels.
    sChannelData channels[TAVLEX_MAX_CHANNELS]; ///< Channels, in the server's order.
    uint8_t reserved[4];                        ///< Never read or written by the library.
} sForcePlateData;

/// One other device with channels in a frame; same layout as a force plate.
typedef struct sDeviceData {
    int32_t id;                                 ///< Device identifier as sent.
    int32_t channelCount;                       ///< Valid entries in channels.
    sChannelData channels[TAVLEX_MAX_CHANNELS]; ///< Channels, in the server's order.
    uint8_t reserved[4];                        ///< Never read or written by the library.
} sDeviceData;

/// One frame of tracking data. Entries at and beyond each count are unspecified.
typedef struct sFrameOfMocapData {
    int32_t frameNumber;                                  ///< Frame number as sent by the server.
    int32_t markerSetCount;                               ///< Valid entries in markerSets.
    sMarkerSetData markerSets[TAVLEX_MAX_MARKER_SETS];    ///< Marker sets, in the server's order.
    int32_t otherMarkerCount;                             ///< Number of entries in otherMarkers.
    sMarkerPosition* otherMarkers;                        ///< Heap array of the otherMarkerCount positions that follow the marker sets.
    int32_t rigidBodyCount;                               ///< Valid entries in rigidBodies.
    sRigidBodyData rigidBodies[TAVLEX_MAX_RIGID_BODIES];  ///< Rigid bodies, in the server's order.
    int32_t skeletonCount;                                ///< Valid entries in skeletons.
    sSkeletonData skeletons[TAVLEX_MAX_SKELETONS];        ///< Skeletons (protocol 2.1 and later).
    int32_t labeledMarkerCount;                           ///< Valid entries in labeledMarkers.
    sLabeledMarkerData labeledMarkers[TAVLEX_MAX_LABELED_MARKERS]; ///< Labeled markers (protocol 2.3 and later).
    int32_t forcePlateCount;                              ///< Valid entries in forcePlates.
    sForcePlateData forcePlates[TAVLEX_MAX_FORCE_PLATES]; ///< Force plates (protocol 2.9 and later).
    int32_t deviceCount;                                  ///< Valid entries in devices; at most 8 are filled by the library.
    sDeviceData devices[TAVLEX_MAX_DEVICES];              ///< Other devices (protocol 3.0 and later).
    uint32_t timecode;          ///< Packed hh:mm:ss:ff, see Tavlex_DecodeTimecode.
    uint32_t timecodeSubframe;  ///< Timecode subframe as sent.
    double timestamp;           ///< Frame timestamp in seconds as sent (widened from 32 bits before protocol 2.7).
    uint64_t hostTimestamps[3]; ///< Host clock ticks, in the server's order (protocol 3.0+; 0 before).
    uint16_t flags;             ///< Frame flags word, passed through; the library tests no bit of it.
} sFrameOfMocapData;

/* ---- Description records ---------------------------------------------------------------- */

/// Description of a marker set.
typedef struct sMarkerSetDescription {
    char name[TAVLEX_MAX_NAME_LENGTH]; ///< Name of the marker set, NUL-terminated, cut to 255 bytes.
    int32_t markerCount;               ///< Number of entries in markerNames.
    char** markerNames;                ///< markerCount pointers to names of TAVLEX_MAX_NAME_LENGTH bytes (cut to 255).
} sMarkerSetDescription;

/// Description of a rigid body, standalone or inside a skeleton description.
typedef struct sRigidBodyDescription {
    char name[TAVLEX_MAX_NAME_LENGTH]; ///< Rigid body name, cut to 255 bytes (empty for protocol 1.x servers).
    int32_t id;                        ///< Rigid body identifier.
    int32_t parentId;                  ///< Identifier of the parent rigid body.
    float offsetX;                     ///< Offset of the body relative to its parent, x.
    float offsetY;                     ///< Offset of the body relative to its parent, y.
    float offsetZ;                     ///< Offset of the body relative to its parent, z.
    int32_t markerCount;            ///< Markers of the body (protocol 3.0 and later; 0 otherwise).
    sMarkerPosition* markerOffsets; ///< Heap array of markerCount marker positions; null when markerCount is not positive.
    int32_t* markerLabels;          ///< Heap array of markerCount integers passed through; null when markerCount is not positive.
} sRigidBodyDescription;

/// Description of a skeleton with its rigid bodies inline.
typedef struct sSkeletonDescription {
    char name[TAVLEX_MAX_NAME_LENGTH]; ///< Name of the skeleton, NUL-terminated, cut to 255 bytes.
    int32_t id;                        ///< Skeleton identifier.
    int32_t rigidBodyCount;            ///< Valid entries in rigidBodies.
    sRigidBodyDescription rigidBodies[TAVLEX_MAX_SKELETON_RIGID_BODIES]; ///< The skeleton's rigid body descriptions, inline, in wire order.
} sSkeletonDescription;

/// Description of a force plate. Numeric arrays are passed through bit for bit.
typedef struct sForcePlateDescription {
    int32_t id;                           ///< Plate identifier.
    char label[TAVLEX_SHORT_NAME_LENGTH]; ///< The plate's identifying text, cut to 127 bytes.
    float geometry[5];                    ///< Five values passed through.
    float matrix[12][12];                 ///< 144 values passed through, in wire order.
    float corners[4][3];                  ///< Twelve values passed through, in wire order.
    int32_t plateCode;                    ///< Code passed through.
    int32_t channelCode;                  ///< Code passed through.
    int32_t channelCount;                 ///< Valid entries in channelNames.
    char channelNames[TAVLEX_MAX_CHANNELS][TAVLEX_MAX_NAME_LENGTH]; ///< Channel names, NUL-terminated, cut to 255 bytes.
} sForcePlateDescription;

/// Description of another device with channels.
typedef struct sDeviceDescription {
    int32_t id;                           ///< Device identifier.
    char name[TAVLEX_SHORT_NAME_LENGTH];  ///< Name of the device, NUL-terminated, cut to 127 bytes.
    char label[TAVLEX_SHORT_NAME_LENGTH]; ///< The device's second identifying text, cut to 127 bytes.
    int32_t deviceCode;                   ///< Code passed through.
    int32_t channelCode;                  ///< Code passed through.
    int32_t channelCount;                 ///< Valid entries in channelNames.
    char channelNames[TAVLEX_MAX_CHANNELS][TAVLEX_MAX_NAME_LENGTH]; ///< Channel names, NUL-terminated, cut to 255 bytes.
} sDeviceDescription;

/// One entry of a description list.
typedef struct sDataDescription {
    int32_t type; ///< A DescriptionType value.
    void* data;   ///< The record that type names, or null where the entry carries no data.
} sDataDescription;

/// A description list: one heap block owning everything reachable from it.
/// Release it with Tavlex_FreeDescriptions.
typedef struct sDataDescriptions {
    int32_t count;                                        ///< Valid entries in descriptions.
    sDataDescription descriptions[TAVLEX_MAX_DESCRIPTIONS]; ///< The entries, in the server's order.
} sDataDescriptions;

/* ---- Discovery and connection ----------------------------------------------------------- */

/// One server found through one local interface address. Holds no pointers.
typedef struct sTavlexDiscoveredServer {
    char interfaceAddress[16];          ///< Local address the server answered through, dotted quad.
    char hostAddress[16];               ///< The server's address, dotted quad.
    uint16_t commandPort;               ///< The server's command port, host byte order.
    sServerDescription hostDescription; ///< What the server said of itself.
} sTavlexDiscoveredServer;

/// What to connect to and how. Texts are borrowed for the duration of the connect call.
typedef struct sTavlexClientConnectParams {
    ConnectionType connectionType;     ///< 1 = unicast, anything else = multicast.
    uint16_t commandPort;              ///< 0 = 1510.
    uint16_t dataPort;                 ///< 0 = 1511.
    const char* hostAddress;           ///< The server's IPv4 address, dotted quad; required.
    const char* interfaceAddress;      ///< Local IPv4 address; null or empty = chosen.
    const char* multicastGroupAddress; ///< Null or empty = "239.255.42.99".
#ifdef __cplusplus
    /// Multicast, default ports, no addresses.
    sTavlexClientConnectParams()
        : connectionType(ConnectionType_Multicast), commandPort(0), dataPort(0), hostAddress(nullptr),
          interfaceAddress(nullptr), multicastGroupAddress(nullptr)
    {
    }
#endif
} sTavlexClientConnectParams;

/* ---- Callbacks ---------------------------------------------------------------------------- */

/// Log function: receives every library message with its level. May be called from any
/// library thread at once; the text is valid only during the call.
typedef void (*TavlexLogCallback)(Verbosity level, const char* message);

/// Frame function: called on a library thread for each frame. The frame is valid only during
/// the call; copy it with Tavlex_CopyFrame to keep it.
typedef void (*TavlexFrameReceivedCallback)(sFrameOfMocapData* frame, void* context);

/// Discovery function: called on the discovery thread for each server found, once per
/// local interface. The record is valid only during the call.
typedef void (*TavlexServerDiscoveredCallback)(const sTavlexDiscoveredServer* server, void* context);

/* ---- Raw datagram tap ----------------------------------------------------------------------- */

/// The socket of a client that a datagram arrived on.
typedef enum TavlexChannel {
    /// The command socket: host information, command replies, descriptions, echo replies, and
    /// the frames of a unicast connection.
    TavlexChannel_Command = 0,
    /// The multicast data socket: the frames of a multicast connection.
    TavlexChannel_Data = 1
} TavlexChannel;

/// One datagram as a client received it, before anything of it was decoded. Handed to the raw
/// datagram function; valid only during that call.
typedef struct sTavlexRawDatagram {
    /// The datagram's bytes, packet header included, exactly as received. Owned by the library.
    const uint8_t* bytes;
    /// Number of bytes at `bytes`.
    uint32_t byteCount;
    /// The socket it arrived on.
    TavlexChannel channel;
    /// The sender's IPv4 address, octets in network order.
    uint8_t senderAddress[4];
    /// The sender's UDP port, host byte order.
    uint16_t senderPort;
    /// The address it was sent to, octets in network order: the multicast group on the data
    /// channel, the command socket's own address on the command channel.
    uint8_t localAddress[4];
    /// The port it was sent to, host byte order: the data port, or the command socket's port.
    uint16_t localPort;
    /// Receive time in nanoseconds on the monotonic clock (CLOCK_MONOTONIC, the clock of
    /// frame ages): for intervals between datagrams.
    uint64_t monotonicNanoseconds;
    /// Receive time in nanoseconds since 1970 on the real-time clock (CLOCK_REALTIME): to say
    /// when it arrived.
    uint64_t realtimeNanoseconds;
} sTavlexRawDatagram;

/// Raw datagram function: called on the library thread that received the datagram (the
/// command listener, or the data reader), for every datagram that passed the size and sender
/// checks, before it is decoded. Never called under a library lock. The record and its bytes
/// are valid only during the call. Keep it short: no datagram is read while it runs.
typedef void (*TavlexRawDatagramCallback)(const sTavlexRawDatagram* datagram, void* context);

/* ---- Opaque handles ------------------------------------------------------------------------ */
/// A client made by Tavlex_Client_Create and ended by Tavlex_Client_Destroy.
typedef struct TavlexClientHandle_s* TavlexClientHandle_t;
/// A background discovery made by Tavlex_CreateAsyncServerDiscovery and ended by Tavlex_FreeAsyncServerDiscovery.
typedef struct TavlexDiscovery_s* TavlexDiscovery_t;

/* ---- Layout checks ------------------------------------------------------------------------- */
#ifdef __cplusplus
/// Compile-time check of a record's layout, in C and in C++.
#define TAVLEX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAVLEX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TAVLEX_STATIC_ASSERT(sizeof(ResultCode) == 4 && sizeof(Verbosity) == 4 && sizeof(ConnectionType) == 4,
                     "enumerations are int-sized");
TAVLEX_STATIC_ASSERT(sizeof(bool) == 1, "bool is one byte");

TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, hostName) == 1, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, hostIP) == 257, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, hostApp) == 261, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, hostVersion) == 517, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, protocolVersion) == 521, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, clockFrequency) == 528, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, hasConnectionInfo) == 536, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, dataPort) == 538, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, isMulticast) == 540, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sServerDescription, multicastGroup) == 541, "sServerDescription layout");
TAVLEX_STATIC_ASSERT(sizeof(sServerDescription) == 552, "sServerDescription size");

TAVLEX_STATIC_ASSERT(sizeof(sMarkerPosition) == 12, "marker position size");
TAVLEX_STATIC_ASSERT(offsetof(sMarkerSetData, markerCount) == 256 && offsetof(sMarkerSetData, markers) == 264,
                     "sMarkerSetData layout");
TAVLEX_STATIC_ASSERT(sizeof(sMarkerSetData) == 272, "sMarkerSetData size");
TAVLEX_STATIC_ASSERT(offsetof(sRigidBodyData, x) == 4 && offsetof(sRigidBodyData, qx) == 16 &&
                         offsetof(sRigidBodyData, qw) == 28 && offsetof(sRigidBodyData, auxValue) == 32 &&
                         offsetof(sRigidBodyData, flags) == 36,
                     "sRigidBodyData layout");
TAVLEX_STATIC_ASSERT(sizeof(sRigidBodyData) == 40, "sRigidBodyData size");
TAVLEX_STATIC_ASSERT(offsetof(sSkeletonData, rigidBodyCount) == 4 && offsetof(sSkeletonData, rigidBodies) == 8,
                     "sSkeletonData layout");
TAVLEX_STATIC_ASSERT(sizeof(sSkeletonData) == 16, "sSkeletonData size");
TAVLEX_STATIC_ASSERT(offsetof(sLabeledMarkerData, auxValue) == 16 && offsetof(sLabeledMarkerData, flags) == 20 &&
                         offsetof(sLabeledMarkerData, auxValue2) == 24,
                     "sLabeledMarkerData layout");
TAVLEX_STATIC_ASSERT(sizeof(sLabeledMarkerData) == 28, "sLabeledMarkerData size");
TAVLEX_STATIC_ASSERT(sizeof(sChannelData) == 124, "sChannelData size");
TAVLEX_STATIC_ASSERT(offsetof(sForcePlateData, channels) == 8 && offsetof(sForcePlateData, reserved) == 3976,
                     "sForcePlateData layout");
TAVLEX_STATIC_ASSERT(sizeof(sForcePlateData) == 3980 && sizeof(sDeviceData) == 3980, "plate and device size");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, markerSets) == 8, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, otherMarkerCount) == 54408, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, otherMarkers) == 54416, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, rigidBodyCount) == 54424, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, rigidBodies) == 54428, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, skeletonCount) == 94428, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, skeletons) == 94432, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, labeledMarkerCount) == 96032, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, labeledMarkers) == 96036, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, forcePlateCount) == 124036, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, forcePlates) == 124040, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, deviceCount) == 155880, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, devices) == 155884, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, timecode) == 283244, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, timecodeSubframe) == 283248, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, timestamp) == 283256, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, hostTimestamps) == 283264, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(offsetof(sFrameOfMocapData, flags) == 283288, "sFrameOfMocapData layout");
TAVLEX_STATIC_ASSERT(sizeof(sFrameOfMocapData) == 283296, "sFrameOfMocapData size");

TAVLEX_STATIC_ASSERT(offsetof(sMarkerSetDescription, markerNames) == 264 && sizeof(sMarkerSetDescription) == 272,
                     "sMarkerSetDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sRigidBodyDescription, id) == 256 && offsetof(sRigidBodyDescription, offsetX) == 264 &&
                         offsetof(sRigidBodyDescription, markerCount) == 276 &&
                         offsetof(sRigidBodyDescription, markerOffsets) == 280 &&
                         offsetof(sRigidBodyDescription, markerLabels) == 288,
                     "sRigidBodyDescription layout");
TAVLEX_STATIC_ASSERT(sizeof(sRigidBodyDescription) == 296, "sRigidBodyDescription size");
TAVLEX_STATIC_ASSERT(offsetof(sSkeletonDescription, rigidBodies) == 264 && sizeof(sSkeletonDescription) == 59464,
                     "sSkeletonDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sForcePlateDescription, label) == 4 && offsetof(sForcePlateDescription, geometry) == 132 &&
                         offsetof(sForcePlateDescription, matrix) == 152 &&
                         offsetof(sForcePlateDescription, corners) == 728 &&
                         offsetof(sForcePlateDescription, plateCode) == 776 &&
                         offsetof(sForcePlateDescription, channelCount) == 784 &&
                         offsetof(sForcePlateDescription, channelNames) == 788,
                     "sForcePlateDescription layout");
TAVLEX_STATIC_ASSERT(sizeof(sForcePlateDescription) == 8980, "sForcePlateDescription size");
TAVLEX_STATIC_ASSERT(offsetof(sDeviceDescription, name) == 4 && offsetof(sDeviceDescription, label) == 132 &&
                         offsetof(sDeviceDescription, deviceCode) == 260 &&
                         offsetof(sDeviceDescription, channelCount) == 268 &&
                         offsetof(sDeviceDescription, channelNames) == 272,
                     "sDeviceDescription layout");
TAVLEX_STATIC_ASSERT(sizeof(sDeviceDescription) == 8464, "sDeviceDescription size");
TAVLEX_STATIC_ASSERT(offsetof(sDataDescription, data) == 8 && sizeof(sDataDescription) == 16,
                     "sDataDescription layout");
TAVLEX_STATIC_ASSERT(offsetof(sDataDescriptions, descriptions) == 8 && sizeof(sDataDescriptions) == 3208,
                     "sDataDescriptions layout");

TAVLEX_STATIC_ASSERT(offsetof(sTavlexDiscoveredServer, hostAddress) == 16 &&
                         offsetof(sTavlexDiscoveredServer, commandPort) == 32 &&
                         offsetof(sTavlexDiscoveredServer, hostDescription) == 40,
                     "sTavlexDiscoveredServer layout");
TAVLEX_STATIC_ASSERT(sizeof(sTavlexDiscoveredServer) == 592, "sTavlexDiscoveredServer size");
TAVLEX_STATIC_ASSERT(offsetof(sTavlexClientConnectParams, commandPort) == 4 &&
                         offsetof(sTavlexClientConnectParams, dataPort) == 6 &&
                         offsetof(sTavlexClientConnectParams, hostAddress) == 8 &&
                         offsetof(sTavlexClientConnectParams, interfaceAddress) == 16 &&
                         offsetof(sTavlexClientConnectParams, multicastGroupAddress) == 24,
                     "sTavlexClientConnectParams layout");
TAVLEX_STATIC_ASSERT(sizeof(sTavlexClientConnectParams) == 32, "sTavlexClientConnectParams size");

TAVLEX_STATIC_ASSERT(sizeof(TavlexChannel) == 4, "TavlexChannel is int-sized");
TAVLEX_STATIC_ASSERT(offsetof(sTavlexRawDatagram, byteCount) == 8 && offsetof(sTavlexRawDatagram, channel) == 12 &&
                         offsetof(sTavlexRawDatagram, senderAddress) == 16 &&
                         offsetof(sTavlexRawDatagram, senderPort) == 20 &&
                         offsetof(sTavlexRawDatagram, localAddress) == 22 &&
                         offsetof(sTavlexRawDatagram, localPort) == 26 &&
                         offsetof(sTavlexRawDatagram, monotonicNanoseconds) == 32 &&
                         offsetof(sTavlexRawDatagram, realtimeNanoseconds) == 40,
                     "sTavlexRawDatagram layout");
TAVLEX_STATIC_ASSERT(sizeof(sTavlexRawDatagram) == 48, "sTavlexRawDatagram size");

/* ---- Connection health ------------------------------------------------------------------- */

/// Longest text, NUL included, that the last-error text of a client holds.
#define TAVLEX_MAX_ERROR_TEXT 512

/// What a connection is doing, as told to the connection state function. Values only grow.
typedef enum ConnectionState {
    ConnectionState_Connected = 0,     ///< Connect succeeded; the reason says where frames come from, or why they cannot
    ConnectionState_Streaming = 1,     ///< the first frame of the connection was delivered
    ConnectionState_Silent = 2,        ///< no frame for longer than the silence time (1 s unless set)
    ConnectionState_Resumed = 3,       ///< frames are delivered again after a silence or a server restart
    ConnectionState_ServerChanged = 4, ///< the server's application or protocol version or clock frequency changed
    ConnectionState_Disconnected = 5   ///< the connection ended: Disconnect, a Connect that switched kind, or destruction
} ConnectionState;

/// Connection state function: called on a library thread, one call at a time per client, in the
/// order the changes happened. `reason` is a short text for people, valid only during the call.
/// It must not disconnect or destroy its own client.
typedef void (*TavlexConnectionStateCallback)(ConnectionState state, const char* reason, void* context);

/// Health figures of one client's connection, filled by Tavlex_Client_GetStatistics. Counters
/// start at 0 at each Connect and only grow while it lasts; figures without a sample are 0.
typedef struct sTavlexClientStatistics {
    uint64_t commandDatagrams;    ///< datagrams received on the command socket (unicast: the stream too)
    uint64_t dataDatagrams;       ///< datagrams received on the multicast data socket
    uint64_t framesDelivered;     ///< streamed frames decoded and handed to the frame function
    uint64_t refusedMalformed;    ///< datagrams refused: shorter than their header, or than the payload it announces
    uint64_t refusedUndecodable;  ///< frames refused: their payload does not decode under the server's version
    uint64_t refusedWrongSender;  ///< non-frame datagrams refused: not from the connected server
    uint64_t refusedOtherSource;  ///< frames refused: from another address than the connected server
    uint64_t refusedStaleReply;   ///< command replies that no waiting request asked for
    uint64_t refusedAwaitingHost; ///< frames held back while the server's version is unknown or asked again
    uint64_t frameGaps;           ///< frames missing between the numbers of delivered frames
    uint64_t backwardSteps;       ///< delivered frames numbered below the frame before them
    uint64_t kernelDrops;         ///< datagrams the kernel dropped because the receive queue was full
    uint64_t echoReplies;         ///< echo replies taken into the host clock estimate
    uint64_t hostInfoRequests;    ///< times the host information was asked again (silence, restart, decode failures)
    double lastRoundTripSeconds;  ///< round trip of the latest echo reply
    double bestRoundTripSeconds;  ///< shortest round trip seen on this connection
    double frameAgeP50Seconds;    ///< median frame age on this machine's clock, over the last 1000 frames
    double frameAgeP99Seconds;    ///< 99th percentile of the same ages
    double framesPerSecond;       ///< frames delivered per second, over the last second
    double secondsSinceLastFrame; ///< since the last delivered frame, or since Connect when none was
    int32_t lastFrameNumber;      ///< number of the last delivered frame
    int32_t state;                ///< the ConnectionState last told, or -1 before the first Connect
    int32_t dataChannelOpen;      ///< 1 when frames have a channel (unicast, or the multicast socket joined)
    int32_t frameAgeSamples;      ///< frames behind the two age figures; 0 while the clock has no estimate
} sTavlexClientStatistics;

TAVLEX_STATIC_ASSERT(sizeof(ConnectionState) == 4, "ConnectionState is int-sized");
TAVLEX_STATIC_ASSERT(offsetof(sTavlexClientStatistics, dataDatagrams) == 8 &&
                         offsetof(sTavlexClientStatistics, framesDelivered) == 16 &&
                         offsetof(sTavlexClientStatistics, refusedMalformed) == 24 &&
                         offsetof(sTavlexClientStatistics, refusedAwaitingHost) == 64 &&
                         offsetof(sTavlexClientStatistics, frameGaps) == 72 &&
                         offsetof(sTavlexClientStatistics, kernelDrops) == 88 &&
                         offsetof(sTavlexClientStatistics, hostInfoRequests) == 104 &&
                         offsetof(sTavlexClientStatistics, lastRoundTripSeconds) == 112 &&
                         offsetof(sTavlexClientStatistics, frameAgeP50Seconds) == 128 &&
                         offsetof(sTavlexClientStatistics, framesPerSecond) == 144 &&
                         offsetof(sTavlexClientStatistics, secondsSinceLastFrame) == 152 &&
                         offsetof(sTavlexClientStatistics, lastFrameNumber) == 160 &&
                         offsetof(sTavlexClientStatistics, state) == 164 &&
                         offsetof(sTavlexClientStatistics, dataChannelOpen) == 168 &&
                         offsetof(sTavlexClientStatistics, frameAgeSamples) == 172,
                     "sTavlexClientStatistics layout");
TAVLEX_STATIC_ASSERT(sizeof(sTavlexClientStatistics) == 176, "sTavlexClientStatistics size");

/// Figures of a client's connection read one at a time with Tavlex_Client_GetStatistic, beyond
/// those of sTavlexClientStatistics. Like the record's, counts start at 0 at each Connect. Keys
/// only grow and never change meaning; a library older than a key refuses it.
typedef enum TavlexStatistic {
    TavlexStatistic_LargestGap = 0,         ///< most frames missing at one step of the numbering (late frames do not shrink it)
    TavlexStatistic_LateFrames = 1,         ///< delivered frames that came after a higher number and filled their gap
    TavlexStatistic_ServerRestarts = 2,     ///< times the numbering stepped back so far that it began anew (a restarted server)
    TavlexStatistic_RefusedTotal = 3,       ///< the sum of the record's six refused... figures: every datagram or frame refused
    TavlexStatistic_SuppressedLogLines = 4  ///< log lines about refusals and the server's messages left out by the log limit
} TavlexStatistic;

TAVLEX_STATIC_ASSERT(sizeof(TavlexStatistic) == 4, "TavlexStatistic is int-sized");

#endif /* TAVLEX_TYPES_H */
