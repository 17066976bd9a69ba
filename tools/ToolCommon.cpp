// ToolCommon.cpp - log display, signals, connecting, and the forms of frames and descriptions.
#include "ToolCommon.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "TavlexCAPI.h"

namespace tavlextool {

namespace {

// Gives the tool's subcommands their shared groundwork: library log lines go to stderr, stop
// signals become something to wait for, and library structs become JSON, text or CSV. InstallLog
// sets the verbosity and registers OnLog, which runs on library threads and both prints lines and
// notes causes of failure in gTrace. Connect resets that trace, runs the library's connect, then
// turns what was noted into one line of explanation. The converters keep no state; they take
// counts from the structs and bound them before reading arrays. BlockStopSignals has to run before
// WaitForStopSignal can be relied on.
std::atomic<int> gVerbose{0};

// What the library said during the last connect, to tell the user why it failed.
struct ConnectTrace {
    // Guards every other field here: OnLog writes them from library threads while Connect resets
    // and reads them.
    std::mutex mutex;
    // These two flags stay set until the next Connect clears them, so a later, vaguer log line
    // cannot hide a specific cause.
    bool noAnswer = false;
    bool wrongHash = false;
    // The latest Error line that matched none of the known causes. Connect falls back on it when
    // nothing more specific was noted.
    std::string lastError;
    // While a connect runs at the default verbosity its lines are held back: on failure the
    // tool's own one-line reason says it all, on success they are shown as usual.
    bool holding = false;
    // Finished lines, with level tag and newline, in the order they were logged.
    std::vector<std::string> held;
};
// One trace serves the whole process, so two connects running at the same time would mix their
// causes and held lines.
ConnectTrace gTrace;

// A level outside the four named ones gets the neutral tag "log", so OnLog can print the result
// without a null check.
const char* LevelName(Verbosity level)
{
    switch (level) {
    case Verbosity_Debug: return "debug";
    case Verbosity_Info: return "info";
    case Verbosity_Warning: return "warning";
    case Verbosity_Error: return "error";
    }
    return "log";
}

// Removes line ends and spaces from the end only, because OnLog adds its own newline: "ready \r\n"
// becomes "ready". A null message becomes empty text.
std::string Trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Runs on any library thread, several at once.
void OnLog(Verbosity level, const char* message)
{
    // The text and the finished line are built before the lock is taken, which keeps the time
    // other logging threads wait short.
    const std::string text = Trimmed(message);
    // The tool's count of verbosity becomes the lowest level to show: 0 gives Warning, 1 gives
    // Info, 2 or more gives Debug.
    const int shown = gVerbose.load() >= 2 ? Verbosity_Debug : gVerbose.load() == 1 ? Verbosity_Info : Verbosity_Warning;
    const std::string line = std::string("[") + LevelName(level) + "] " + text + "\n";
    // Held to the end of the function, so it covers the trace, the held lines and the write to
    // stderr.
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    // Causes are recorded before the level filter below, so Connect can explain a failure even
    // when the line itself is not shown. The match is on the library's wording; if that wording
    // changes, Connect falls through to its less specific reasons.
    if (text.find("could not verify connectivity") != std::string::npos) {
        gTrace.noAnswer = true;
    } else if (text.find("incorrect hash value") != std::string::npos) {
        gTrace.wrongHash = true;
    } else if (level == Verbosity_Error && text.find("Timed out while connecting") == std::string::npos) {
        // The connect timeout is kept out because it would overwrite an earlier error that says
        // more about the cause.
        gTrace.lastError = text;
    }
    // Linux reports twice the receive buffer granted, so the library notes the size on every
    // connect; that says nothing wrong, and is shown with the Info lines.
    const bool bufferNote = text.find("Receive Buffer Size") != std::string::npos ||
                            text.find("ReceiveBuffer size") != std::string::npos;
    // At verbosity 0 the threshold is Warning, so a buffer note is dropped even if it is logged as
    // a warning. At verbosity 1 the threshold is Info and the note passes like other lines.
    if (level < shown || (bufferNote && shown > Verbosity_Info)) {
        return;
    }
    // Only lines that passed the filter are held, so Connect can print them later without checking
    // levels again.
    if (gTrace.holding) {
        gTrace.held.push_back(line);
    } else {
        std::fputs(line.c_str(), stderr);
    }
}

// Removes the library's leading tags so that Connect's reason reads as plain text. The tags are
// tried in the listed order: "[Client] [HELPER] text" loses both, while "[HELPER] [Client] text"
// loses just the first.
std::string StripPrefix(std::string text)
{
    for (const char* prefix : {"[Client] ", "[HELPER] "}) {
        // rfind with position 0 can match at the start only, which makes this a prefix test
        // without a search through the whole text.
        if (text.rfind(prefix, 0) == 0) {
            text.erase(0, std::strlen(prefix));
        }
    }
    return text;
}

// Limits a count read from a struct to the size of the fixed array it describes. With capacity 10,
// a count of 12 gives 10 and a count of -3 gives 0, so the loops using it neither overrun the
// array nor run on a negative count.
template <typename T>
int Clamp(T count, int capacity)
{
    return std::max(0, std::min(static_cast<int>(count), capacity));
}

// The pointer must lead to at least three floats; there is no null check, so callers test the
// marker array first.
Json Vec3(const float* v)
{
    return Json::array({v[0], v[1], v[2]});
}

// Json is the ordered variant, so the order of the assignments is the order of the keys in the
// output. This form serves both free rigid bodies and the bones of skeletons.
Json RigidBodyToJson(const sRigidBodyData& body)
{
    Json j;
    j["id"] = body.id;
    j["x"] = body.x;
    j["y"] = body.y;
    j["z"] = body.z;
    j["qx"] = body.qx;
    j["qy"] = body.qy;
    j["qz"] = body.qz;
    j["qw"] = body.qw;
    j["auxValue"] = body.auxValue;
    j["flags"] = body.flags;
    return j;
}

// Builds an array of arrays: the outer position is the channel index, the inner one the sample
// within the frame. Both counts are clamped separately, and a channel without samples still adds
// an empty array so later channels keep their index.
Json ChannelsToJson(const sChannelData* channels, int32_t count)
{
    Json list = Json::array();
    for (int c = 0; c < Clamp(count, TAVLEX_MAX_CHANNELS); ++c) {
        Json values = Json::array();
        for (int v = 0; v < Clamp(channels[c].frameCount, TAVLEX_MAX_CHANNEL_FRAMES); ++v) {
            values.push_back(channels[c].values[v]);
        }
        list.push_back(values);
    }
    return list;
}

// A fixed-size name field, read no further than its size.
std::string Field(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// Used for rigid bodies described on their own and for the bones inside a skeleton description, so
// both have the same keys.
Json RigidBodyDescriptionToJson(const sRigidBodyDescription& rb)
{
    Json j;
    j["type"] = "RigidBody";
    j["name"] = Field(rb.name, sizeof rb.name);
    j["id"] = rb.id;
    j["parentId"] = rb.parentId;
    j["offset"] = Json::array({rb.offsetX, rb.offsetY, rb.offsetZ});
    Json markers = Json::array();
    // The marker data hangs off pointers. Without offsets the loop does not run, whatever the
    // count says, and "markers" stays an empty array.
    for (int m = 0; m < rb.markerCount && rb.markerOffsets; ++m) {
        Json marker;
        marker["offset"] = Vec3(rb.markerOffsets[m]);
        // Labels are optional separately from offsets; a missing label array gives label 0 for
        // each marker.
        marker["label"] = rb.markerLabels ? rb.markerLabels[m] : 0;
        markers.push_back(marker);
    }
    j["markers"] = markers;
    return j;
}

// Quotes inside the text are not escaped, so this suits the readable listing; CSV output goes
// through CsvField.
std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// %g keeps six significant digits, so a float 0.1 widened to double prints as 0.1 and not with its
// long binary tail.
std::string Number(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Takes a pointer to rows of fixed-size names and joins them: "Fx" and "Fy" give "Fx, Fy". No
// channels give empty text.
std::string ChannelNames(const char (*names)[TAVLEX_MAX_NAME_LENGTH], int32_t count)
{
    std::string text;
    for (int c = 0; c < Clamp(count, TAVLEX_MAX_CHANNELS); ++c) {
        text += (c ? ", " : "") + Field(names[c], TAVLEX_MAX_NAME_LENGTH);
    }
    return text;
}

// Writes one line. The caller passes the indent so the same text can stand at the top level or
// nested under a skeleton, and the marker part is left out when there are none.
void RigidBodyDescriptionText(std::ostringstream& out, const sRigidBodyDescription& rb, const char* indent)
{
    out << indent << "rigid body " << Quoted(Field(rb.name, sizeof rb.name)) << "  id " << rb.id << "  parent "
        << rb.parentId << "  offset (" << Number(rb.offsetX) << ", " << Number(rb.offsetY) << ", "
        << Number(rb.offsetZ) << ")";
    if (rb.markerCount > 0) {
        out << "  " << rb.markerCount << " markers";
    }
    out << "\n";
}

// Quotes a field only if it holds a comma, a quote or a newline, and doubles the quotes inside:
// a"b becomes "a""b". Other text comes back unchanged.
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// One row links a name to its enum value. ParseEulerOrder and EulerOrderName both search the
// table, so a new row serves both directions at once.
struct EulerName {
    const char* name;
    TavlexEulerOrder order;
};
constexpr EulerName kEulerNames[] = {
    {"XYZs", TavlexEulerOrder_XYZs}, {"XYXs", TavlexEulerOrder_XYXs}, {"XZYs", TavlexEulerOrder_XZYs},
    {"XZXs", TavlexEulerOrder_XZXs}, {"YZXs", TavlexEulerOrder_YZXs}, {"YZYs", TavlexEulerOrder_YZYs},
    {"YXZs", TavlexEulerOrder_YXZs}, {"YXYs", TavlexEulerOrder_YXYs}, {"ZXYs", TavlexEulerOrder_ZXYs},
    {"ZXZs", TavlexEulerOrder_ZXZs}, {"ZYXs", TavlexEulerOrder_ZYXs}, {"ZYZs", TavlexEulerOrder_ZYZs},
    {"ZYXr", TavlexEulerOrder_ZYXr}, {"XYXr", TavlexEulerOrder_XYXr}, {"YZXr", TavlexEulerOrder_YZXr},
    {"XZXr", TavlexEulerOrder_XZXr}, {"XZYr", TavlexEulerOrder_XZYr}, {"YZYr", TavlexEulerOrder_YZYr},
    {"ZXYr", TavlexEulerOrder_ZXYr}, {"YXYr", TavlexEulerOrder_YXYr}, {"YXZr", TavlexEulerOrder_YXZr},
    {"ZXZr", TavlexEulerOrder_ZXZr}, {"XYZr", TavlexEulerOrder_XYZr}, {"ZYZr", TavlexEulerOrder_ZYZr},
};

} // namespace

// ---- Log display ------------------------------------------------------------------------------

void InstallLog(int verbose)
{
    // The level is stored before the callback is registered, so the first line to arrive is
    // already filtered by it.
    gVerbose.store(verbose);
    Tavlex_SetLogCallback(OnLog);
}

void Fail(const std::string& text)
{
    // The text goes through "%s" because it may contain names or addresses from the user, and a
    // percent sign in them must print as it is.
    std::fprintf(stderr, "tavlex: %s\n", text.c_str());
}

// ---- Signals -------------------------------------------------------------------------------------

namespace {
// The single definition of the stop signals. Blocking and waiting have to use the same set: a
// signal waited for but not blocked would act in its default way and end the process.
sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

void BlockStopSignals()
{
    sigset_t set = StopSignals();
    // Changes the mask of the calling thread only; threads created later inherit it, threads
    // already running do not.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

// Relies on the signals being blocked: one that arrives between two calls stays pending and is
// picked up by the next call. A zero timeout just polls. A timeout and an interrupted wait both
// return false.
bool WaitForStopSignal(std::chrono::milliseconds timeout)
{
    sigset_t set = StopSignals();
    timespec wait{};
    // The timeout is split into whole seconds and the rest in nanoseconds: 1250 ms gives 1 s and
    // 250000000 ns. The nanosecond part has to stay below one second.
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    wait.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

// ---- Addresses -------------------------------------------------------------------------------------

bool IsDottedQuad(const std::string& text)
{
    // inet_pton wants four decimal parts, so host names, shortened forms and empty text are
    // refused. Connect therefore tests its optional addresses for emptiness first.
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string DottedQuad(const uint8_t octets[4])
{
    // The longest result has 15 characters plus the terminator, which fits.
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

std::string VersionText(const uint8_t version[4], int parts)
{
    std::string text;
    for (int i = 0; i < parts; ++i) {
        text += (i ? "." : "") + std::to_string(version[i]);
    }
    return text;
}

// ---- Connecting ---------------------------------------------------------------------------------------

bool Connect(TavlexClient& client, const ConnectOptions& options)
{
    // For messages only: an unset port is shown as 1510, while the library is still given the 0
    // below.
    const std::string where =
        options.host + ":" + std::to_string(options.commandPort ? options.commandPort : 1510);
    // Address mistakes are caught here, before the trace is touched or the library called, so the
    // user gets the exact cause at once.
    if (!IsDottedQuad(options.host)) {
        Fail("cannot connect: bad address: server address \"" + options.host + "\" is not an IPv4 dotted quad");
        return false;
    }
    if (!options.local.empty() && !IsDottedQuad(options.local)) {
        Fail("cannot connect: bad address: local interface \"" + options.local + "\" is not an IPv4 dotted quad");
        return false;
    }
    if (!options.group.empty() && !IsDottedQuad(options.group)) {
        Fail("cannot connect: bad address: multicast group \"" + options.group + "\" is not an IPv4 dotted quad");
        return false;
    }
    {
        // Clears what an earlier connect left behind; otherwise its cause could be reported for
        // this one. Lines are held at verbosity 0 only, since a user who asked for more wants to
        // see them as they come.
        std::lock_guard<std::mutex> lock(gTrace.mutex);
        gTrace.noAnswer = false;
        gTrace.wrongHash = false;
        gTrace.lastError.clear();
        gTrace.holding = gVerbose.load() == 0;
        gTrace.held.clear();
    }
    sTavlexClientConnectParams params;
    params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = options.dataPort;
    // The params carry pointers into the strings of options, which the caller keeps alive for the
    // length of this call.
    params.hostAddress = options.host.c_str();
    // An empty option means "not given" and is passed as null, not as an empty string.
    params.interfaceAddress = options.local.empty() ? nullptr : options.local.c_str();
    params.multicastGroupAddress = options.group.empty() ? nullptr : options.group.c_str();
    // The trace lock must not be held here: OnLog takes the same mutex for lines logged during the
    // connect and would block.
    const int result = client.Connect(params);
    {
        std::lock_guard<std::mutex> lock(gTrace.mutex);
        gTrace.holding = false;
        // On success the held lines are printed in their original order. On failure they are
        // dropped, because the reason printed below takes their place.
        if (result == ResultCode_OK) {
            for (const std::string& line : gTrace.held) {
                std::fputs(line.c_str(), stderr);
            }
        }
        gTrace.held.clear();
    }
    if (result == ResultCode_OK) {
        return true;
    }

    sServerDescription server{};
    // Even after a failed connect, a present server description shows that the server did answer,
    // which separates a failed validation from silence.
    const bool answered = client.GetServerDescription(&server) == ResultCode_OK && server.hostPresent;
    std::string reason;
    // Taken only after the library call above, since a line logged during that call would need
    // this mutex in OnLog.
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    // The order runs from the most specific cause to the least. A wrong hash wins over the rest,
    // and the bare result code is used when nothing else is known.
    if (gTrace.wrongHash) {
        reason = "host validation failed: the server's answer to the challenge is wrong (different validation key?)";
    } else if (gTrace.noAnswer) {
        reason = "no answer from the server (is it running there? firewall? right address and command port?)";
    } else if (answered) {
        reason = "host validation failed: the server answered but did not complete the challenge";
    } else if (!gTrace.lastError.empty()) {
        reason = StripPrefix(gTrace.lastError);
    } else {
        reason = "result code " + std::to_string(result);
    }
    Fail("cannot connect to " + where + ": " + reason);
    return false;
}

// ---- Euler orders ---------------------------------------------------------------------------------------

bool ParseEulerOrder(const std::string& name, TavlexEulerOrder& order)
{
    for (const EulerName& entry : kEulerNames) {
        if (name == entry.name) {
            order = entry.order;
            return true;
        }
    }
    return false;
}

const char* EulerOrderName(TavlexEulerOrder order)
{
    for (const EulerName& entry : kEulerNames) {
        if (entry.order == order) {
            return entry.name;
        }
    }
    return "?";
}

// The quaternion is passed as x, y, z, w. The library's angles are taken as radians and scaled by
// 180 / pi, so 1.5708 becomes about 90.
void EulerDegrees(const sRigidBodyData& body, TavlexEulerOrder order, double angles[3])
{
    const float quaternion[4] = {body.qx, body.qy, body.qz, body.qw};
    float first = 0.0f, second = 0.0f, third = 0.0f;
    TavlexHelper::QuatToEuler(quaternion, order, first, second, third);
    const double toDegrees = 180.0 / M_PI;
    angles[0] = first * toDegrees;
    angles[1] = second * toDegrees;
    angles[2] = third * toDegrees;
}

// ---- Frames and descriptions as data -------------------------------------------------------------------

std::string TimecodeText(uint32_t timecode, uint32_t subframe)
{
    char text[32];
    if (TavlexHelper::TimecodeStringify(timecode, subframe, text, sizeof text) != ResultCode_OK) {
        return "";
    }
    return text;
}

// Every section is written even when empty, so readers can rely on the keys. Two kinds of bounds
// are used: sections stored in fixed arrays are clamped to their capacity, while those behind a
// pointer run to their own count and are skipped if the pointer is null.
Json FrameToJson(const sFrameOfMocapData& frame)
{
    Json j;
    j["frameNumber"] = frame.frameNumber;
    j["timecode"] = frame.timecode;
    j["timecodeSubframe"] = frame.timecodeSubframe;
    j["timecodeText"] = TimecodeText(frame.timecode, frame.timecodeSubframe);
    j["timestamp"] = frame.timestamp;
    j["hostTimestamps"] = Json::array({frame.hostTimestamps[0], frame.hostTimestamps[1], frame.hostTimestamps[2]});
    j["flags"] = frame.flags;

    Json markerSets = Json::array();
    for (int i = 0; i < Clamp(frame.markerSetCount, TAVLEX_MAX_MARKER_SETS); ++i) {
        const sMarkerSetData& set = frame.markerSets[i];
        Json markers = Json::array();
        for (int m = 0; m < set.markerCount && set.markers; ++m) {
            markers.push_back(Vec3(set.markers[m]));
        }
        markerSets.push_back(Json{{"name", Field(set.name, sizeof set.name)}, {"markers", markers}});
    }
    j["markerSets"] = markerSets;

    Json other = Json::array();
    // These markers sit behind a pointer with no fixed capacity, so the count is the only limit
    // and the pointer is tested with it.
    for (int m = 0; m < frame.otherMarkerCount && frame.otherMarkers; ++m) {
        other.push_back(Vec3(frame.otherMarkers[m]));
    }
    j["otherMarkers"] = other;

    Json bodies = Json::array();
    for (int i = 0; i < Clamp(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES); ++i) {
        bodies.push_back(RigidBodyToJson(frame.rigidBodies[i]));
    }
    j["rigidBodies"] = bodies;

    Json skeletons = Json::array();
    for (int i = 0; i < Clamp(frame.skeletonCount, TAVLEX_MAX_SKELETONS); ++i) {
        const sSkeletonData& skeleton = frame.skeletons[i];
        Json bones = Json::array();
        // In a frame, the bones of a skeleton are behind a pointer; in a skeleton description they
        // are a fixed array, hence the different loop in DescriptionsToJson.
        for (int b = 0; b < skeleton.rigidBodyCount && skeleton.rigidBodies; ++b) {
            bones.push_back(RigidBodyToJson(skeleton.rigidBodies[b]));
        }
        skeletons.push_back(Json{{"id", skeleton.id}, {"rigidBodies", bones}});
    }
    j["skeletons"] = skeletons;

    Json labeled = Json::array();
    for (int i = 0; i < Clamp(frame.labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS); ++i) {
        const sLabeledMarkerData& m = frame.labeledMarkers[i];
        labeled.push_back(Json{{"id", m.id}, {"x", m.x}, {"y", m.y}, {"z", m.z}, {"auxValue", m.auxValue},
                               {"flags", m.flags}, {"auxValue2", m.auxValue2}});
    }
    j["labeledMarkers"] = labeled;

    Json plates = Json::array();
    for (int i = 0; i < Clamp(frame.forcePlateCount, TAVLEX_MAX_FORCE_PLATES); ++i) {
        const sForcePlateData& plate = frame.forcePlates[i];
        plates.push_back(Json{{"id", plate.id}, {"channels", ChannelsToJson(plate.channels, plate.channelCount)}});
    }
    j["forcePlates"] = plates;

    Json devices = Json::array();
    for (int i = 0; i < Clamp(frame.deviceCount, TAVLEX_MAX_DEVICES); ++i) {
        const sDeviceData& device = frame.devices[i];
        devices.push_back(
            Json{{"id", device.id}, {"channels", ChannelsToJson(device.channels, device.channelCount)}});
    }
    j["devices"] = devices;
    return j;
}

Json ServerToJson(const sServerDescription& server)
{
    Json j;
    j["hostApp"] = Field(server.hostApp, sizeof server.hostApp);
    j["hostVersion"] = VersionText(server.hostVersion);
    j["protocolVersion"] = VersionText(server.protocolVersion);
    j["hostAddress"] = DottedQuad(server.hostIP);
    j["hostName"] = Field(server.hostName, sizeof server.hostName);
    j["clockFrequency"] = server.clockFrequency;
    // The connection keys are left out when the server did not send these details, so a reader can
    // tell "unknown" from a port of 0.
    if (server.hasConnectionInfo) {
        j["dataPort"] = server.dataPort;
        j["multicast"] = server.isMulticast;
        j["multicastGroup"] = DottedQuad(server.multicastGroup);
    }
    return j;
}

// Each entry has a type tag and an untyped data pointer. The tag alone decides which struct the
// pointer is cast to, so a case must pair its tag with the matching struct.
Json DescriptionsToJson(const sDataDescriptions& descriptions)
{
    Json list = Json::array();
    for (int i = 0; i < Clamp(descriptions.count, TAVLEX_MAX_DESCRIPTIONS); ++i) {
        const sDataDescription& entry = descriptions.descriptions[i];
        Json j;
        // An entry without data is still listed with its type code, which keeps positions in the
        // output equal to positions in the source list.
        if (entry.data == nullptr) {
            j["type"] = "Unknown";
            j["typeCode"] = entry.type;
            list.push_back(j);
            continue;
        }
        switch (entry.type) {
        case DescriptionType_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.data);
            j["type"] = "MarkerSet";
            j["name"] = Field(set.name, sizeof set.name);
            Json names = Json::array();
            for (int m = 0; m < set.markerCount && set.markerNames; ++m) {
                // A single name may be null even when the array is not; it becomes empty text so
                // the names stay aligned with the marker indexes.
                names.push_back(set.markerNames[m] ? Field(set.markerNames[m], TAVLEX_MAX_NAME_LENGTH) : "");
            }
            j["markerNames"] = names;
            break;
        }
        case DescriptionType_RigidBody:
            // Replaces the whole object; the helper sets "type" itself.
            j = RigidBodyDescriptionToJson(*static_cast<const sRigidBodyDescription*>(entry.data));
            break;
        case DescriptionType_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.data);
            j["type"] = "Skeleton";
            j["name"] = Field(skeleton.name, sizeof skeleton.name);
            j["id"] = skeleton.id;
            Json bones = Json::array();
            for (int b = 0; b < Clamp(skeleton.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES); ++b) {
                bones.push_back(RigidBodyDescriptionToJson(skeleton.rigidBodies[b]));
            }
            j["rigidBodies"] = bones;
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.data);
            j["type"] = "ForcePlate";
            j["id"] = plate.id;
            j["label"] = Field(plate.label, sizeof plate.label);
            j["plateCode"] = plate.plateCode;
            j["channelCode"] = plate.channelCode;
            Json names = Json::array();
            for (int c = 0; c < Clamp(plate.channelCount, TAVLEX_MAX_CHANNELS); ++c) {
                names.push_back(Field(plate.channelNames[c], TAVLEX_MAX_NAME_LENGTH));
            }
            j["channelNames"] = names;
            break;
        }
        case DescriptionType_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.data);
            j["type"] = "Device";
            j["id"] = device.id;
            j["name"] = Field(device.name, sizeof device.name);
            j["label"] = Field(device.label, sizeof device.label);
            j["deviceCode"] = device.deviceCode;
            j["channelCode"] = device.channelCode;
            Json names = Json::array();
            for (int c = 0; c < Clamp(device.channelCount, TAVLEX_MAX_CHANNELS); ++c) {
                names.push_back(Field(device.channelNames[c], TAVLEX_MAX_NAME_LENGTH));
            }
            j["channelNames"] = names;
            break;
        }
        // A type this code does not know keeps its number in the output instead of vanishing from
        // the list.
        default:
            j["type"] = "Unknown";
            j["typeCode"] = entry.type;
            break;
        }
        list.push_back(j);
    }
    return list;
}

// Follows the same tags, null checks and limits as DescriptionsToJson, so a new description type
// needs a case in both.
std::string DescriptionsToText(const sDataDescriptions& descriptions)
{
    std::ostringstream out;
    const int count = Clamp(descriptions.count, TAVLEX_MAX_DESCRIPTIONS);
    out << count << (count == 1 ? " description\n" : " descriptions\n");
    for (int i = 0; i < count; ++i) {
        const sDataDescription& entry = descriptions.descriptions[i];
        if (entry.data == nullptr) {
            out << "  entry of type " << entry.type << " (no data)\n";
            continue;
        }
        switch (entry.type) {
        case DescriptionType_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.data);
            out << "  marker set " << Quoted(Field(set.name, sizeof set.name)) << "  " << set.markerCount
                << " markers\n";
            for (int m = 0; m < set.markerCount && set.markerNames; ++m) {
                out << "    " << (set.markerNames[m] ? Field(set.markerNames[m], TAVLEX_MAX_NAME_LENGTH) : "") << "\n";
            }
            break;
        }
        case DescriptionType_RigidBody:
            RigidBodyDescriptionText(out, *static_cast<const sRigidBodyDescription*>(entry.data), "  ");
            break;
        case DescriptionType_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.data);
            out << "  skeleton " << Quoted(Field(skeleton.name, sizeof skeleton.name)) << "  id " << skeleton.id
                << "  " << skeleton.rigidBodyCount << " bones\n";
            for (int b = 0; b < Clamp(skeleton.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES); ++b) {
                RigidBodyDescriptionText(out, skeleton.rigidBodies[b], "    ");
            }
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.data);
            out << "  force plate " << Quoted(Field(plate.label, sizeof plate.label)) << "  id " << plate.id << "  "
                << plate.channelCount << " channels: " << ChannelNames(plate.channelNames, plate.channelCount)
                << "\n";
            break;
        }
        case DescriptionType_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.data);
            out << "  device " << Quoted(Field(device.name, sizeof device.name)) << "  label "
                << Quoted(Field(device.label, sizeof device.label)) << "  id " << device.id << "  "
                << device.channelCount << " channels: " << ChannelNames(device.channelNames, device.channelCount)
                << "\n";
            break;
        }
        default:
            out << "  entry of type " << entry.type << "\n";
            break;
        }
    }
    return out.str();
}

// Null descriptions give an empty map, so callers can go on without names. Bones of skeletons are
// not included, and if an id occurs twice the later entry wins.
std::map<int, std::string> RigidBodyNames(const sDataDescriptions* descriptions)
{
    std::map<int, std::string> names;
    if (descriptions == nullptr) {
        return names;
    }
    for (int i = 0; i < Clamp(descriptions->count, TAVLEX_MAX_DESCRIPTIONS); ++i) {
        const sDataDescription& entry = descriptions->descriptions[i];
        if (entry.type == DescriptionType_RigidBody && entry.data != nullptr) {
            const auto& rb = *static_cast<const sRigidBodyDescription*>(entry.data);
            names[rb.id] = Field(rb.name, sizeof rb.name);
        }
    }
    return names;
}

// The column order has to match the format string in CsvRows.
std::string CsvHeader()
{
    return "frameNumber,timestamp,id,name,x,y,z,qx,qy,qz,qw\n";
}

// Adds one line per rigid body, so a frame without any gives empty text. The timestamp uses %.17g,
// which is enough digits to restore a double exactly.
std::string CsvRows(const sFrameOfMocapData& frame, const std::map<int, std::string>& names)
{
    std::string rows;
    char line[512];
    for (int i = 0; i < Clamp(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES); ++i) {
        const sRigidBodyData& b = frame.rigidBodies[i];
        // A body without a description gets an empty name column rather than being left out. The
        // text made by CsvField below lives until the end of the snprintf statement, so its
        // pointer is valid there.
        const auto name = names.find(b.id);
        // %.9g gives back every float exactly.
        std::snprintf(line, sizeof line, "%d,%.17g,%d,%s,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", frame.frameNumber,
                      frame.timestamp, b.id, name == names.end() ? "" : CsvField(name->second).c_str(), b.x, b.y,
                      b.z, b.qx, b.qy, b.qz, b.qw);
        rows += line;
    }
    return rows;
}

} // namespace tavlextool
