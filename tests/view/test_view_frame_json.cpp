// Frames and descriptions as the page of `tavlex view` reads them.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ViewFrameJson.h"

namespace {

using tavlexview::CopyViewFrame;
using tavlexview::Json;
using tavlexview::ViewFrame;
using tavlexview::ViewFrameToJson;

// The frame record is large (tens of kilobytes): on the heap, zeroed like the library's.
std::unique_ptr<sFrameOfMocapData> NewFrame()
{
    auto frame = std::make_unique<sFrameOfMocapData>();
    // With every count at zero and every pointer null, a test sets only the sections it is about
    // and the others come out empty.
    std::memset(static_cast<void*>(frame.get()), 0, sizeof(sFrameOfMocapData));
    return frame;
}

void SetBody(sRigidBodyData& body, int32_t id, float x, float y, float z)
{
    // Writes only the id and the pose. The orientation is a quarter turn about y (sin 45° = cos
    // 45° = 0.7071), the same for each body, so a test needs to tell bodies apart by id and
    // position.
    body.id = id;
    body.x = x;
    body.y = y;
    body.z = z;
    body.qx = 0.0f;
    body.qy = 0.70710677f;
    body.qz = 0.0f;
    body.qw = 0.70710677f;
}

Json Triple(double a, double b, double c) { return Json::array({a, b, c}); }

TEST(ViewFrameJson, EverySectionThePageDraws)
{
    auto frame = NewFrame();
    // The values here are mostly exact in binary (39.25, 0.5, -0.125), so they survive the
    // widening from float to double and can be compared with ==. The orientation is the exception
    // and shows the rounding.
    frame->frameNumber = 4711;
    frame->timestamp = 39.25;
    // One byte per field with the hours on top, 0x01020304 in all. The subframe is a separate
    // field and becomes the ".0" at the end of the text.
    frame->timecode = (1u << 24) | (2u << 16) | (3u << 8) | 4u; // 01:02:03:04
    frame->timecodeSubframe = 0;

    frame->rigidBodyCount = 2;
    SetBody(frame->rigidBodies[0], 1, 0.5f, 1.25f, -2.0f);
    SetBody(frame->rigidBodies[1], 7, -0.125f, 0.0f, 3.5f);

    sRigidBodyData bones[2];
    // The ids are 196609 and 196610 here, and the page must see 1 and 2.
    SetBody(bones[0], (3 << 16) | 1, 0.0f, 1.0f, 0.0f);
    SetBody(bones[1], (3 << 16) | 2, 0.0f, 1.5f, 0.0f);
    frame->skeletonCount = 1;
    frame->skeletons[0].id = 3;
    frame->skeletons[0].rigidBodyCount = 2;
    // The record only points at the bones, as it does at the other markers below. Both arrays are
    // locals of the test and must live until CopyViewFrame has read them.
    frame->skeletons[0].rigidBodies = bones;

    frame->labeledMarkerCount = 1;
    // 65538, which also has bits above the lower 16. Unlike a bone's id it must reach the page
    // unchanged.
    frame->labeledMarkers[0].id = 0x10002;
    frame->labeledMarkers[0].x = 0.25f;
    frame->labeledMarkers[0].y = 0.5f;
    frame->labeledMarkers[0].z = 0.75f;

    sMarkerPosition other[2] = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
    frame->otherMarkerCount = 2;
    frame->otherMarkers = other;

    frame->forcePlateCount = 1;
    frame->forcePlates[0].id = 5;
    frame->forcePlates[0].channelCount = 3;
    // Several samples per frame: the newest is drawn. A channel without samples has no value.
    frame->forcePlates[0].channels[0].frameCount = 3;
    // Samples 0 and 2 differ and sample 1 stays 0, so only a reader that takes index frameCount -
    // 1 = 2 arrives at 12.5.
    frame->forcePlates[0].channels[0].values[0] = 1.0f;
    frame->forcePlates[0].channels[0].values[2] = 12.5f;
    frame->forcePlates[0].channels[1].frameCount = 1;
    frame->forcePlates[0].channels[1].values[0] = -3.0f;
    frame->forcePlates[0].channels[2].frameCount = 0;

    ViewFrame view;
    CopyViewFrame(*frame, view);
    const Json j = ViewFrameToJson(view);

    EXPECT_EQ(j["frameNumber"], 4711);
    EXPECT_EQ(j["timestamp"], 39.25);
    EXPECT_EQ(j["timecode"], "01:02:03:04.0");
    ASSERT_EQ(j["rigidBodies"].size(), 2u);
    EXPECT_EQ(j["rigidBodies"][0]["id"], 1);
    EXPECT_EQ(j["rigidBodies"][0]["position"], Triple(0.5, 1.25, -2.0));
    // 0.70710677 is rounded to five decimals.
    EXPECT_EQ(j["rigidBodies"][0]["orientation"], Json::array({0.0, 0.70711, 0.0, 0.70711}));
    EXPECT_EQ(j["rigidBodies"][1]["id"], 7);
    EXPECT_EQ(j["rigidBodies"][1]["position"], Triple(-0.125, 0.0, 3.5));

    // Bones carry their skeleton's id in the upper bits; the page links them by the bone's own.
    ASSERT_EQ(j["skeletons"].size(), 1u);
    EXPECT_EQ(j["skeletons"][0]["id"], 3);
    ASSERT_EQ(j["skeletons"][0]["bones"].size(), 2u);
    EXPECT_EQ(j["skeletons"][0]["bones"][0]["id"], 1);
    EXPECT_EQ(j["skeletons"][0]["bones"][1]["id"], 2);
    EXPECT_EQ(j["skeletons"][0]["bones"][1]["position"], Triple(0.0, 1.5, 0.0));

    // Marker coordinates form one flat list, three numbers per marker, with the ids in a second
    // list in the same order. With a single marker the flat list looks like one triple; the two
    // other markers below give six numbers without nesting.
    EXPECT_EQ(j["labeledMarkers"], Triple(0.25, 0.5, 0.75));
    EXPECT_EQ(j["labeledMarkerIds"], Json::array({0x10002}));
    EXPECT_EQ(j["otherMarkers"], Json::array({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    ASSERT_EQ(j["forcePlates"].size(), 1u);
    EXPECT_EQ(j["forcePlates"][0]["id"], 5);
    // The channel without samples keeps its place as null. Leaving it out would shift the later
    // channels against the channel names, which the page gets separately in the scene.
    EXPECT_EQ(j["forcePlates"][0]["channels"], Json::array({12.5, -3.0, nullptr}));
}

TEST(ViewFrameJson, NumbersAreShortAndNonFiniteOnesAreNull)
{
    auto frame = NewFrame();
    frame->rigidBodyCount = 1;
    SetBody(frame->rigidBodies[0], 1, 0.1f, std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::infinity());
    ViewFrame view;
    CopyViewFrame(*frame, view);
    // The check is on the text because the length of a printed number is the point, and because
    // JSON has no way to write NaN or infinity: a bare nan would make the whole message unreadable
    // to the page.
    const std::string text = ViewFrameToJson(view).dump();
    // 0.1f widened to double is 0.10000000149011612: the page gets 0.1.
    EXPECT_NE(text.find("\"position\":[0.1,null,null]"), std::string::npos) << text;
}

// Counts come from the network: whatever they say, the copy stays inside the record's arrays.
TEST(ViewFrameJson, CountsAreBoundedByTheRecord)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*spoil)(sFrameOfMocapData&);
        const char* section;
        size_t expected;
    };
    // A negative count gives an empty section and one that is too large gives the capacity.
    // Labeled markers are counted by their ids, as the coordinate list is three times as long. The
    // other markers lie behind a pointer, so a count of 10 with a null pointer must give 0.
    const Case cases[] = {
        {"negative rigid body count", [](sFrameOfMocapData& f) { f.rigidBodyCount = -5; }, "rigidBodies", 0},
        {"rigid body count beyond capacity",
         [](sFrameOfMocapData& f) { f.rigidBodyCount = TAVLEX_MAX_RIGID_BODIES + 50; }, "rigidBodies",
         TAVLEX_MAX_RIGID_BODIES},
        {"skeleton count beyond capacity", [](sFrameOfMocapData& f) { f.skeletonCount = 1 << 30; }, "skeletons",
         TAVLEX_MAX_SKELETONS},
        {"labeled marker count beyond capacity",
         [](sFrameOfMocapData& f) { f.labeledMarkerCount = TAVLEX_MAX_LABELED_MARKERS + 1; }, "labeledMarkerIds",
         TAVLEX_MAX_LABELED_MARKERS},
        {"other markers counted but missing", [](sFrameOfMocapData& f) { f.otherMarkerCount = 10; }, "otherMarkers", 0},
        {"negative other marker count", [](sFrameOfMocapData& f) { f.otherMarkerCount = -1; }, "otherMarkers", 0},
        {"force plate count beyond capacity", [](sFrameOfMocapData& f) { f.forcePlateCount = 99; }, "forcePlates",
         TAVLEX_MAX_FORCE_PLATES},
    };
    for (const Case& c : cases) {
        // A fresh frame for each case, so that one spoiled count cannot affect the next.
        auto frame = NewFrame();
        c.spoil(*frame);
        ViewFrame view;
        CopyViewFrame(*frame, view);
        EXPECT_EQ(ViewFrameToJson(view)[c.section].size(), c.expected) << c.what;
    }

    // Inside a section: a skeleton whose bones are missing, a channel with too many samples, a
    // plate with too many channels.
    auto frame = NewFrame();
    frame->skeletonCount = 1;
    frame->skeletons[0].rigidBodyCount = 20;
    // A count of 20 with nothing behind it: the skeleton itself stays in the list, with no bones.
    frame->skeletons[0].rigidBodies = nullptr;
    frame->forcePlateCount = 1;
    frame->forcePlates[0].channelCount = TAVLEX_MAX_CHANNELS + 3;
    frame->forcePlates[0].channels[0].frameCount = TAVLEX_MAX_CHANNEL_FRAMES + 9;
    // The sample count must be cut to the capacity before the newest sample is picked. The last
    // slot of the array is then the newest, and 2.5 is found there; the uncut count would point 9
    // values past the end.
    frame->forcePlates[0].channels[0].values[TAVLEX_MAX_CHANNEL_FRAMES - 1] = 2.5f;
    ViewFrame view;
    CopyViewFrame(*frame, view);
    const Json j = ViewFrameToJson(view);
    EXPECT_EQ(j["skeletons"][0]["bones"].size(), 0u);
    // Only channel 0 has samples. The others still count towards the size because they are sent as
    // null.
    EXPECT_EQ(j["forcePlates"][0]["channels"].size(), static_cast<size_t>(TAVLEX_MAX_CHANNELS));
    EXPECT_EQ(j["forcePlates"][0]["channels"][0], 2.5);
}

// The copy reuses its vectors from frame to frame: a smaller frame must leave nothing behind.
TEST(ViewFrameJson, ASmallerFrameLeavesNothingOfTheLargerOne)
{
    auto large = NewFrame();
    large->rigidBodyCount = 3;
    large->labeledMarkerCount = 4;
    sMarkerPosition other[3] = {};
    large->otherMarkerCount = 3;
    large->otherMarkers = other;
    auto small = NewFrame();
    small->rigidBodyCount = 1;
    SetBody(small->rigidBodies[0], 9, 1.0f, 2.0f, 3.0f);

    ViewFrame view;
    // Both copies go into the same view, the larger first. With a new view for the small frame the
    // test could not notice leftovers.
    CopyViewFrame(*large, view);
    CopyViewFrame(*small, view);
    const Json j = ViewFrameToJson(view);
    // One body instead of three shows that a section shrinks; the two marker lists below show that
    // a count of 0 empties one.
    ASSERT_EQ(j["rigidBodies"].size(), 1u);
    EXPECT_EQ(j["rigidBodies"][0]["id"], 9);
    EXPECT_TRUE(j["labeledMarkers"].empty());
    EXPECT_TRUE(j["otherMarkers"].empty());
}

// ---- The scene ---------------------------------------------------------------------------------

struct Descriptions {
    // The list holds bare pointers, and the vectors below own what they point to. Each description
    // is allocated on its own, so its address stays valid when a vector grows, and all of them
    // live as long as this struct.
    std::unique_ptr<sDataDescriptions> list = std::make_unique<sDataDescriptions>();
    std::vector<std::unique_ptr<sRigidBodyDescription>> bodies;
    std::vector<std::unique_ptr<sSkeletonDescription>> skeletons;
    std::vector<std::unique_ptr<sForcePlateDescription>> plates;

    Descriptions() { list->count = 0; }
    void Add(int32_t type, void* data)
    {
        // The pointer is stored as it comes, null included, so the data must outlive every use of
        // the list. The type has to match the data, as it is all that tells a reader what the
        // pointer refers to.
        list->descriptions[list->count].type = type;
        list->descriptions[list->count].data = data;
        ++list->count;
    }
    void AddBody(int32_t id, const char* name)
    {
        bodies.push_back(std::make_unique<sRigidBodyDescription>());
        sRigidBodyDescription& d = *bodies.back();
        // Cleared before the fields are set, so that anything not set below is zero. snprintf cuts
        // a name that is too long and always ends it with a zero byte.
        std::memset(static_cast<void*>(&d), 0, sizeof d);
        std::snprintf(d.name, sizeof d.name, "%s", name);
        d.id = id;
        // -1 stands for no parent and reaches the page as it is.
        d.parentId = -1;
        Add(DescriptionType_RigidBody, &d);
    }
    // A plate whose corners lie in the plane where axis `flat` is 0.
    void AddPlate(int32_t id, int flat)
    {
        plates.push_back(std::make_unique<sForcePlateDescription>());
        sForcePlateDescription& d = *plates.back();
        std::memset(static_cast<void*>(&d), 0, sizeof d);
        d.id = id;
        std::snprintf(d.label, sizeof d.label, "Plate%d", id);
        const float square[4][2] = {{0, 0}, {0.6f, 0}, {0.6f, 0.4f}, {0, 0.4f}};
        for (int c = 0; c < 4; ++c) {
            int k = 0;
            for (int a = 0; a < 3; ++a) {
                // k moves on only for the two axes that are not flat, which take the two square
                // coordinates in order. Corner 2 is {0.6, 0.4}: with flat = 1 it becomes (0.6, 0,
                // 0.4), with flat = 2 it becomes (0.6, 0.4, 0).
                d.corners[c][a] = a == flat ? 0.0f : square[c][k++];
            }
        }
        d.channelCount = 3;
        std::snprintf(d.channelNames[0], sizeof d.channelNames[0], "Fx");
        std::snprintf(d.channelNames[1], sizeof d.channelNames[1], "Fy");
        std::snprintf(d.channelNames[2], sizeof d.channelNames[2], "Fz");
        Add(DescriptionType_ForcePlate, &d);
    }
};

TEST(ViewSceneJson, NamesLinksAndOutlinesFromTheDescriptions)
{
    Descriptions d;
    d.AddBody(1, "Wand");
    d.skeletons.push_back(std::make_unique<sSkeletonDescription>());
    sSkeletonDescription& s = *d.skeletons.back();
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    std::snprintf(s.name, sizeof s.name, "Actor");
    s.id = 2;
    s.rigidBodyCount = 2;
    std::snprintf(s.rigidBodies[0].name, sizeof s.rigidBodies[0].name, "Hips");
    // The bone has the same id as the body "Wand". They do not clash, as bones are listed under
    // their skeleton. In descriptions the bone ids are already the plain ones, without the
    // skeleton's id in the upper bits, so they match the ids the frames send.
    s.rigidBodies[0].id = 1;
    s.rigidBodies[0].parentId = -1;
    std::snprintf(s.rigidBodies[1].name, sizeof s.rigidBodies[1].name, "Spine");
    s.rigidBodies[1].id = 2;
    // The link to "Hips", by its id within this skeleton.
    s.rigidBodies[1].parentId = 1;
    d.Add(DescriptionType_Skeleton, &s);
    d.AddPlate(4, 1);
    d.Add(DescriptionType_RigidBody, nullptr); // an entry without data is skipped

    sServerDescription server{};
    std::snprintf(server.hostApp, sizeof server.hostApp, "TavlexSim");
    const uint8_t version[4] = {3, 0, 1, 2}, protocol[4] = {3, 1, 0, 0}, ip[4] = {198, 51, 100, 10};
    std::memcpy(server.hostVersion, version, 4);
    std::memcpy(server.protocolVersion, protocol, 4);
    std::memcpy(server.hostIP, ip, 4);

    const Json j = tavlexview::ViewSceneToJson(server, d.list.get(), tavlexview::UpAxis::Y);
    // The whole object is compared, so an extra or missing key fails too. The outer parentheses
    // keep the macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(j["server"], (Json{{"application", "TavlexSim"},
                                 {"version", "3.0.1.2"},
                                 {"protocol", "3.1"},
                                 {"address", "198.51.100.10"}}));
    EXPECT_EQ(j["upAxis"], "y");
    // Exactly one body: neither the skeleton's bones nor the entry without data may show up here.
    EXPECT_EQ(j["rigidBodies"], Json::array({Json{{"id", 1}, {"name", "Wand"}, {"parentId", -1}}}));
    ASSERT_EQ(j["skeletons"].size(), 1u);
    EXPECT_EQ(j["skeletons"][0]["name"], "Actor");
    EXPECT_EQ(j["skeletons"][0]["bones"][1], (Json{{"id", 2}, {"name", "Spine"}, {"parentId", 1}}));
    ASSERT_EQ(j["forcePlates"].size(), 1u);
    EXPECT_EQ(j["forcePlates"][0]["label"], "Plate4");
    // 0.6f and 0.4f are not exact as doubles, so this match also shows that corners are rounded
    // like the numbers of a frame.
    EXPECT_EQ(j["forcePlates"][0]["corners"][2], Triple(0.6, 0.0, 0.4));
    EXPECT_EQ(j["forcePlates"][0]["channelNames"], Json::array({"Fx", "Fy", "Fz"}));

    // Before the server answers there are no descriptions: an empty scene, not a failure.
    const Json empty = tavlexview::ViewSceneToJson(sServerDescription{}, nullptr, tavlexview::UpAxis::Z);
    // The axis is the one passed in. UpAxisFromPlates would answer Y for a missing list, so the
    // caller's choice must not be overridden here.
    EXPECT_EQ(empty["upAxis"], "z");
    EXPECT_TRUE(empty["rigidBodies"].empty());
}

TEST(ViewSceneJson, UpAxisFromTheForcePlates)
{
    struct Case {
        const char* what;
        int plates;   // how many
        // Counted as AddPlate does: 0 is x, 1 is y, 2 is z.
        int flatAxis; // the axis along which their corners do not vary
        tavlexview::UpAxis expected;
    };
    // The up axis is the one the plates are flat along, if that is y or z. Without plates, or with
    // plates flat along x, the answer falls back to Y.
    const Case cases[] = {
        {"no plates", 0, 1, tavlexview::UpAxis::Y},
        {"plates on the x-z floor", 2, 1, tavlexview::UpAxis::Y},
        {"plates on the x-y floor", 2, 2, tavlexview::UpAxis::Z},
        {"plates upright in the y-z plane (tells nothing)", 1, 0, tavlexview::UpAxis::Y},
    };
    for (const Case& c : cases) {
        Descriptions d;
        // An entry of another type comes first, so the search has to skip it, and the case without
        // plates still has a list that is not empty.
        d.AddBody(1, "Body");
        for (int p = 0; p < c.plates; ++p) {
            d.AddPlate(p + 1, c.flatAxis);
        }
        EXPECT_EQ(tavlexview::UpAxisFromPlates(d.list.get()), c.expected) << c.what;
    }
    // No list at all gives the same default as a list without plates.
    EXPECT_EQ(tavlexview::UpAxisFromPlates(nullptr), tavlexview::UpAxis::Y);
}

TEST(ViewSceneJson, ServerSentEventIsOneEventOfOneDataLine)
{
    // The empty line at the end is what makes a browser deliver the event; without it the data
    // would be held back. The JSON has to stay on one line, because a line break inside it would
    // end the data field early.
    EXPECT_EQ(tavlexview::SseEvent("frame", "{\"a\":1}"), "event: frame\ndata: {\"a\":1}\n\n");
}

} // namespace
