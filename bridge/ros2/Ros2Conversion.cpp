// Ros2Conversion.cpp - names, axes, stamps, plates and frames for the ROS 2 bridge.
#include "Ros2Conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tavlexros2 {

namespace {

// Plain ASCII ranges instead of isalnum, so the locale has no say, and each byte of a multi-byte
// UTF-8 character counts as illegal.
bool LegalByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// strnlen stops at the field's size, so a field filled to its last byte with no terminator is
// still read within bounds.
std::string FieldText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// sin 45 degrees: the half-angle of the quarter turn about X that takes Y-up to Z-up.
constexpr double kHalfSqrt2 = 0.70710678118654752440;

// Hamilton product with w stored last. The order matters: the result turns by b first, then by a.
Quat Multiply(const Quat& a, const Quat& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Length(const Vec3& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
Vec3 Scaled(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// The quaternion of the rotation whose matrix has columns x, y, z (orthonormal, right-handed).
Quat FromAxes(const Vec3& x, const Vec3& y, const Vec3& z)
{
    const double m00 = x.x, m10 = x.y, m20 = x.z;
    const double m01 = y.x, m11 = y.y, m21 = y.z;
    const double m02 = z.x, m12 = z.y, m22 = z.z;
    const double trace = m00 + m11 + m22;
    Quat q;
    // The trace equals 4w² - 1, so a positive one means w is above one half and s = 4w is a sound
    // divisor. Otherwise the largest diagonal entry picks the largest of x, y and z to divide by.
    // The identity has trace 3, s = 4 and w = 1; a half turn about X has trace -1, takes the next
    // branch with s = 4 and gives (1, 0, 0, 0).
    if (trace > 0.0) {
        const double s = std::sqrt(trace + 1.0) * 2.0;
        q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25 * s};
    } else if (m00 > m11 && m00 > m22) {
        const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2.0;
        q = {0.25 * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
    } else if (m11 > m22) {
        const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2.0;
        q = {(m01 + m10) / s, 0.25 * s, (m12 + m21) / s, (m02 - m20) / s};
    } else {
        const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2.0;
        q = {(m02 + m20) / s, (m12 + m21) / s, 0.25 * s, (m10 - m01) / s};
    }
    return q;
}

} // namespace

// Illegal bytes become '_', runs of '_' shrink to one and both ends are trimmed: " Left--Hand! "
// gives "Left_Hand". With the stem "body", "3rd" gives "body_3rd" and "!!" gives "body". The stem
// goes in unchecked, so it must be a legal name itself. A name that has been through here once
// comes out unchanged the second time.
std::string LegalName(const std::string& text, const std::string& stem)
{
    std::string name;
    for (char c : text) {
        const char legal = LegalByte(c) ? c : '_';
        if (legal == '_' && (name.empty() || name.back() == '_')) {
            continue; // no leading '_', no "__"
        }
        name += legal;
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    if (name.empty()) {
        return stem;
    }
    if (name[0] >= '0' && name[0] <= '9') {
        name = stem + "_" + name;
    }
    return name;
}

// The result has one name per text, in the same order; SceneFromDescriptions relies on that to
// find names by index. {"A", "A", "A_2"} gives "A", "A_3", "A_2".
std::vector<std::string> UniqueLegalNames(const std::vector<std::string>& texts, const std::string& stem)
{
    std::vector<std::string> names;
    names.reserve(texts.size());
    // Every plain legal name is reserved first, so "A_2" given by the server keeps its name
    // even when a second "A" comes before it.
    std::multiset<std::string> plain;
    for (const std::string& text : texts) {
        plain.insert(LegalName(text, stem));
    }
    std::set<std::string> taken;
    for (const std::string& text : texts) {
        const std::string base = LegalName(text, stem);
        std::string name = base;
        // Numbered names avoid every plain one, so a base is found taken here only when an earlier
        // text gave the same base. The first holder keeps it bare.
        if (taken.count(name) != 0) {
            for (int n = 2;; ++n) {
                name = base + "_" + std::to_string(n);
                if (taken.count(name) == 0 && plain.count(name) == 0) {
                    break;
                }
            }
        }
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

// Each part between slashes is made legal by itself and empty parts vanish: "/lab//rig 1/" gives
// "lab/rig_1". The result has no slash at either end, which is the form PoseTopic expects.
std::string LegalNamespace(const std::string& text)
{
    std::string result;
    size_t start = 0;
    // With <=, start may equal the size after a trailing slash; substr then yields an empty part,
    // and the next start ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = text.substr(start, end - start);
        if (!part.empty()) {
            result += (result.empty() ? "" : "/") + LegalName(part, "ns");
        }
        start = end + 1;
    }
    return result;
}

// ROS 2 puts "rt" before a topic's name on the DDS side. The topic must bring its own leading
// slash: "/lab/Hand/pose" becomes "rt/lab/Hand/pose".
std::string DdsTopicName(const std::string& rosTopic) { return "rt" + rosTopic; }

std::string PoseTopic(const std::string& ns, const std::string& body)
{
    return (ns.empty() ? "" : "/" + ns) + "/" + body + "/pose";
}

// Y-up to Z-up is a quarter turn about X, so (1, 2, 3) becomes (1, -3, 2). The minus sign keeps
// the axes right-handed.
Vec3 ToRosWorld(const Vec3& p, UpAxis up)
{
    if (up == UpAxis::Z) {
        return p;
    }
    return {p.x, -p.z, p.y};
}

// The turn is multiplied on the left only: the world changes, the body's own axes do not. A body
// with the identity orientation in a Y-up world therefore comes out as (0.7071, 0, 0, 0.7071), its
// own Y along the new Z.
Quat ToRosWorld(const Quat& q, UpAxis up)
{
    if (up == UpAxis::Z) {
        return q;
    }
    return Multiply(Quat{kHalfSqrt2, 0.0, 0.0, kHalfSqrt2}, q);
}

Pose ToRosWorld(const Pose& pose, UpAxis up) { return {ToRosWorld(pose.position, up), ToRosWorld(pose.orientation, up)}; }

// An age of 0.005 s moves the stamp back by 5,000,000 ns; a negative age moves it forward. llround
// needs a finite value that fits, so the age should have passed UsableAge first.
int64_t CaptureTimeNanoseconds(int64_t realtimeNow, double ageSeconds)
{
    return realtimeNow - static_cast<int64_t>(std::llround(ageSeconds * 1e9));
}

bool UsableAge(double ageSeconds)
{
    // A frame older than an hour, or from more than a second ahead, says the estimate is not
    // one to stamp by (it is the lowest double while there is none).
    return std::isfinite(ageSeconds) && ageSeconds > -1.0 && ageSeconds < 3600.0;
}

Stamp StampFromNanoseconds(int64_t nanoseconds)
{
    int64_t seconds = nanoseconds / 1000000000;
    int64_t rest = nanoseconds % 1000000000;
    // Division truncates towards zero, so a time before the epoch leaves a negative rest, which
    // the unsigned nanosec cannot hold. For -1 ns this borrows a second: sec -1, nanosec
    // 999999999.
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    Stamp stamp;
    stamp.sec = static_cast<int32_t>(seconds);
    stamp.nanosec = static_cast<uint32_t>(rest);
    return stamp;
}

// The origin is the mean of the corners, X runs from corner 0 to corner 1, Z is the upward normal
// and Y completes the set. Corners that span no plate still get their centre as position, with
// valid not set here.
PlateFrame PlateFromCorners(const float corners[4][3], UpAxis up)
{
    Vec3 c[4];
    Vec3 centre;
    for (int i = 0; i < 4; ++i) {
        // Corners are turned into the ROS world before anything is measured, so the later test on
        // z.z really asks about up.
        c[i] = ToRosWorld(Vec3{corners[i][0], corners[i][1], corners[i][2]}, up);
        centre = {centre.x + c[i].x / 4.0, centre.y + c[i].y / 4.0, centre.z + c[i].z / 4.0};
    }
    PlateFrame frame;
    frame.pose.position = centre;
    const Vec3 along = Sub(c[1], c[0]);
    const Vec3 across = Sub(c[3], c[0]);
    Vec3 normal = Cross(along, across);
    const double alongLength = Length(along);
    const double normalLength = Length(normal);
    // Corners closer than a micrometre or all on one line span no plate.
    if (!(alongLength > 1e-6) || !(normalLength > 1e-12 * (1.0 + alongLength * alongLength))) {
        return frame;
    }
    const Vec3 x = Scaled(along, 1.0 / alongLength);
    Vec3 z = Scaled(normal, 1.0 / normalLength);
    if (z.z < 0.0) {
        z = Scaled(z, -1.0); // the corners may run either way round: the plate faces up
    }
    // Y is taken after the flip, so the axes stay right-handed whichever way the corners run. It
    // is square to X even if the plate's edges are not.
    const Vec3 y = Cross(z, x);
    frame.pose.orientation = FromAxes(x, y, z);
    frame.valid = true;
    return frame;
}

// Works in three steps: collect the entries, give out names once all are known, then join marker
// sets to bodies. Strings are copied into the scene; the marker set pointers are used only during
// this call.
Scene SceneFromDescriptions(const sDataDescriptions* descriptions, UpAxis up, const std::string& worldFrame)
{
    Scene scene;
    if (descriptions == nullptr) {
        return scene;
    }
    const int count = std::max(0, std::min(descriptions->count, TAVLEX_MAX_DESCRIPTIONS));
    std::vector<std::string> bodyTexts, plateTexts;
    std::map<std::string, const sMarkerSetDescription*> markerSets;
    for (int i = 0; i < count; ++i) {
        const sDataDescription& entry = descriptions->descriptions[i];
        if (entry.data == nullptr) {
            continue;
        }
        if (entry.type == DescriptionType_RigidBody) {
            const auto* body = static_cast<const sRigidBodyDescription*>(entry.data);
            SceneBody sceneBody;
            sceneBody.id = body->id;
            sceneBody.description = FieldText(body->name, sizeof body->name);
            // The check comes before anything is pushed, so bodies, bodyTexts and the indices in
            // bodyIndex stay in step.
            if (scene.bodyIndex.count(body->id) != 0) {
                continue; // one id, one topic: the first description holds
            }
            scene.bodyIndex[body->id] = scene.bodies.size();
            bodyTexts.push_back(sceneBody.description.empty() ? "body_" + std::to_string(body->id)
                                                              : sceneBody.description);
            scene.bodies.push_back(sceneBody);
        } else if (entry.type == DescriptionType_ForcePlate) {
            const auto* plate = static_cast<const sForcePlateDescription*>(entry.data);
            ScenePlate scenePlate;
            scenePlate.id = plate->id;
            scenePlate.description = FieldText(plate->label, sizeof plate->label);
            scenePlate.frame = PlateFromCorners(plate->corners, up);
            plateTexts.push_back(scenePlate.description.empty() ? "plate_" + std::to_string(plate->id)
                                                                : scenePlate.description);
            scene.plates.push_back(scenePlate);
        } else if (entry.type == DescriptionType_MarkerSet) {
            const auto* set = static_cast<const sMarkerSetDescription*>(entry.data);
            markerSets[FieldText(set->name, sizeof set->name)] = set;
        }
    }
    // The world frame goes first, so it keeps its name and a body called like it is renamed.
    const size_t reserved = worldFrame.empty() ? 0 : 1;
    std::vector<std::string> texts;
    if (reserved != 0) {
        texts.push_back(worldFrame);
    }
    texts.insert(texts.end(), bodyTexts.begin(), bodyTexts.end());
    const std::vector<std::string> bodyNames = UniqueLegalNames(texts, "body");
    for (size_t i = 0; i < scene.bodies.size(); ++i) {
        // Slot 0 belongs to the world frame when there is one, hence the offset. With the world
        // frame "world", a body "world" becomes "world_2".
        scene.bodies[i].name = bodyNames[reserved + i];
    }
    // Plates share the TF tree with the bodies: their names must not take a body's. The body
    // names are legal already, so they come out of this as they went in.
    std::vector<std::string> all = bodyNames;
    all.insert(all.end(), plateTexts.begin(), plateTexts.end());
    const std::vector<std::string> allNames = UniqueLegalNames(all, "plate");
    for (size_t i = 0; i < scene.plates.size(); ++i) {
        // Plates follow the world frame and the bodies: with a world frame and two bodies, the
        // first plate's name is at index 3.
        scene.plates[i].name = allNames[reserved + bodyTexts.size() + i];
    }
    for (const SceneBody& body : scene.bodies) {
        // The join uses the raw description, not the legal name, so a renamed body still finds its
        // marker set.
        const auto set = markerSets.find(body.description);
        if (set == markerSets.end() || set->second->markerNames == nullptr) {
            continue;
        }
        const int markers = std::max(0, std::min(set->second->markerCount, 0xFFFF));
        for (int m = 0; m < markers; ++m) {
            const char* markerName = set->second->markerNames[m];
            if (markerName == nullptr) {
                continue;
            }
            // The body id goes in the upper 16 bits and the marker's place, counted from 1, in the
            // lower: body 3, first marker, gives 196609. The cap of 0xFFFF above keeps m + 1 out
            // of the upper half. ConvertFrame looks labeled markers up by this key.
            const uint32_t id = (static_cast<uint32_t>(body.id) << 16) | static_cast<uint32_t>(m + 1);
            scene.markerNames[static_cast<int32_t>(id)] = FieldText(markerName, TAVLEX_MAX_NAME_LENGTH);
        }
    }
    return scene;
}

// Order counts: the same bodies listed in another order make a different scene, as samples refer
// to bodies by index.
bool SameScene(const Scene& a, const Scene& b)
{
    if (a.bodies.size() != b.bodies.size() || a.plates.size() != b.plates.size() ||
        a.markerNames != b.markerNames) {
        return false;
    }
    for (size_t i = 0; i < a.bodies.size(); ++i) {
        if (a.bodies[i].id != b.bodies[i].id || a.bodies[i].name != b.bodies[i].name) {
            return false;
        }
    }
    for (size_t i = 0; i < a.plates.size(); ++i) {
        const Pose& p = a.plates[i].frame.pose;
        const Pose& q = b.plates[i].frame.pose;
        if (a.plates[i].id != b.plates[i].id || a.plates[i].name != b.plates[i].name ||
            std::memcmp(&p, &q, sizeof p) != 0) {
            return false;
        }
    }
    return true;
}

// Without flags only the quaternion decides: all zeros is no rotation, so such a body has no pose
// to publish.
bool Tracked(const sRigidBodyData& body, bool flagsCarried)
{
    if (flagsCarried && (body.flags & 0x0001) == 0) {
        return false;
    }
    return body.qx != 0.0f || body.qy != 0.0f || body.qz != 0.0f || body.qw != 0.0f;
}

// Refills out, whose vectors can keep their storage from frame to frame. The scene must outlive
// out and stay unchanged while it is in use, as marker samples point into its names.
void ConvertFrame(const sFrameOfMocapData& frame, const Scene& scene, UpAxis up, bool flagsCarried, Stamp stamp,
                  FrameSamples& out)
{
    out.frameNumber = static_cast<uint32_t>(frame.frameNumber);
    out.stamp = stamp;
    out.bodies.clear();
    out.markers.clear();
    out.untracked = 0;
    out.undescribed = 0;
    const int bodies = std::max(0, std::min(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES));
    for (int i = 0; i < bodies; ++i) {
        const sRigidBodyData& body = frame.rigidBodies[i];
        const auto index = scene.bodyIndex.find(body.id);
        // Looked up before the tracking test, so a body left out is counted once, as undescribed
        // or as untracked.
        if (index == scene.bodyIndex.end()) {
            ++out.undescribed;
            continue;
        }
        if (!Tracked(body, flagsCarried)) {
            ++out.untracked;
            continue;
        }
        BodySample sample;
        sample.body = index->second;
        sample.pose = ToRosWorld(Pose{Vec3{body.x, body.y, body.z}, Quat{body.qx, body.qy, body.qz, body.qw}}, up);
        out.bodies.push_back(sample);
    }
    const int markers = std::max(0, std::min(frame.labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS));
    for (int i = 0; i < markers; ++i) {
        const sLabeledMarkerData& marker = frame.labeledMarkers[i];
        MarkerSample sample;
        sample.id = marker.id;
        const auto name = scene.markerNames.find(marker.id);
        // A marker with no known name is still passed on, with a null name that readers must
        // check.
        sample.name = name == scene.markerNames.end() ? nullptr : &name->second;
        sample.position = ToRosWorld(Vec3{marker.x, marker.y, marker.z}, up);
        out.markers.push_back(sample);
    }
}

} // namespace tavlexros2
