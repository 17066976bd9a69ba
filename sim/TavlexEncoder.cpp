// TavlexEncoder.cpp - frames and descriptions to payload bytes, section by section in wire
// order, with the version tests of each optional section or field.
#include "TavlexEncoder.h"

#include <algorithm>
#include <type_traits>

#include "wire/TavlexWire.h"

namespace tavlexsim {
namespace {

using tavlex::WireWriter;

// Counts go on the wire as signed 32-bit integers, so the size_t of a container is narrowed here;
// a size above 2147483647 would not keep its value.
int32_t CountOf(size_t n) { return static_cast<int32_t>(n); }

void PutVec3(WireWriter& w, const SimVec3& p)
{
    w.PutF32(p.x);
    w.PutF32(p.y);
    w.PutF32(p.z);
}

// Writes no count of its own. Callers put the count first, because in some layouts further arrays
// share that one count.
void PutPositions(WireWriter& w, const std::vector<SimVec3>& points)
{
    for (const SimVec3& p : points)
        PutVec3(w, p);
}

// Rigid body item: pose, the marker list before 3.0, aux value, flags from 2.6.
void PutRigidBody(WireWriter& w, const SimRigidBody& body, ProtocolVersion v)
{
    w.PutI32(body.id);
    w.PutF32(body.x);
    w.PutF32(body.y);
    w.PutF32(body.z);
    w.PutF32(body.qx);
    w.PutF32(body.qy);
    w.PutF32(body.qz);
    w.PutF32(body.qw);
    // One count k covers up to three arrays in a row: all positions, then all ids, then all
    // values. They are not interleaved per marker.
    if (HasLegacyBodyMarkers(v)) {
        const size_t k = body.legacyMarkers.size();
        w.PutI32(CountOf(k));
        PutPositions(w, body.legacyMarkers);
        if (HasLegacyMarkerIdsAndValues(v)) {
            // The ids have no count of their own, so exactly k must go out or each later field
            // would shift. Missing ids become 0 and surplus ones are dropped: 3 markers with ids
            // {7, 8} give 7, 8, 0.
            for (size_t i = 0; i < k; ++i)
                w.PutI32(i < body.legacyMarkerIds.size() ? body.legacyMarkerIds[i] : 0);
            for (size_t i = 0; i < k; ++i)
                w.PutF32(i < body.legacyMarkerValues.size() ? body.legacyMarkerValues[i] : 0.0f);
        }
    }
    w.PutF32(body.auxValue);
    if (HasItemFlags(v))
        w.PutU16(body.flags);
}

// Force plate and device items share one format: id, channel count, then per channel a value
// count and the values.
void PutChannelDevice(WireWriter& w, const SimChannelDevice& device)
{
    w.PutI32(device.id);
    w.PutI32(CountOf(device.channels.size()));
    for (const std::vector<float>& channel : device.channels) {
        // Channels may differ in length, hence a count for each. Channels {1, 2} and {3} give: id,
        // 2, 2, 1.0, 2.0, 1, 3.0.
        w.PutI32(CountOf(channel.size()));
        for (float value : channel)
            w.PutF32(value);
    }
}

// Sections carry no tag or length, so a reader finds them by order and version alone. Moving a
// field or changing its version test shifts everything after it. Running out of room is not
// checked here; EncodeInto does that once at the end.
void WriteFrame(WireWriter& w, const SimFrame& f, ProtocolVersion v)
{
    w.PutI32(f.frameNumber);

    w.PutI32(CountOf(f.markerSets.size()));
    for (const SimMarkerSet& set : f.markerSets) {
        w.PutString(set.name.c_str());
        w.PutI32(CountOf(set.markers.size()));
        PutPositions(w, set.markers);
    }

    w.PutI32(CountOf(f.otherMarkers.size()));
    PutPositions(w, f.otherMarkers);

    w.PutI32(CountOf(f.rigidBodies.size()));
    for (const SimRigidBody& body : f.rigidBodies)
        PutRigidBody(w, body, v);

    // For a version without this section even the count is left out, since a reader would take it
    // for the start of the next section. A version that has the section gets a count of 0 when the
    // list is empty.
    if (HasSkeletons(v)) {
        w.PutI32(CountOf(f.skeletons.size()));
        for (const SimSkeleton& skeleton : f.skeletons) {
            w.PutI32(skeleton.id);
            w.PutI32(CountOf(skeleton.bodies.size()));
            for (const SimRigidBody& body : skeleton.bodies)
                PutRigidBody(w, body, v);
        }
    }

    if (HasLabeledMarkers(v)) {
        w.PutI32(CountOf(f.labeledMarkers.size()));
        for (const SimLabeledMarker& m : f.labeledMarkers) {
            w.PutI32(m.id);
            w.PutF32(m.x);
            w.PutF32(m.y);
            w.PutF32(m.z);
            w.PutF32(m.auxValue);
            if (HasItemFlags(v))
                w.PutU16(m.flags);
            // This tests the version, not whether the frame holds devices: the field goes out with
            // an empty device list too.
            if (HasDevices(v))
                w.PutF32(m.auxValue2);
        }
    }

    if (HasForcePlates(v)) {
        w.PutI32(CountOf(f.forcePlates.size()));
        for (const SimChannelDevice& plate : f.forcePlates)
            PutChannelDevice(w, plate);
    }
    if (HasDevices(v)) {
        w.PutI32(CountOf(f.devices.size()));
        for (const SimChannelDevice& device : f.devices)
            PutChannelDevice(w, device);
    }

    // Present under the same version test as the marker lists inside the rigid bodies.
    if (HasLegacyBodyMarkers(v))
        w.PutF32(f.legacyLatency);
    w.PutU32(f.timecode);
    w.PutU32(f.timecodeSubframe);
    // The narrow form loses precision as the value grows: near 100000 a float moves in steps of
    // 1/128.
    if (HasDoubleTimestamp(v))
        w.PutF64(f.timestamp);
    else
        w.PutF32(static_cast<float>(f.timestamp));
    if (HasDevices(v)) {
        // No count precedes these, so a reader has to know how many to expect.
        for (uint64_t t : f.hostTimestamps)
            w.PutU64(t);
    }
    w.PutU16(f.flags);
    w.PutU32(f.trailer);
}

// Rigid body description body: name from major 2, marker data from major 3.
void PutRigidBodyDescription(WireWriter& w, const SimRigidBodyDescription& d, ProtocolVersion v)
{
    if (v.major >= 2)
        w.PutString(d.name.c_str());
    w.PutI32(d.id);
    w.PutI32(d.parentId);
    w.PutF32(d.offsetX);
    w.PutF32(d.offsetY);
    w.PutF32(d.offsetZ);
    if (v.major >= 3) {
        // The offsets set the count for both arrays. With 3 offsets and labels {5}, the labels go
        // out as 5, 0, 0.
        const size_t n = d.markerOffsets.size();
        w.PutI32(CountOf(n));
        PutPositions(w, d.markerOffsets);
        for (size_t i = 0; i < n; ++i)
            w.PutI32(i < d.markerLabels.size() ? d.markerLabels[i] : 0);
    }
}

void PutNames(WireWriter& w, const std::vector<std::string>& names)
{
    // The strings are passed as C strings, so a name with an embedded null character ends there.
    w.PutI32(CountOf(names.size()));
    for (const std::string& name : names)
        w.PutString(name.c_str());
}

void PutDescriptionBody(WireWriter& w, const SimDescription& entry, ProtocolVersion v)
{
    // The branch is picked at compile time for each alternative. A new alternative without a
    // branch lands in the last one, and fails to compile unless it has a suitable `body` member.
    std::visit(
        [&w, v](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, SimMarkerSetDescription>) {
                w.PutString(d.name.c_str());
                PutNames(w, d.markerNames);
            } else if constexpr (std::is_same_v<T, SimRigidBodyDescription>) {
                PutRigidBodyDescription(w, d, v);
            } else if constexpr (std::is_same_v<T, SimSkeletonDescription>) {
                w.PutString(d.name.c_str());
                w.PutI32(d.id);
                w.PutI32(CountOf(d.bodies.size()));
                for (const SimRigidBodyDescription& body : d.bodies)
                    PutRigidBodyDescription(w, body, v);
            } else if constexpr (std::is_same_v<T, SimForcePlateDescription>) {
                w.PutI32(d.id);
                w.PutString(d.label.c_str());
                // The three arrays follow one another without counts, so their sizes are part of
                // the layout.
                for (float value : d.geometry)
                    w.PutF32(value);
                for (float value : d.matrix)
                    w.PutF32(value);
                for (float value : d.corners)
                    w.PutF32(value);
                w.PutI32(d.plateCode);
                w.PutI32(d.channelCode);
                PutNames(w, d.channelNames);
            } else if constexpr (std::is_same_v<T, SimDeviceDescription>) {
                w.PutI32(d.id);
                w.PutString(d.name.c_str());
                w.PutString(d.label.c_str());
                w.PutI32(d.deviceCode);
                w.PutI32(d.channelCode);
                PutNames(w, d.channelNames);
            } else {
                // The stored bytes go out unchanged for every version, with no length ahead of
                // them.
                w.PutBytes(d.body.data(), d.body.size());
            }
        },
        entry);
}

void WriteDescriptions(WireWriter& w, const SimDescriptions& descriptions, ProtocolVersion v)
{
    w.PutI32(CountOf(descriptions.entries.size()));
    for (const SimDescription& entry : descriptions.entries) {
        w.PutI32(DescriptionTypeCode(entry));
        PutDescriptionBody(w, entry, v);
    }
}

// Returns the bytes written, or 0 for a null buffer or a failed write. The 0 is unambiguous
// because even an empty frame or description list writes at least a count.
template <typename Write> size_t EncodeInto(Write write, uint8_t* buffer, size_t capacity)
{
    if (!buffer)
        return 0;
    // The payload limit holds even when the caller's buffer is larger.
    WireWriter w(buffer, std::min(capacity, kMaxPayloadBytes));
    write(w);
    return w.ok() ? w.size() : 0;
}

// Encodes into a buffer of the largest permitted size, so no measuring pass is needed, then trims
// it. A failed encoding yields an empty vector.
template <typename Write> std::vector<uint8_t> EncodeToVector(Write write)
{
    std::vector<uint8_t> bytes(kMaxPayloadBytes);
    const size_t n = EncodeInto(write, bytes.data(), bytes.size());
    bytes.resize(n);
    bytes.shrink_to_fit();
    return bytes;
}

} // namespace

int32_t DescriptionTypeCode(const SimDescription& description)
{
    // Must come before the index is used: an unknown entry carries its own code, which its
    // position in the variant does not give.
    if (const auto* unknown = std::get_if<SimUnknownDescription>(&description))
        return unknown->typeCode;
    // The alternatives are declared in the order of their codes.
    return static_cast<int32_t>(description.index());
}

size_t EncodeFrameInto(const SimFrame& frame, ProtocolVersion version, uint8_t* buffer, size_t capacity)
{
    return EncodeInto([&](WireWriter& w) { WriteFrame(w, frame, version); }, buffer, capacity);
}

std::vector<uint8_t> EncodeFrame(const SimFrame& frame, ProtocolVersion version)
{
    return EncodeToVector([&](WireWriter& w) { WriteFrame(w, frame, version); });
}

size_t EncodeDescriptionsInto(const SimDescriptions& descriptions, ProtocolVersion version, uint8_t* buffer,
                              size_t capacity)
{
    return EncodeInto([&](WireWriter& w) { WriteDescriptions(w, descriptions, version); }, buffer, capacity);
}

std::vector<uint8_t> EncodeDescriptions(const SimDescriptions& descriptions, ProtocolVersion version)
{
    return EncodeToVector([&](WireWriter& w) { WriteDescriptions(w, descriptions, version); });
}

} // namespace tavlexsim
