// ViewFrameJson.cpp - frames and the scene as the browser page of `tavlex view` reads them.
#include "ViewFrameJson.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "TavlexClient.h"
#include "TavlexFrameSections.h"

namespace tavlexview {

namespace {

// strnlen stops at the field's size, so a name that fills its array without a terminator is not
// read past the end.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Ten micrometres (or 1e-5 of a unit) is finer than any tracking system resolves, and keeps the
// numbers short: a float widened to double would print with seventeen digits.
Json Number(float value)
{
    // JSON has no NaN or infinity, so the page gets null for them.
    if (!std::isfinite(value)) {
        return nullptr;
    }
    const double wide = value;
    // 0.1f widens to 0.10000000149; times 1e5 and rounded that is 10000, and divided again it
    // prints as 0.1. From 1e9 on, neighbouring floats are at least 64 apart, so there are no
    // decimals to round.
    return std::fabs(wide) < 1e9 ? std::round(wide * 1e5) / 1e5 : wide;
}

template <size_t N>
Json Numbers(const std::array<float, N>& values)
{
    // Started as an array so that no values give an empty list rather than null.
    Json j = Json::array();
    for (float v : values) {
        j.push_back(Number(v));
    }
    return j;
}

// A value that is not finite stays in the list as null, so the later ones keep their index: marker
// coordinates stay in threes and channels stay in step with their names.
Json Numbers(const std::vector<float>& values)
{
    Json j = Json::array();
    for (float v : values) {
        j.push_back(Number(v));
    }
    return j;
}

// The id is passed apart from the body because a bone's must go through BoneId first, while a
// rigid body's is used as it is.
void CopyPose(const sRigidBodyData& body, int32_t id, ViewPose& pose)
{
    pose.id = id;
    pose.position = {body.x, body.y, body.z};
    pose.orientation = {body.qx, body.qy, body.qz, body.qw};
}

Json PoseToJson(const ViewPose& pose)
{
    return Json{{"id", pose.id}, {"position", Numbers(pose.position)}, {"orientation", Numbers(pose.orientation)}};
}

// A bone arrives with its skeleton's id in the upper 16 bits; the descriptions name bones by
// the lower 16 bits alone, so the page gets those.
int32_t BoneId(int32_t packed)
{
    // 131077 is 2 * 65536 + 5: skeleton 2, bone 5, so the page gets 5. With skeleton 0 the id is
    // returned unchanged.
    int skeleton = 0, bone = 0;
    TavlexClient::DecodeID(static_cast<uint32_t>(packed), &skeleton, &bone);
    return skeleton != 0 ? bone : packed;
}

Json BodyDescriptionToJson(const sRigidBodyDescription& d)
{
    return Json{{"id", d.id}, {"name", Field(d.name, sizeof d.name)}, {"parentId", d.parentId}};
}

} // namespace

// Copies what the page draws out of the frame into vectors the view owns, including the bones and
// other markers the frame holds by pointer. The counts come with the frame, so each goes through
// BoundedCount with its limit before it sizes a vector or runs a loop.
void CopyViewFrame(const sFrameOfMocapData& frame, ViewFrame& view)
{
    view.frameNumber = frame.frameNumber;
    view.timestamp = frame.timestamp;
    view.timecode = frame.timecode;
    view.timecodeSubframe = frame.timecodeSubframe;

    const int bodies = tavlex::BoundedCount(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES);
    view.rigidBodies.resize(static_cast<size_t>(bodies));
    for (int i = 0; i < bodies; ++i) {
        CopyPose(frame.rigidBodies[i], frame.rigidBodies[i].id, view.rigidBodies[static_cast<size_t>(i)]);
    }

    const int skeletons = tavlex::BoundedCount(frame.skeletonCount, TAVLEX_MAX_SKELETONS);
    view.skeletons.resize(static_cast<size_t>(skeletons));
    for (int s = 0; s < skeletons; ++s) {
        const sSkeletonData& in = frame.skeletons[s];
        ViewSkeleton& out = view.skeletons[static_cast<size_t>(s)];
        out.id = in.id;
        // A skeleton without a bone array keeps its entry and id, with no bones.
        const int bones = in.rigidBodies ? tavlex::BoundedCount(in.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES) : 0;
        out.bones.resize(static_cast<size_t>(bones));
        for (int b = 0; b < bones; ++b) {
            CopyPose(in.rigidBodies[b], BoneId(in.rigidBodies[b].id), out.bones[static_cast<size_t>(b)]);
        }
    }

    const int labeled = tavlex::BoundedCount(frame.labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS);
    // Coordinates lie flat, three per marker, with the ids in a parallel list: marker 2 has its x,
    // y and z at 6, 7 and 8 and its id at 2.
    view.labeledMarkers.resize(static_cast<size_t>(labeled) * 3);
    view.labeledMarkerIds.resize(static_cast<size_t>(labeled));
    for (int i = 0; i < labeled; ++i) {
        const sLabeledMarkerData& m = frame.labeledMarkers[i];
        const size_t k = static_cast<size_t>(i) * 3;
        view.labeledMarkers[k] = m.x;
        view.labeledMarkers[k + 1] = m.y;
        view.labeledMarkers[k + 2] = m.z;
        view.labeledMarkerIds[static_cast<size_t>(i)] = m.id;
    }

    // The limit is a third of the largest int, so three coordinates per marker still count within
    // an int; a null pointer counts as no markers.
    const int other = frame.otherMarkers ? tavlex::BoundedCount(frame.otherMarkerCount, std::numeric_limits<int>::max() / 3) : 0;
    view.otherMarkers.resize(static_cast<size_t>(other) * 3);
    for (int i = 0; i < other; ++i) {
        // Copies one whole position over three floats, so sMarkerPosition must stay exactly three
        // floats in x, y, z order.
        std::memcpy(&view.otherMarkers[static_cast<size_t>(i) * 3], frame.otherMarkers[i], sizeof(sMarkerPosition));
    }

    const int plates = tavlex::BoundedCount(frame.forcePlateCount, TAVLEX_MAX_FORCE_PLATES);
    view.forcePlates.resize(static_cast<size_t>(plates));
    for (int p = 0; p < plates; ++p) {
        const sForcePlateData& in = frame.forcePlates[p];
        ViewPlate& out = view.forcePlates[static_cast<size_t>(p)];
        out.id = in.id;
        const int channels = tavlex::BoundedCount(in.channelCount, TAVLEX_MAX_CHANNELS);
        out.channels.resize(static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            // A channel may carry several samples per frame: the newest is the one to draw.
            const int samples = tavlex::BoundedCount(in.channels[c].frameCount, TAVLEX_MAX_CHANNEL_FRAMES);
            // With 10 samples this takes values[9]. A channel without samples becomes NaN, which
            // Number later writes as null, so the page can tell it from a reading of zero.
            out.channels[static_cast<size_t>(c)] =
                samples > 0 ? in.channels[c].values[samples - 1] : std::numeric_limits<float>::quiet_NaN();
        }
    }
}

// Builds the message from the copied view alone, without the client's frame. Every list is written
// even when empty, so the page finds the same keys in each frame.
Json ViewFrameToJson(const ViewFrame& view)
{
    Json j;
    j["frameNumber"] = view.frameNumber;
    // Not passed through Number: the timestamp keeps its full precision, and only a value JSON
    // cannot hold becomes null.
    j["timestamp"] = std::isfinite(view.timestamp) ? Json(view.timestamp) : Json(nullptr);
    char timecode[32] = "";
    // A timecode that cannot be put into text is sent as an empty string, so the key is always
    // there.
    if (TavlexClient::TimecodeStringify(view.timecode, view.timecodeSubframe, timecode, sizeof timecode)) {
        j["timecode"] = timecode;
    } else {
        j["timecode"] = "";
    }
    Json bodies = Json::array();
    for (const ViewPose& pose : view.rigidBodies) {
        bodies.push_back(PoseToJson(pose));
    }
    j["rigidBodies"] = std::move(bodies);
    Json skeletons = Json::array();
    for (const ViewSkeleton& skeleton : view.skeletons) {
        Json bones = Json::array();
        for (const ViewPose& pose : skeleton.bones) {
            bones.push_back(PoseToJson(pose));
        }
        skeletons.push_back(Json{{"id", skeleton.id}, {"bones", std::move(bones)}});
    }
    j["skeletons"] = std::move(skeletons);
    j["labeledMarkers"] = Numbers(view.labeledMarkers);
    j["labeledMarkerIds"] = view.labeledMarkerIds;
    j["otherMarkers"] = Numbers(view.otherMarkers);
    Json plates = Json::array();
    for (const ViewPlate& plate : view.forcePlates) {
        plates.push_back(Json{{"id", plate.id}, {"channels", Numbers(plate.channels)}});
    }
    j["forcePlates"] = std::move(plates);
    return j;
}

const char* UpAxisName(UpAxis axis) { return axis == UpAxis::Z ? "z" : "y"; }

// Guesses the up axis from how the force plates lie, taking them to be flat on the floor. Y is the
// answer whenever the plates do not clearly say otherwise: no descriptions, no plates, or a corner
// that is not finite.
UpAxis UpAxisFromPlates(const sDataDescriptions* descriptions)
{
    if (descriptions == nullptr) {
        return UpAxis::Y;
    }
    // Spread of the corners along each axis, over every plate.
    float low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    // False until the first corner has set the bounds. Widening from the initial zeros instead
    // would count the origin as a corner: plates lying flat at z = 0.5 would show a spread of 0.5
    // along z rather than 0.
    bool any = false;
    for (int i = 0; i < tavlex::BoundedCount(descriptions->count, TAVLEX_MAX_DESCRIPTIONS); ++i) {
        const sDataDescription& d = descriptions->descriptions[i];
        if (d.type != DescriptionType_ForcePlate || d.data == nullptr) {
            continue;
        }
        const auto* plate = static_cast<const sForcePlateDescription*>(d.data);
        for (const auto& corner : plate->corners) {
            for (int a = 0; a < 3; ++a) {
                // One unusable corner settles the answer for all plates; it is not skipped.
                if (!std::isfinite(corner[a])) {
                    return UpAxis::Y;
                }
                low[a] = any ? std::fmin(low[a], corner[a]) : corner[a];
                high[a] = any ? std::fmax(high[a], corner[a]) : corner[a];
            }
            any = true;
        }
    }
    if (!any) {
        return UpAxis::Y;
    }
    // A plate reaching 0.4 along y and 0 along z gives Z; one reaching 0 along y and 0.4 along z
    // gives Y. Asking for spread along y as well keeps plates whose corners all coincide at Y.
    const float spreadY = high[1] - low[1], spreadZ = high[2] - low[2];
    // Flat along z while spread along y: the floor is the x-y plane.
    return spreadZ < 1e-3f && spreadY > 1e-2f ? UpAxis::Z : UpAxis::Y;
}

// Sorts the mixed list of descriptions into one list per kind, each in the order received. Null
// descriptions give the server's details and four empty lists. The up axis is the caller's choice
// and is not worked out here.
Json ViewSceneToJson(const sServerDescription& server, const sDataDescriptions* descriptions, UpAxis up)
{
    Json j;
    char version[32], protocol[16];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", server.hostVersion[0], server.hostVersion[1],
                  server.hostVersion[2], server.hostVersion[3]);
    std::snprintf(protocol, sizeof protocol, "%u.%u", server.protocolVersion[0], server.protocolVersion[1]);
    char address[16];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", server.hostIP[0], server.hostIP[1], server.hostIP[2],
                  server.hostIP[3]);
    j["server"] = Json{{"application", Field(server.hostApp, sizeof server.hostApp)},
                       {"version", version},
                       {"protocol", protocol},
                       {"address", address}};
    j["upAxis"] = UpAxisName(up);
    Json bodies = Json::array(), skeletons = Json::array(), plates = Json::array(), sets = Json::array();
    const int count = descriptions ? tavlex::BoundedCount(descriptions->count, TAVLEX_MAX_DESCRIPTIONS) : 0;
    for (int i = 0; i < count; ++i) {
        const sDataDescription& d = descriptions->descriptions[i];
        if (d.data == nullptr) {
            continue;
        }
        // The type says what `data` points at, so each cast holds only inside its own case; a type
        // with no case is left out of the scene.
        switch (d.type) {
        case DescriptionType_RigidBody:
            bodies.push_back(BodyDescriptionToJson(*static_cast<const sRigidBodyDescription*>(d.data)));
            break;
        case DescriptionType_Skeleton: {
            const auto& s = *static_cast<const sSkeletonDescription*>(d.data);
            Json bones = Json::array();
            for (int b = 0; b < tavlex::BoundedCount(s.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES); ++b) {
                bones.push_back(BodyDescriptionToJson(s.rigidBodies[b]));
            }
            skeletons.push_back(Json{{"id", s.id}, {"name", Field(s.name, sizeof s.name)}, {"bones", std::move(bones)}});
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& p = *static_cast<const sForcePlateDescription*>(d.data);
            Json corners = Json::array();
            for (const auto& corner : p.corners) {
                // Corners are rounded like the frame's numbers, and one that is not finite reaches
                // the page as null.
                corners.push_back(Json::array({Number(corner[0]), Number(corner[1]), Number(corner[2])}));
            }
            Json names = Json::array();
            // Names keep the channel order, so a name and the frame's value for that channel share
            // an index.
            for (int c = 0; c < tavlex::BoundedCount(p.channelCount, TAVLEX_MAX_CHANNELS); ++c) {
                names.push_back(Field(p.channelNames[c], sizeof p.channelNames[c]));
            }
            plates.push_back(Json{{"id", p.id},
                                  {"label", Field(p.label, sizeof p.label)},
                                  {"corners", std::move(corners)},
                                  {"channelNames", std::move(names)}});
            break;
        }
        case DescriptionType_MarkerSet: {
            const auto& m = *static_cast<const sMarkerSetDescription*>(d.data);
            sets.push_back(Field(m.name, sizeof m.name));
            break;
        }
        default:
            break;
        }
    }
    j["rigidBodies"] = std::move(bodies);
    j["skeletons"] = std::move(skeletons);
    j["forcePlates"] = std::move(plates);
    j["markerSets"] = std::move(sets);
    return j;
}

// The blank line at the end is what makes the browser deliver the event. `data` must be a single
// line: a line break inside it would end the data field early, and the rest would not be read as
// data.
std::string SseEvent(const std::string& name, const std::string& data)
{
    return "event: " + name + "\ndata: " + data + "\n\n";
}

} // namespace tavlexview
