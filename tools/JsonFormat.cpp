// JsonFormat.cpp - frames, descriptions and the server's host information as JSON.
#include "AddressText.h"
#include "OutputFormats.h"

#include <cstdio>

namespace tavlextool {

namespace {

// Builds JSON trees from the library's structures: one for a frame, one for a server, one for the
// descriptions. Small helpers make the pieces that recur, and names from the structures go through
// WireText first, so that they enter the tree as valid UTF-8. Lists start as empty arrays, so
// nothing to list gives [] and not null. JsonText turns a finished tree into text; the functions
// keep no state between calls.
Json Vec3(const float* v)
{
    return Json::array({v[0], v[1], v[2]});
}

Json RigidBodyToJson(const sRigidBodyData& body)
{
    // Starts as null and becomes an object with the first key.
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

Json ChannelsToJson(const sChannelData* channels, int32_t count)
{
    Json list = Json::array();
    // One inner array per channel, each with its own length: channels of 3 and 1 values give
    // [[a,b,c],[d]]. Both counts go through BoundedCount because the data is indexed by them.
    for (int c = 0; c < BoundedCount(count, TAVLEX_MAX_CHANNELS); ++c) {
        Json values = Json::array();
        for (int v = 0; v < BoundedCount(channels[c].frameCount, TAVLEX_MAX_CHANNEL_FRAMES); ++v) {
            values.push_back(channels[c].values[v]);
        }
        list.push_back(values);
    }
    return list;
}

Json RigidBodyDescriptionToJson(const sRigidBodyDescription& rb)
{
    Json j;
    j["type"] = "RigidBody";
    j["name"] = WireText(rb.name, sizeof rb.name);
    j["id"] = rb.id;
    j["parentId"] = rb.parentId;
    j["offset"] = Json::array({rb.offsetX, rb.offsetY, rb.offsetZ});
    Json markers = Json::array();
    // A null offset array gives an empty list whatever the count says. Missing labels become 0, so
    // every marker has the same keys.
    for (int m = 0; m < rb.markerCount && rb.markerOffsets; ++m) {
        Json marker;
        marker["offset"] = Vec3(rb.markerOffsets[m]);
        marker["label"] = rb.markerLabels ? rb.markerLabels[m] : 0;
        markers.push_back(marker);
    }
    j["markers"] = markers;
    return j;
}

// The names of a force plate's or a device's channels, as many as its count says (bounded).
Json ChannelNamesToJson(const char (&names)[TAVLEX_MAX_CHANNELS][TAVLEX_MAX_NAME_LENGTH], int32_t count)
{
    Json out = Json::array();
    for (int c = 0; c < BoundedCount(count, TAVLEX_MAX_CHANNELS); ++c) {
        out.push_back(WireText(names[c], TAVLEX_MAX_NAME_LENGTH));
    }
    return out;
}

} // namespace

// Makes valid UTF-8 of the text up to its first zero byte without losing information: well-formed
// sequences pass unchanged, and a byte that belongs to none becomes readable text, so C3 A9 stays
// as it is while a lone E9 turns into the four characters \xE9.
std::string WireText(const char* text, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // strnlen stops at the field's end, so a name that fills its field without a terminator is
    // still read within bounds.
    const size_t length = strnlen(text, size);
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = bytes[i];
        // The length of a well-formed UTF-8 sequence starting here, 0 when there is none.
        size_t n = 0;
        unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
        // C0, C1 and F5 to FF start no valid sequence, and 80 to BF only continue one, so n stays
        // 0 for them.
        if (c < 0x80) {
            n = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            // After E0 a second byte below A0 would encode a character that fits in two bytes;
            // after ED one above 9F would give a surrogate. Neither is valid UTF-8.
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            // The same for four bytes: below 90 after F0 is overlong, above 8F after F4 lies
            // beyond U+10FFFF.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        // A sequence cut off by the end of the text isn't valid, and this test keeps the loop from
        // reading past length.
        bool valid = n > 0 && i + n <= length;
        for (size_t k = 1; valid && k < n; ++k) {
            const unsigned char next = bytes[i + k];
            valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (valid && c == '\\') {
            // A backslash of the text is doubled, so that the text "\x80" never reads as byte 0x80.
            out += "\\\\";
            ++i;
        } else if (valid) {
            out.append(text + i, n);
            i += n;
        } else {
            char escaped[8];
            // Just one byte is consumed and the next is judged afresh: E2 82 41 becomes \xE2\x82A,
            // keeping the letter.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string JsonText(const Json& value, int indent)
{
    // Characters outside ASCII are written as they are, and bytes that aren't UTF-8 are replaced
    // instead of raising an exception. A negative indent puts everything on one line.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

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
    for (int i = 0; i < BoundedCount(frame.markerSetCount, TAVLEX_MAX_MARKER_SETS); ++i) {
        const sMarkerSetData& set = frame.markerSets[i];
        Json markers = Json::array();
        // The markers are reached through a pointer, so it is tested before use; a null one gives
        // an empty array and the set keeps its entry.
        for (int m = 0; m < set.markerCount && set.markers; ++m) {
            markers.push_back(Vec3(set.markers[m]));
        }
        // A braced list of pairs whose first members are strings becomes an object, not an array.
        markerSets.push_back(Json{{"name", WireText(set.name, sizeof set.name)}, {"markers", markers}});
    }
    j["markerSets"] = markerSets;

    Json other = Json::array();
    for (int m = 0; m < frame.otherMarkerCount && frame.otherMarkers; ++m) {
        other.push_back(Vec3(frame.otherMarkers[m]));
    }
    j["otherMarkers"] = other;

    Json bodies = Json::array();
    for (int i = 0; i < BoundedCount(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES); ++i) {
        bodies.push_back(RigidBodyToJson(frame.rigidBodies[i]));
    }
    j["rigidBodies"] = bodies;

    Json skeletons = Json::array();
    for (int i = 0; i < BoundedCount(frame.skeletonCount, TAVLEX_MAX_SKELETONS); ++i) {
        const sSkeletonData& skeleton = frame.skeletons[i];
        Json bones = Json::array();
        for (int b = 0; b < skeleton.rigidBodyCount && skeleton.rigidBodies; ++b) {
            bones.push_back(RigidBodyToJson(skeleton.rigidBodies[b]));
        }
        skeletons.push_back(Json{{"id", skeleton.id}, {"rigidBodies", bones}});
    }
    j["skeletons"] = skeletons;

    Json labeled = Json::array();
    for (int i = 0; i < BoundedCount(frame.labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS); ++i) {
        const sLabeledMarkerData& m = frame.labeledMarkers[i];
        labeled.push_back(Json{{"id", m.id}, {"x", m.x}, {"y", m.y}, {"z", m.z}, {"auxValue", m.auxValue},
                               {"flags", m.flags}, {"auxValue2", m.auxValue2}});
    }
    j["labeledMarkers"] = labeled;

    Json plates = Json::array();
    for (int i = 0; i < BoundedCount(frame.forcePlateCount, TAVLEX_MAX_FORCE_PLATES); ++i) {
        const sForcePlateData& plate = frame.forcePlates[i];
        plates.push_back(Json{{"id", plate.id}, {"channels", ChannelsToJson(plate.channels, plate.channelCount)}});
    }
    j["forcePlates"] = plates;

    Json devices = Json::array();
    for (int i = 0; i < BoundedCount(frame.deviceCount, TAVLEX_MAX_DEVICES); ++i) {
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
    j["hostApp"] = WireText(server.hostApp, sizeof server.hostApp);
    j["hostVersion"] = VersionText(server.hostVersion);
    j["protocolVersion"] = VersionText(server.protocolVersion);
    j["hostAddress"] = DottedQuad(server.hostIP);
    j["hostName"] = WireText(server.hostName, sizeof server.hostName);
    j["clockFrequency"] = server.clockFrequency;
    // The three keys are left out, not set to zero, when there is no connection information, so a
    // reader can tell unknown from 0.
    if (server.hasConnectionInfo) {
        j["dataPort"] = server.dataPort;
        j["multicast"] = server.isMulticast;
        j["multicastGroup"] = DottedQuad(server.multicastGroup);
    }
    return j;
}

Json DescriptionsToJson(const sDataDescriptions& descriptions)
{
    Json list = Json::array();
    for (int i = 0; i < BoundedCount(descriptions.count, TAVLEX_MAX_DESCRIPTIONS); ++i) {
        const sDataDescription& entry = descriptions.descriptions[i];
        Json j;
        // An entry without data still takes its place in the list, with its type code, so
        // positions match those in descriptions.
        if (entry.data == nullptr) {
            j["type"] = "Unknown";
            j["typeCode"] = entry.type;
            list.push_back(j);
            continue;
        }
        // The type decides which structure the untyped pointer is cast to. A case that pairs the
        // two wrongly would compile and read the data with the wrong layout.
        switch (entry.type) {
        case DescriptionType_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.data);
            j["type"] = "MarkerSet";
            j["name"] = WireText(set.name, sizeof set.name);
            Json names = Json::array();
            for (int m = 0; m < set.markerCount && set.markerNames; ++m) {
                // A null name becomes an empty string so that the later names keep their index.
                // The name is a pointer, whose sizeof wouldn't give the text's limit, hence the
                // constant.
                names.push_back(set.markerNames[m] ? WireText(set.markerNames[m], TAVLEX_MAX_NAME_LENGTH) : "");
            }
            j["markerNames"] = names;
            break;
        }
        case DescriptionType_RigidBody:
            j = RigidBodyDescriptionToJson(*static_cast<const sRigidBodyDescription*>(entry.data));
            break;
        case DescriptionType_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.data);
            j["type"] = "Skeleton";
            j["name"] = WireText(skeleton.name, sizeof skeleton.name);
            j["id"] = skeleton.id;
            Json bones = Json::array();
            for (int b = 0; b < BoundedCount(skeleton.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES); ++b) {
                bones.push_back(RigidBodyDescriptionToJson(skeleton.rigidBodies[b]));
            }
            j["rigidBodies"] = bones;
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.data);
            j["type"] = "ForcePlate";
            j["id"] = plate.id;
            j["label"] = WireText(plate.label, sizeof plate.label);
            j["plateCode"] = plate.plateCode;
            j["channelCode"] = plate.channelCode;
            j["channelNames"] = ChannelNamesToJson(plate.channelNames, plate.channelCount);
            break;
        }
        case DescriptionType_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.data);
            j["type"] = "Device";
            j["id"] = device.id;
            j["name"] = WireText(device.name, sizeof device.name);
            j["label"] = WireText(device.label, sizeof device.label);
            j["deviceCode"] = device.deviceCode;
            j["channelCode"] = device.channelCode;
            j["channelNames"] = ChannelNamesToJson(device.channelNames, device.channelCount);
            break;
        }
        default:
            // A type without a case is reported by its code, and its data isn't touched.
            j["type"] = "Unknown";
            j["typeCode"] = entry.type;
            break;
        }
        list.push_back(j);
    }
    return list;
}

} // namespace tavlextool
