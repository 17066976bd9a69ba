// ExportLayout.cpp - the descriptions turned into the points, channels, plates and bone trees
// of an export, and the reading of one frame through them.
#include "ExportLayout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include "TavlexFrameSections.h"

namespace tavlexexport {

namespace {

// Stops at the first zero byte or at `size`, so a fixed-size name field that is filled to its end
// needs no terminator.
std::string Text(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Labels must tell points apart: a reader finds a point by its label.
// Labels longer than a C3D dimension (255) are cut, leaving room for the number that keeps
// them apart.
std::string Unique(const std::string& label, std::set<std::string>& taken)
{
    // The number is added to the cut base, not to the previous try: a third "Knee" becomes
    // "Knee_3", not "Knee_2_3". Two long labels that differ only after character 240 also collide
    // here and are told apart by number.
    const std::string base = label.substr(0, 240);
    std::string candidate = base;
    for (int n = 2; !taken.insert(candidate).second; ++n) {
        candidate = base + "_" + std::to_string(n);
    }
    return candidate;
}

bool SameName(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b)) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so the bytes go through
        // unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The order carries meaning: positions 0 to 2 are forces and 3 to 5 moments, which decides the
// units, and the position is also the slot in PlateGeometry::analogIndex.
const char* const kPlateChannels[6] = {"Fx", "Fy", "Fz", "Mx", "My", "Mz"};

// Which of the six force and moment channels a channel name is, -1 for none.
int PlateChannelKind(const std::string& name)
{
    // The whole name has to match apart from case: "fx" gives 0, while "Fx1" gives -1.
    for (int k = 0; k < 6; ++k) {
        if (SameName(name, kPlateChannels[k])) {
            return k;
        }
    }
    return -1;
}

// Builds a tree whose bones refer to their parent by position in tree.bones. A parent always
// stands before its children, so one forward pass over the bones is enough to accumulate
// transforms.
SkeletonTree TreeOf(const sSkeletonDescription& d)
{
    SkeletonTree tree;
    tree.id = d.id;
    tree.name = PlainName(d.name, sizeof d.name, "Skeleton" + std::to_string(d.id));
    const int count = tavlex::BoundedCount(d.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES);
    std::map<int32_t, int> byId; // bone id -> description index (first wins)
    for (int i = 0; i < count; ++i) {
        // emplace keeps the existing entry, so a later bone with an id already seen is not in the
        // map; the checks against byId below keep it out of the tree.
        byId.emplace(d.rigidBodies[i].id, i);
    }
    // Parents before children: a breadth-first walk from the roots (bones whose parent is not a
    // bone of this skeleton). Bones on a cycle are never reached and are left out.
    std::vector<int> placed(static_cast<size_t>(count), -1);
    // `order` lists description indices in tree order, and `placed` is the way back: description
    // index to tree position, -1 while not placed.
    std::vector<int> order;
    for (int i = 0; i < count; ++i) {
        const auto parent = byId.find(d.rigidBodies[i].parentId);
        // A bone naming itself as parent counts as a root as well. The second test skips bones
        // that repeat an earlier id.
        if ((parent == byId.end() || parent->second == i) && byId[d.rigidBodies[i].id] == i) {
            placed[static_cast<size_t>(i)] = static_cast<int>(order.size());
            order.push_back(i);
        }
    }
    // `order` grows while it is walked and so serves as the queue. Take bones with ids 1, 2, 3 and
    // parents 2, 0, 1, where no bone has id 0: id 2 is the root, id 1 is found as its child, then
    // id 3, which makes `order` {1, 0, 2}.
    for (size_t next = 0; next < order.size(); ++next) {
        const int p = order[next];
        for (int i = 0; i < count; ++i) {
            if (placed[static_cast<size_t>(i)] < 0 && byId[d.rigidBodies[i].id] == i &&
                d.rigidBodies[i].parentId == d.rigidBodies[p].id) {
                placed[static_cast<size_t>(i)] = static_cast<int>(order.size());
                order.push_back(i);
            }
        }
    }
    // Bone names need to be unique within one skeleton only, so the set starts empty for each
    // tree.
    std::set<std::string> names;
    for (int i : order) {
        const sRigidBodyDescription& b = d.rigidBodies[i];
        Bone bone;
        bone.id = b.id;
        bone.name = Unique(PlainName(b.name, sizeof b.name, "Bone" + std::to_string(b.id)), names);
        const auto parent = byId.find(b.parentId);
        // The parent's id is translated to its tree position, with -1 for a root. In the example
        // above the parents become -1, 0, 1. A non-root bone is reached only through its parent,
        // so the parent's position is already set.
        bone.parent = parent == byId.end() || parent->second == i ? -1 : placed[static_cast<size_t>(parent->second)];
        bone.offsetMetres = {b.offsetX, b.offsetY, b.offsetZ};
        tree.bones.push_back(bone);
    }
    for (int i = 0; i < count; ++i) {
        // What is still unplaced sits on a cycle, hangs below one, or repeats an id. The names are
        // recorded as the description has them, without cleaning or numbering.
        if (placed[static_cast<size_t>(i)] < 0) {
            tree.dropped.push_back(Text(d.rigidBodies[i].name, sizeof d.rigidBodies[i].name));
        }
    }
    return tree;
}

bool Finite(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

} // namespace

// Output axis k is input axis from[k] times sign[k]. With the turn from y up to z up, (1, 2, 3)
// becomes (1, -3, 2).
Vec3 AxisTurn::Apply(double x, double y, double z) const
{
    const double v[3] = {x, y, z};
    return {sign[0] * v[from[0]], sign[1] * v[from[1]], sign[2] * v[from[2]]};
}

// The vector part of a quaternion lies along the rotation axis, so it turns like a point while the
// angle in w stays. This holds because both turns are proper rotations; a turn that mirrored the
// axes would also have to reverse the angle.
Quat AxisTurn::Apply(const Quat& q) const
{
    const Vec3 v = Apply(q.x, q.y, q.z);
    return {v.x, v.y, v.z, q.w};
}

// A quarter turn about x. Swapping two axes alone would mirror the data, and the one minus sign
// makes it a rotation. Recordings with another up axis get the default turn.
AxisTurn ToZUp(UpAxis recorded)
{
    AxisTurn turn;
    if (recorded == UpAxis::Y) { // (x, y, z) -> (x, -z, y)
        turn.from[1] = 2;
        turn.sign[1] = -1;
        turn.from[2] = 1;
    }
    return turn;
}

// The inverse of the turn in ToZUp: (1, -3, 2) goes back to (1, 2, 3).
AxisTurn ToYUp(UpAxis recorded)
{
    AxisTurn turn;
    if (recorded == UpAxis::Z) { // (x, y, z) -> (x, z, -y)
        turn.from[1] = 2;
        turn.from[2] = 1;
        turn.sign[2] = -1;
    }
    return turn;
}

std::string PlainName(const char* text, size_t size, const std::string& fallback)
{
    std::string name = Text(text, size);
    // Works byte by byte, so "L Knee" becomes "L_Knee" and a UTF-8 letter of two bytes becomes two
    // underscores. Different names can end up equal, which is why callers that need distinct
    // labels pass the result through Unique.
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) {
            c = '_';
        }
    }
    // The fallback applies to empty text only; a name made of spaces comes out as underscores.
    return name.empty() ? fallback : name;
}

// Fixes the order of points and analog channels for the whole export. The writers and FramePoints
// address both by position, so a change of order here changes the columns and channel numbers of
// the files. Null descriptions give an empty layout.
ExportLayout LayoutFromDescriptions(const sDataDescriptions* descriptions)
{
    ExportLayout layout;
    if (descriptions == nullptr) {
        return layout;
    }
    const int count = tavlex::BoundedCount(descriptions->count, TAVLEX_MAX_DESCRIPTIONS);
    // Points and analog channels have separate sets, so a point and a channel may carry the same
    // label.
    std::set<std::string> pointLabels, analogLabels;
    std::vector<PointSource> bodies;
    // Points: marker set markers in description order, then the rigid bodies' origins.
    for (int i = 0; i < count; ++i) {
        const sDataDescription& entry = descriptions->descriptions[i];
        if (entry.data == nullptr) {
            continue;
        }
        if (entry.type == DescriptionType_MarkerSet) {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.data);
            ++layout.markerSetCount;
            // Two forms of the name are kept: the raw one is compared with the names in the
            // frames, the cleaned one goes into labels. With the cleaned form "Left Leg" would be
            // searched as "Left_Leg" and not be found.
            const std::string setName = Text(set.name, sizeof set.name);
            const std::string setLabel = PlainName(set.name, sizeof set.name, "Set" + std::to_string(i + 1));
            for (int m = 0; m < std::max(0, set.markerCount); ++m) {
                PointSource p;
                p.kind = PointSource::Marker;
                p.setName = setName;
                p.index = m;
                // Either the array of names or a single name may be null; the marker is then
                // called by its number, M1 for the first.
                const char* marker = set.markerNames != nullptr ? set.markerNames[m] : nullptr;
                const std::string markerLabel = marker != nullptr ? PlainName(marker, TAVLEX_MAX_NAME_LENGTH,
                                                                              "M" + std::to_string(m + 1))
                                                                  : "M" + std::to_string(m + 1);
                p.label = Unique(setLabel + ":" + markerLabel, pointLabels);
                p.description = "marker " + std::to_string(m + 1) + " of " + setLabel;
                layout.points.push_back(p);
            }
        } else if (entry.type == DescriptionType_RigidBody) {
            const auto& body = *static_cast<const sRigidBodyDescription*>(entry.data);
            ++layout.rigidBodyCount;
            PointSource p;
            p.kind = PointSource::BodyOrigin;
            p.bodyId = body.id;
            p.label = PlainName(body.name, sizeof body.name, "RigidBody" + std::to_string(body.id));
            p.description = "origin of rigid body " + std::to_string(body.id);
            bodies.push_back(p);
        } else if (entry.type == DescriptionType_Skeleton) {
            layout.skeletons.push_back(TreeOf(*static_cast<const sSkeletonDescription*>(entry.data)));
        }
    }
    // Labels are made unique only now, after the markers of every set have theirs. A marker
    // therefore keeps its plain label, and a body that collides with it gets the number.
    for (PointSource& p : bodies) {
        p.label = Unique(p.label, pointLabels);
        layout.points.push_back(p);
    }
    // Analog channels: every plate's, then every device's, in description order.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            const sDataDescription& entry = descriptions->descriptions[i];
            if (entry.data == nullptr) {
                continue;
            }
            if (pass == 0 && entry.type == DescriptionType_ForcePlate) {
                const auto& plate = *static_cast<const sForcePlateDescription*>(entry.data);
                const std::string name = PlainName(plate.label, sizeof plate.label, "Plate" + std::to_string(plate.id));
                PlateGeometry geometry;
                geometry.id = plate.id;
                // -1 marks a force or moment for which no channel has been found yet.
                geometry.analogIndex.fill(-1);
                const int channels = tavlex::BoundedCount(plate.channelCount, TAVLEX_MAX_CHANNELS);
                for (int c = 0; c < channels; ++c) {
                    AnalogSource a;
                    a.plate = true;
                    a.ownerId = plate.id;
                    a.channel = c;
                    const std::string channel = Text(plate.channelNames[c], sizeof plate.channelNames[c]);
                    a.label = Unique(name + ":" + PlainName(plate.channelNames[c], sizeof plate.channelNames[c],
                                                            "Ch" + std::to_string(c + 1)),
                                     analogLabels);
                    a.description = "channel " + std::to_string(c + 1) + " of force plate " + name;
                    // The raw name is tested, since the label already has the plate's name in
                    // front and perhaps a number behind.
                    const int kind = PlateChannelKind(channel);
                    // The first channel of a kind wins. The current size of layout.analog is the
                    // index this channel gets at the push_back below, so the two must stay in this
                    // order. Moments are multiplied by 1000 to come out in N.mm: 2.5 becomes 2500.
                    if (kind >= 0 && geometry.analogIndex[static_cast<size_t>(kind)] < 0) {
                        geometry.analogIndex[static_cast<size_t>(kind)] = static_cast<int>(layout.analog.size());
                        a.units = kind < 3 ? "N" : "N.mm";
                        a.factor = kind < 3 ? 1.0 : 1000.0;
                    }
                    layout.analog.push_back(a);
                }
                const bool complete = std::all_of(geometry.analogIndex.begin(), geometry.analogIndex.end(),
                                                  [](int index) { return index >= 0; });
                // A plate lacking one of the six has no valid channel number to refer to, so its
                // geometry is left out and its name noted. The channels it does have are already
                // in layout.analog and are still exported.
                if (!complete) {
                    layout.platesLeftOut.push_back(name);
                    continue;
                }
                for (size_t k = 0; k < 4; ++k) {
                    geometry.cornersMetres[k] = {plate.corners[k][0], plate.corners[k][1], plate.corners[k][2]};
                }
                // The description's origin: geometry holds width, length, then the origin.
                geometry.originMetres = {plate.geometry[2], plate.geometry[3], plate.geometry[4]};
                layout.plates.push_back(geometry);
            } else if (pass == 1 && entry.type == DescriptionType_Device) {
                const auto& device = *static_cast<const sDeviceDescription*>(entry.data);
                const std::string name = PlainName(device.name, sizeof device.name, "Device" + std::to_string(device.id));
                // Device channels get neither units nor a factor here; what they measure is not
                // looked at.
                for (int c = 0; c < tavlex::BoundedCount(device.channelCount, TAVLEX_MAX_CHANNELS); ++c) {
                    AnalogSource a;
                    a.plate = false;
                    a.ownerId = device.id;
                    a.channel = c;
                    a.label = Unique(name + ":" + PlainName(device.channelNames[c], sizeof device.channelNames[c],
                                                            "Ch" + std::to_string(c + 1)),
                                     analogLabels);
                    a.description = "channel " + std::to_string(c + 1) + " of device " + name;
                    layout.analog.push_back(a);
                }
            }
        }
    }
    return layout;
}

// Fills `out` with one sample per layout point, in the same order. Points that the frame lacks, or
// that are not valid in it, keep x, y, z and the error at their defaults.
void FramePoints::Read(const sFrameOfMocapData& frame, bool bodyFlagsCarried, std::vector<PointSample>& out)
{
    const std::vector<PointSource>& points = mLayout.points;
    out.assign(points.size(), PointSample{});
    // resize sets only new entries to -1 and keeps the indices found in earlier frames; assign
    // would throw them away and force a search in each frame.
    mSetIndex.resize(points.size(), -1);
    mBodyIndex.resize(points.size(), -1);
    const int sets = tavlex::BoundedCount(frame.markerSetCount, TAVLEX_MAX_MARKER_SETS);
    const int bodies = tavlex::BoundedCount(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES);
    for (size_t i = 0; i < points.size(); ++i) {
        const PointSource& p = points[i];
        PointSample& s = out[i];
        if (p.kind == PointSource::Marker) {
            // Frames keep their order from one to the next: the index found last time is
            // tried first, and the names are compared only when it no longer fits.
            int& at = mSetIndex[i];
            // The range is tested before the name is read, because this frame may hold fewer sets
            // than the one the index came from.
            if (at < 0 || at >= sets ||
                std::strncmp(frame.markerSets[at].name, p.setName.c_str(), TAVLEX_MAX_NAME_LENGTH) != 0) {
                at = -1;
                for (int k = 0; k < sets; ++k) {
                    if (std::strncmp(frame.markerSets[k].name, p.setName.c_str(), TAVLEX_MAX_NAME_LENGTH) == 0) {
                        at = k;
                        break;
                    }
                }
            }
            if (at < 0) {
                continue;
            }
            const sMarkerSetData& set = frame.markerSets[at];
            // The set is there but carries no data for this marker, for example index 4 in a set
            // that now has 4 markers. The set's index is kept for the next frame.
            if (set.markers == nullptr || p.index >= set.markerCount) {
                continue;
            }
            const float* m = set.markers[p.index];
            // A marker the server does not see comes as zeros or as no number at all.
            s.valid = Finite(m[0], m[1], m[2]) && !(m[0] == 0.0f && m[1] == 0.0f && m[2] == 0.0f);
            if (s.valid) {
                s.x = m[0];
                s.y = m[1];
                s.z = m[2];
            }
        } else {
            int& at = mBodyIndex[i];
            // Same scheme as for marker sets, with the id in place of the name. A body missing
            // from the frame leaves -1, so the next frame searches again.
            if (at < 0 || at >= bodies || frame.rigidBodies[at].id != p.bodyId) {
                at = -1;
                for (int k = 0; k < bodies; ++k) {
                    if (frame.rigidBodies[k].id == p.bodyId) {
                        at = k;
                        break;
                    }
                }
            }
            if (at < 0) {
                continue;
            }
            const sRigidBodyData& b = frame.rigidBodies[at];
            // From 2.6 on the server sets bit 0 of a body's flags while it tracks the body;
            // older frames carry no flags, and every body they hold counts as tracked.
            const bool tracked = !bodyFlagsCarried || (b.flags & 0x01) != 0;
            s.valid = tracked && Finite(b.x, b.y, b.z);
            if (s.valid) {
                s.x = b.x;
                s.y = b.y;
                s.z = b.z;
                // The value after the pose is the body's mean marker error, in metres.
                if (std::isfinite(b.auxValue) && b.auxValue > 0.0f) {
                    s.errorMetres = b.auxValue;
                }
            }
        }
    }
}

namespace {

// Plates and devices are searched in their own lists, so a plate and a device with the same id are
// not mixed up. The pointer returned points into `frame` and is good only as long as the frame's
// data is.
const sChannelData* FindChannel(const sFrameOfMocapData& frame, const AnalogSource& source)
{
    const bool plate = source.plate;
    const int count = plate ? tavlex::BoundedCount(frame.forcePlateCount, TAVLEX_MAX_FORCE_PLATES)
                            : tavlex::BoundedCount(frame.deviceCount, TAVLEX_MAX_DEVICES);
    for (int k = 0; k < count; ++k) {
        const int32_t id = plate ? frame.forcePlates[k].id : frame.devices[k].id;
        const int channels = plate ? frame.forcePlates[k].channelCount : frame.devices[k].channelCount;
        if (id == source.ownerId) {
            // The first entry with the right id decides: if it has too few channels the answer is
            // null, and later entries with the same id are not tried.
            if (source.channel >= tavlex::BoundedCount(channels, TAVLEX_MAX_CHANNELS)) {
                return nullptr;
            }
            return plate ? &frame.forcePlates[k].channels[source.channel] : &frame.devices[k].channels[source.channel];
        }
    }
    return nullptr;
}

} // namespace

// Returns false and leaves `value` untouched if the frame has no such channel or the channel has
// no samples. The caller then chooses what a missing value looks like: 0 in the C3D file, an empty
// cell in the CSV.
bool AnalogValue(const sFrameOfMocapData& frame, const AnalogSource& source, int sample, float& value)
{
    const sChannelData* channel = FindChannel(frame, source);
    if (channel == nullptr) {
        return false;
    }
    const int samples = tavlex::BoundedCount(channel->frameCount, TAVLEX_MAX_CHANNEL_FRAMES);
    if (samples == 0) {
        return false;
    }
    // Past its end a channel holds its last sample: with 3 samples, asking for sample 5 reads
    // index 2. The unit factor is applied here, so callers get values in the layout's units.
    // `sample` must not be negative.
    value = static_cast<float>(channel->values[std::min(sample, samples - 1)] * source.factor);
    return true;
}

// The channel with the most samples sets the result, and shorter ones are filled up by
// AnalogValue. The result is 0 when the frame has none of the layout's channels, which is why the
// writers raise it to at least 1.
int AnalogSamplesIn(const sFrameOfMocapData& frame, const ExportLayout& layout)
{
    int most = 0;
    for (const AnalogSource& a : layout.analog) {
        if (const sChannelData* channel = FindChannel(frame, a)) {
            most = std::max(most, tavlex::BoundedCount(channel->frameCount, TAVLEX_MAX_CHANNEL_FRAMES));
        }
    }
    return most;
}

} // namespace tavlexexport
