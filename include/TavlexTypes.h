/*
 * TavlexTypes.h - records, constants and callback types of the Tavlex client library.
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

/* The one export macro: everything not marked with it stays inside the library. */
#if defined(TAVLEX_BUILDING_LIBRARY)
#define TAVLEX_API __attribute__((visibility("default")))
#else
#define TAVLEX_API
#endif

#ifdef __cplusplus
#define TAVLEX_EXTERN_C_BEGIN extern "C" {
#define TAVLEX_EXTERN_C_END }
#else
#define TAVLEX_EXTERN_C_BEGIN
#define TAVLEX_EXTERN_C_END
#endif

/* ---- Capacities ---------------------------------------------------------------------- */
#define TAVLEX_MAX_MARKER_SETS 200
#define TAVLEX_MAX_RIGID_BODIES 1000
#define TAVLEX_MAX_SKELETONS 100
#define TAVLEX_MAX_LABELED_MARKERS 1000
#define TAVLEX_MAX_FORCE_PLATES 8
#define TAVLEX_MAX_DEVICES 32
#define TAVLEX_MAX_CHANNELS 32
#define TAVLEX_MAX_CHANNEL_FRAMES 30
#define TAVLEX_MAX_DESCRIPTIONS 200
#define TAVLEX_MAX_SKELETON_RIGID_BODIES 200
#define TAVLEX_MAX_NAME_LENGTH 256
#define TAVLEX_SHORT_NAME_LENGTH 128
#define TAVLEX_MAX_LEGACY_BODY_MARKERS 20

/* A socket descriptor that stands for no socket. */
#define TAVLEX_INVALID_SOCKET (-1)

/* ---- Enumerations ---------------------------------------------------------------------- */

/* Result of every operation that can fail. The value 2 is never produced. */
typedef enum ResultCode {
    ResultCode_OK = 0,
    ResultCode_Internal = 1,
    ResultCode_Network = 3,
    ResultCode_Other = 4,
    ResultCode_InvalidArgument = 5,
    ResultCode_InvalidOperation = 6
} ResultCode;

/* Level of a log line handed to the installed log function. */
typedef enum Verbosity {
    Verbosity_Debug = 1,
    Verbosity_Info = 2,
    Verbosity_Warning = 3,
    Verbosity_Error = 4
} Verbosity;

/* Connection kind: 1 asks for unicast; every other value means multicast. */
typedef enum ConnectionType {
    ConnectionType_Multicast = 0,
    ConnectionType_Unicast = 1
} ConnectionType;

/* Type code of one entry of a description list. */
typedef enum DescriptionType {
    DescriptionType_MarkerSet = 0,
    DescriptionType_RigidBody = 1,
    DescriptionType_Skeleton = 2,
    DescriptionType_ForcePlate = 3,
    DescriptionType_Device = 4
} DescriptionType;

/* ---- Server description ---------------------------------------------------------------- */

/* What is known of a server. Octet arrays are in network order. */
typedef struct sServerDescription {
    bool hostPresent;             /* a host has answered this client */
    char hostName[256];           /* reverse lookup of hostIP; empty until it succeeds */
    uint8_t hostIP[4];            /* IPv4 address of the host */
    char hostApp[256];            /* name of the host application */
    uint8_t hostVersion[4];       /* host application version: major, minor, build, revision */
    uint8_t protocolVersion[4];   /* stream protocol version; major 0 = not yet known */
    uint64_t clockFrequency;      /* host clock ticks per second; 0 when unknown */
    bool hasConnectionInfo;       /* dataPort, isMulticast, multicastGroup hold the host's values */
    uint16_t dataPort;            /* the host's data port */
    bool isMulticast;             /* the host streams by multicast */
    uint8_t multicastGroup[4];    /* the host's multicast group */
} sServerDescription;

/* ---- Frame records ---------------------------------------------------------------------- */

/* One marker position: x, y, z, 12 bytes, the same bytes as on the wire. */
typedef float sMarkerPosition[3];

/* One marker set in a frame. `markers` is a heap array of `markerCount` positions. */
typedef struct sMarkerSetData {
    char name[TAVLEX_MAX_NAME_LENGTH];
    int32_t markerCount;
    sMarkerPosition* markers;
} sMarkerSetData;

/* One rigid body, in a frame or in a skeleton. Default construction zeroes id and flags. */
typedef struct sRigidBodyData {
    int32_t id;
    float x, y, z;
    float qx, qy, qz, qw; /* orientation quaternion; qw is the scalar part */
    float auxValue;       /* value the server sends after the pose, passed through */
    uint16_t flags;       /* passed through (protocol 2.6 and later) */
#ifdef __cplusplus
    sRigidBodyData() : id(0), flags(0) {}
#endif
} sRigidBodyData;

/* One skeleton in a frame. `rigidBodies` is a heap array of `rigidBodyCount` entries. */
typedef struct sSkeletonData {
    int32_t id;
    int32_t rigidBodyCount;
    sRigidBodyData* rigidBodies;
} sSkeletonData;

/* One labeled marker in a frame. */
typedef struct sLabeledMarkerData {
    int32_t id;
    float x, y, z;
    float auxValue;  /* passed through */
    uint16_t flags;  /* passed through (protocol 2.6 and later) */
    float auxValue2; /* passed through (protocol 3.0 and later) */
} sLabeledMarkerData;

/* One channel of a force plate or device in a frame. */
typedef struct sChannelData {
    int32_t frameCount;                      /* valid entries in values */
    float values[TAVLEX_MAX_CHANNEL_FRAMES]; /* passed through bit for bit */
} sChannelData;

/* One force plate in a frame. `reserved` is never read or written by the library. */
typedef struct sForcePlateData {
    int32_t id;
    int32_t channelCount;
    sChannelData channels[TAVLEX_MAX_CHANNELS];
    uint8_t reserved[4];
} sForcePlateData;

/* One other device with channels in a frame; same layout as a force plate. */
typedef struct sDeviceData {
    int32_t id;
    int32_t channelCount;
    sChannelData channels[TAVLEX_MAX_CHANNELS];
    uint8_t reserved[4];
} sDeviceData;

/* One frame of tracking data. Entries at and beyond each count are unspecified. */
typedef struct sFrameOfMocapData {
    int32_t frameNumber;
    int32_t markerSetCount;
    sMarkerSetData markerSets[TAVLEX_MAX_MARKER_SETS];
    int32_t otherMarkerCount;
    sMarkerPosition* otherMarkers; /* heap array of otherMarkerCount positions */
    int32_t rigidBodyCount;
    sRigidBodyData rigidBodies[TAVLEX_MAX_RIGID_BODIES];
    int32_t skeletonCount;
    sSkeletonData skeletons[TAVLEX_MAX_SKELETONS];
    int32_t labeledMarkerCount;
    sLabeledMarkerData labeledMarkers[TAVLEX_MAX_LABELED_MARKERS];
    int32_t forcePlateCount;
    sForcePlateData forcePlates[TAVLEX_MAX_FORCE_PLATES];
    int32_t deviceCount; /* at most 8 are filled by the library */
    sDeviceData devices[TAVLEX_MAX_DEVICES];
    uint32_t timecode;         /* packed hh:mm:ss:ff, see Tavlex_DecodeTimecode */
    uint32_t timecodeSubframe;
    double timestamp;          /* seconds as sent by the server */
    uint64_t hostTimestamps[3]; /* host clock ticks, in the server's order (protocol 3.0+) */
    uint16_t flags;            /* frame flags word, passed through */
} sFrameOfMocapData;

/* ---- Description records ---------------------------------------------------------------- */

/* Description of a marker set. `markerNames` holds markerCount pointers to 256-byte names. */
typedef struct sMarkerSetDescription {
    char name[TAVLEX_MAX_NAME_LENGTH];
    int32_t markerCount;
    char** markerNames;
} sMarkerSetDescription;

/* Description of a rigid body, standalone or inside a skeleton description. */
typedef struct sRigidBodyDescription {
    char name[TAVLEX_MAX_NAME_LENGTH];
    int32_t id;
    int32_t parentId;
    float offsetX, offsetY, offsetZ;
    int32_t markerCount;            /* protocol 3.0 and later; 0 otherwise */
    sMarkerPosition* markerOffsets; /* null when markerCount is not positive */
    int32_t* markerLabels;          /* null when markerCount is not positive */
} sRigidBodyDescription;

/* Description of a skeleton with its rigid bodies inline. */
typedef struct sSkeletonDescription {
    char name[TAVLEX_MAX_NAME_LENGTH];
    int32_t id;
    int32_t rigidBodyCount;
    sRigidBodyDescription rigidBodies[TAVLEX_MAX_SKELETON_RIGID_BODIES];
} sSkeletonDescription;

/* Description of a force plate. Numeric arrays are passed through bit for bit. */
typedef struct sForcePlateDescription {
    int32_t id;
    char label[TAVLEX_SHORT_NAME_LENGTH];
    float geometry[5];
    float matrix[12][12];
    float corners[4][3];
    int32_t plateCode;
    int32_t channelCode;
    int32_t channelCount;
    char channelNames[TAVLEX_MAX_CHANNELS][TAVLEX_MAX_NAME_LENGTH];
} sForcePlateDescription;

/* Description of another device with channels. */
typedef struct sDeviceDescription {
    int32_t id;
    char name[TAVLEX_SHORT_NAME_LENGTH];
    char label[TAVLEX_SHORT_NAME_LENGTH];
    int32_t deviceCode;
    int32_t channelCode;
    int32_t channelCount;
    char channelNames[TAVLEX_MAX_CHANNELS][TAVLEX_MAX_NAME_LENGTH];
} sDeviceDescription;

/* One entry of a description list: `data` points to the record that `type` names, or is
 * null where the entry carries no data. */
typedef struct sDataDescription {
    int32_t type;
    void* data;
} sDataDescription;

/* A description list: one heap block owning everything reachable from it.
 * Release it with Tavlex_FreeDescriptions. */
typedef struct sDataDescriptions {
    int32_t count;
    sDataDescription descriptions[TAVLEX_MAX_DESCRIPTIONS];
} sDataDescriptions;

/* ---- Discovery and connection ----------------------------------------------------------- */

/* One server found through one local interface address. Holds no pointers. */
typedef struct sTavlexDiscoveredServer {
    char interfaceAddress[16]; /* local address the server answered through, dotted quad */
    char hostAddress[16];      /* the server's address, dotted quad */
    uint16_t commandPort;      /* the server's command port, host byte order */
    sServerDescription hostDescription;
} sTavlexDiscoveredServer;

/* What to connect to and how. Texts are borrowed for the duration of the connect call. */
typedef struct sTavlexClientConnectParams {
    ConnectionType connectionType;     /* 1 = unicast, anything else = multicast */
    uint16_t commandPort;              /* 0 = 1510 */
    uint16_t dataPort;                 /* 0 = 1511 */
    const char* hostAddress;           /* the server's IPv4 address, dotted quad; required */
    const char* interfaceAddress;      /* local IPv4 address; null or empty = chosen */
    const char* multicastGroupAddress; /* null or empty = "239.255.42.99" */
#ifdef __cplusplus
    sTavlexClientConnectParams()
        : connectionType(ConnectionType_Multicast), commandPort(0), dataPort(0), hostAddress(nullptr),
          interfaceAddress(nullptr), multicastGroupAddress(nullptr)
    {
    }
#endif
} sTavlexClientConnectParams;

/* ---- Callbacks ---------------------------------------------------------------------------- */

/* Log function: receives every library message with its level. May be called from any
 * library thread at once; the text is valid only during the call. */
typedef void (*TavlexLogCallback)(Verbosity level, const char* message);

/* Frame function: called on a library thread for each frame. The frame is valid only during
 * the call; copy it with Tavlex_CopyFrame to keep it. */
typedef void (*TavlexFrameReceivedCallback)(sFrameOfMocapData* frame, void* context);

/* Discovery function: called on the discovery thread for each server found, once per
 * local interface. The record is valid only during the call. */
typedef void (*TavlexServerDiscoveredCallback)(const sTavlexDiscoveredServer* server, void* context);

/* ---- Opaque handles ------------------------------------------------------------------------ */
typedef struct TavlexClientHandle_s* TavlexClientHandle_t;
typedef struct TavlexDiscovery_s* TavlexDiscovery_t;

/* ---- Layout checks ------------------------------------------------------------------------- */
#ifdef __cplusplus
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

#endif /* TAVLEX_TYPES_H */
