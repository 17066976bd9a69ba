// TextFormat.cpp - descriptions as a readable tree, and timecodes as text.
#include <sstream>

#include "AddressText.h"
#include "OutputFormats.h"
#include "TavlexHelper.h"

namespace tavlextool {

namespace {

// Renders descriptions, the streaming mode and timecodes as text for people to read.
// DescriptionsToText walks the entries and uses each entry's type to decide which struct its data
// pointer is read as. Bones of a skeleton go through the same helper as standalone rigid bodies,
// only with a deeper indent. The entry, bone and channel counts pass through BoundedCount before
// they index anything, and fixed-size name fields are read through FieldText with their size.
std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string Number(double value)
{
    char buffer[32];
    // %g keeps six significant digits and drops trailing zeros: 0.1234567 prints as 0.123457 and
    // 1.0 as 1.
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::string ChannelNames(const char (*names)[TAVLEX_MAX_NAME_LENGTH], int32_t count)
{
    std::string text;
    for (int c = 0; c < BoundedCount(count, TAVLEX_MAX_CHANNELS); ++c) {
        // The separator goes before each name but the first, so a count of 0 gives an empty
        // string.
        text += (c ? ", " : "") + FieldText(names[c], TAVLEX_MAX_NAME_LENGTH);
    }
    return text;
}

void RigidBodyDescriptionText(std::ostringstream& out, const sRigidBodyDescription& rb, const char* indent)
{
    out << indent << "rigid body " << Quoted(FieldText(rb.name, sizeof rb.name)) << "  id " << rb.id << "  parent "
        << rb.parentId << "  offset (" << Number(rb.offsetX) << ", " << Number(rb.offsetY) << ", "
        << Number(rb.offsetZ) << ")";
    // A body without markers gets no marker note, rather than "0 markers".
    if (rb.markerCount > 0) {
        out << "  " << rb.markerCount << " markers";
    }
    out << "\n";
}

} // namespace

std::string StreamingText(const sServerDescription& server)
{
    // Without connection details the multicast flag, group and port are not consulted, and the
    // caller gets an empty string to test for.
    if (!server.hasConnectionInfo) {
        return std::string();
    }
    return server.isMulticast ? "multicast " + DottedQuad(server.multicastGroup) + ":" + std::to_string(server.dataPort)
                              : "unicast, data port " + std::to_string(server.dataPort);
}

std::string TimecodeText(uint32_t timecode, uint32_t subframe)
{
    char text[32];
    // A timecode that cannot be formatted becomes empty text, so the buffer is read only after a
    // success.
    if (TavlexHelper::TimecodeStringify(timecode, subframe, text, sizeof text) != ResultCode_OK) {
        return "";
    }
    return text;
}

std::string DescriptionsToText(const sDataDescriptions& descriptions)
{
    std::ostringstream out;
    const int count = BoundedCount(descriptions.count, TAVLEX_MAX_DESCRIPTIONS);
    out << count << (count == 1 ? " description\n" : " descriptions\n");
    for (int i = 0; i < count; ++i) {
        const sDataDescription& entry = descriptions.descriptions[i];
        // This test must stay ahead of the switch, because the cases there dereference the data
        // pointer. The entry is still listed, so the lines agree with the count in the heading.
        if (entry.data == nullptr) {
            out << "  entry of type " << entry.type << " (no data)\n";
            continue;
        }
        // Each cast relies on the type tag matching the struct behind the pointer. A new
        // description type needs its own case; until then the default prints just its number.
        switch (entry.type) {
        case DescriptionType_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.data);
            out << "  marker set " << Quoted(FieldText(set.name, sizeof set.name)) << "  " << set.markerCount
                << " markers\n";
            // Without a name array only the heading line appears. A single null name still gets
            // its own line, left blank after the indent, so the later names keep their positions.
            for (int m = 0; m < set.markerCount && set.markerNames; ++m) {
                out << "    " << (set.markerNames[m] ? FieldText(set.markerNames[m], TAVLEX_MAX_NAME_LENGTH) : "") << "\n";
            }
            break;
        }
        case DescriptionType_RigidBody:
            RigidBodyDescriptionText(out, *static_cast<const sRigidBodyDescription*>(entry.data), "  ");
            break;
        case DescriptionType_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.data);
            out << "  skeleton " << Quoted(FieldText(skeleton.name, sizeof skeleton.name)) << "  id " << skeleton.id
                << "  " << skeleton.rigidBodyCount << " bones\n";
            // The heading above shows the bone count as received, while this loop stops at the
            // bounded count. Channel lists follow the same pattern through ChannelNames.
            for (int b = 0; b < BoundedCount(skeleton.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES); ++b) {
                RigidBodyDescriptionText(out, skeleton.rigidBodies[b], "    ");
            }
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.data);
            out << "  force plate " << Quoted(FieldText(plate.label, sizeof plate.label)) << "  id " << plate.id << "  "
                << plate.channelCount << " channels: " << ChannelNames(plate.channelNames, plate.channelCount)
                << "\n";
            break;
        }
        case DescriptionType_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.data);
            out << "  device " << Quoted(FieldText(device.name, sizeof device.name)) << "  label "
                << Quoted(FieldText(device.label, sizeof device.label)) << "  id " << device.id << "  "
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

} // namespace tavlextool
