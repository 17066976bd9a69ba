// test_ros2_conversion.cpp - the bridge's conversion with fixed inputs: names, axes, stamps,
// plates, and which bodies of a frame are published.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Ros2Conversion.h"

namespace {

using namespace tavlexros2;

// A legal token of a ROS name: letters, digits, '_', not starting with a digit, no "__".
bool LegalToken(const std::string& name)
{
    return std::regex_match(name, std::regex("[A-Za-z_][A-Za-z0-9_]*")) && name.find("__") == std::string::npos;
}

TEST(Ros2Names, EveryTextBecomesALegalToken)
{
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"RigidBody1", "RigidBody1"},
        {"Rigid Body 1", "Rigid_Body_1"},
        {"drone.front", "drone_front"},
        {"1st body", "body_1st_body"},
        {"  spaced  out  ", "spaced_out"},
        {"a__b", "a_b"},
        {"a/b", "a_b"},
        {"_lead_", "lead"},
        {"", "body"},
        {"...", "body"},
        {"caf\xc3\xa9", "caf"},
        {"9", "body_9"},
    };
    for (const Case& c : cases) {
        const std::string name = LegalName(c.text, "body");
        EXPECT_EQ(name, c.name) << '"' << c.text << '"';
        EXPECT_TRUE(LegalToken(name)) << name;
    }
}

TEST(Ros2Names, CollisionsAreMadeUniqueWithoutTakingAGivenName)
{
    // "A B" and "A.B" both make "A_B"; "A_B_2" is the server's own name for another body and
    // keeps it, so the second collision skips it.
    const std::vector<std::string> names =
        UniqueLegalNames({"A B", "A.B", "A_B_2", "A-B", "1x", "1x"}, "body");
    const std::vector<std::string> expected = {"A_B", "A_B_3", "A_B_2", "A_B_4", "body_1x", "body_1x_2"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const std::string& name : names) {
        EXPECT_TRUE(LegalToken(name)) << name;
    }
}

TEST(Ros2Names, NamespacesAndTopics)
{
    EXPECT_EQ(LegalNamespace("tavlex"), "tavlex");
    EXPECT_EQ(LegalNamespace("/lab 2/mocap/"), "lab_2/mocap");
    EXPECT_EQ(LegalNamespace(""), "");
    EXPECT_EQ(PoseTopic("tavlex", "RigidBody1"), "/tavlex/RigidBody1/pose");
    EXPECT_EQ(PoseTopic("", "RigidBody1"), "/RigidBody1/pose");
    EXPECT_EQ(DdsTopicName("/tavlex/RigidBody1/pose"), "rt/tavlex/RigidBody1/pose");
    EXPECT_EQ(DdsTopicName("/tf_static"), "rt/tf_static");
}

// Rotates v by the unit quaternion q.
Vec3 Rotate(const Quat& q, const Vec3& v)
{
    const Vec3 u{q.x, q.y, q.z};
    const double s = q.w;
    const double uv = u.x * v.x + u.y * v.y + u.z * v.z;
    const double uu = u.x * u.x + u.y * u.y + u.z * u.z;
    const Vec3 c{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    return {2 * uv * u.x + (s * s - uu) * v.x + 2 * s * c.x, 2 * uv * u.y + (s * s - uu) * v.y + 2 * s * c.y,
            2 * uv * u.z + (s * s - uu) * v.z + 2 * s * c.z};
}

void ExpectNear(const Vec3& a, const Vec3& b, const char* what)
{
    EXPECT_NEAR(a.x, b.x, 1e-12) << what;
    EXPECT_NEAR(a.y, b.y, 1e-12) << what;
    EXPECT_NEAR(a.z, b.z, 1e-12) << what;
}

TEST(Ros2Axes, YUpTurnsIntoZUpAndZUpStaysAsItIs)
{
    // Positions: up (+y) becomes +z, +z (towards the viewer in Y-up) becomes -y, x stays.
    ExpectNear(ToRosWorld(Vec3{0, 1, 0}, UpAxis::Y), Vec3{0, 0, 1}, "up");
    ExpectNear(ToRosWorld(Vec3{0, 0, 1}, UpAxis::Y), Vec3{0, -1, 0}, "z");
    ExpectNear(ToRosWorld(Vec3{1.5, 2, 3}, UpAxis::Y), Vec3{1.5, -3, 2}, "point");
    const Vec3 same = ToRosWorld(Vec3{1.5, 2, 3}, UpAxis::Z);
    EXPECT_EQ(same.x, 1.5);
    EXPECT_EQ(same.y, 2.0);
    EXPECT_EQ(same.z, 3.0);

    // Orientations: a body's own axes, turned by q into the Y-up world, land in ROS's world
    // where the world's turn takes them: R(r * q) v = turn(R(q) v) for every body vector v.
    const double h = std::sqrt(0.5);
    const Quat turns[] = {{0, 0, 0, 1}, {0, h, 0, h}, {h, 0, 0, h}, {0.1, 0.7, -0.3, 0.6}};
    const Vec3 probes[] = {{1, 0, 0}, {0, 1, 0}, {0.3, -0.2, 0.9}};
    for (Quat q : turns) {
        const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        q = {q.x / n, q.y / n, q.z / n, q.w / n};
        const Quat ros = ToRosWorld(q, UpAxis::Y);
        EXPECT_NEAR(ros.x * ros.x + ros.y * ros.y + ros.z * ros.z + ros.w * ros.w, 1.0, 1e-12);
        for (const Vec3& v : probes) {
            ExpectNear(Rotate(ros, v), ToRosWorld(Rotate(q, v), UpAxis::Y), "orientation");
        }
        const Quat z = ToRosWorld(q, UpAxis::Z);
        EXPECT_TRUE(z.x == q.x && z.y == q.y && z.z == q.z && z.w == q.w);
    }
}

TEST(Ros2Stamps, CaptureTimeIsNowLessTheAge)
{
    const int64_t now = 1700000000123456789;
    EXPECT_EQ(CaptureTimeNanoseconds(now, 0.0), now);
    EXPECT_EQ(CaptureTimeNanoseconds(now, 0.004), now - 4000000);
    EXPECT_EQ(CaptureTimeNanoseconds(now, 1.5), now - 1500000000);
    const Stamp stamp = StampFromNanoseconds(now - 4000000);
    EXPECT_EQ(stamp.sec, 1700000000);
    EXPECT_EQ(stamp.nanosec, 119456789u);
    const Stamp early = StampFromNanoseconds(-1);
    EXPECT_EQ(early.sec, -1);
    EXPECT_EQ(early.nanosec, 999999999u);
    // No estimate (the library's lowest double) or an age no clock gives: not used.
    EXPECT_FALSE(UsableAge(std::numeric_limits<double>::lowest()));
    EXPECT_FALSE(UsableAge(std::nan("")));
    EXPECT_FALSE(UsableAge(-5.0));
    EXPECT_FALSE(UsableAge(7200.0));
    EXPECT_TRUE(UsableAge(0.0021));
    EXPECT_TRUE(UsableAge(-0.0001));
}

TEST(Ros2Plates, CentreAndOrientationFromTheCorners)
{
    // A 0.6 x 0.4 plate on the floor of a Y-up world, centred at (1, 0, 2), its first edge
    // along +x; the corners go round either way.
    const float clockwise[4][3] = {{0.7f, 0, 1.8f}, {1.3f, 0, 1.8f}, {1.3f, 0, 2.2f}, {0.7f, 0, 2.2f}};
    const float anticlockwise[4][3] = {{0.7f, 0, 2.2f}, {1.3f, 0, 2.2f}, {1.3f, 0, 1.8f}, {0.7f, 0, 1.8f}};
    for (const auto* corners : {clockwise, anticlockwise}) {
        const PlateFrame frame = PlateFromCorners(corners, UpAxis::Y);
        ASSERT_TRUE(frame.valid);
        EXPECT_NEAR(frame.pose.position.x, 1.0, 1e-6);
        EXPECT_NEAR(frame.pose.position.y, -2.0, 1e-6); // z = 2 in Y-up is y = -2 in ROS's world
        EXPECT_NEAR(frame.pose.position.z, 0.0, 1e-6);
        // Its x along the first edge, its z up.
        ExpectNear(Rotate(frame.pose.orientation, Vec3{1, 0, 0}), Vec3{1, 0, 0}, "plate x");
        ExpectNear(Rotate(frame.pose.orientation, Vec3{0, 0, 1}), Vec3{0, 0, 1}, "plate z");
    }
    // A plate turned 90 degrees on a Z-up floor: first edge along +y.
    const float turned[4][3] = {{0, 0, 0}, {0, 0.5f, 0}, {-0.5f, 0.5f, 0}, {-0.5f, 0, 0}};
    const PlateFrame frame = PlateFromCorners(turned, UpAxis::Z);
    ASSERT_TRUE(frame.valid);
    ExpectNear(frame.pose.position, Vec3{-0.25, 0.25, 0}, "turned centre");
    ExpectNear(Rotate(frame.pose.orientation, Vec3{1, 0, 0}), Vec3{0, 1, 0}, "turned x");
    ExpectNear(Rotate(frame.pose.orientation, Vec3{0, 0, 1}), Vec3{0, 0, 1}, "turned z");
    // Corners on one line, or all at one point: the centre, unturned.
    const float line[4][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const float point[4][3] = {};
    for (const auto* corners : {line, point}) {
        const PlateFrame flat = PlateFromCorners(corners, UpAxis::Z);
        EXPECT_FALSE(flat.valid);
        EXPECT_EQ(flat.pose.orientation.w, 1.0);
        EXPECT_TRUE(std::isfinite(flat.pose.position.x));
    }
}

// A description list of rigid bodies (id, name) and plates, owned by the test.
struct Descriptions {
    std::vector<std::unique_ptr<sRigidBodyDescription>> bodies;
    std::vector<std::unique_ptr<sForcePlateDescription>> plates;
    std::unique_ptr<sDataDescriptions> list{new sDataDescriptions()};

    void AddBody(int32_t id, const char* name)
    {
        bodies.emplace_back(new sRigidBodyDescription());
        std::strncpy(bodies.back()->name, name, sizeof bodies.back()->name - 1);
        bodies.back()->id = id;
        list->descriptions[list->count++] = {DescriptionType_RigidBody, bodies.back().get()};
    }
    void AddPlate(int32_t id, const char* label)
    {
        plates.emplace_back(new sForcePlateDescription());
        std::strncpy(plates.back()->label, label, sizeof plates.back()->label - 1);
        plates.back()->id = id;
        const float corners[4][3] = {{0, 0, 0}, {0.6f, 0, 0}, {0.6f, 0, 0.4f}, {0, 0, 0.4f}};
        std::memcpy(plates.back()->corners, corners, sizeof corners);
        list->descriptions[list->count++] = {DescriptionType_ForcePlate, plates.back().get()};
    }
};

TEST(Ros2Scene, NamesFromTheDescriptionsLegalAndUniqueAcrossBodiesAndPlates)
{
    Descriptions d;
    d.AddBody(1, "Rigid Body 1");
    d.AddBody(2, "Rigid.Body.1");
    d.AddBody(3, "3D printer");
    d.AddBody(4, "");
    d.AddPlate(1, "Rigid Body 1");
    d.AddPlate(2, "");
    const Scene scene = SceneFromDescriptions(d.list.get(), UpAxis::Y);
    ASSERT_EQ(scene.bodies.size(), 4u);
    EXPECT_EQ(scene.bodies[0].name, "Rigid_Body_1");
    EXPECT_EQ(scene.bodies[1].name, "Rigid_Body_1_2");
    EXPECT_EQ(scene.bodies[2].name, "body_3D_printer");
    EXPECT_EQ(scene.bodies[3].name, "body_4");
    EXPECT_EQ(scene.bodies[2].description, "3D printer");
    ASSERT_EQ(scene.plates.size(), 2u);
    EXPECT_EQ(scene.plates[0].name, "Rigid_Body_1_3"); // a plate takes no body's frame
    EXPECT_EQ(scene.plates[1].name, "plate_2");
    EXPECT_TRUE(scene.plates[0].frame.valid);
    EXPECT_TRUE(SameScene(scene, SceneFromDescriptions(d.list.get(), UpAxis::Y)));
    d.AddBody(5, "new");
    EXPECT_FALSE(SameScene(scene, SceneFromDescriptions(d.list.get(), UpAxis::Y)));
    EXPECT_TRUE(SceneFromDescriptions(nullptr, UpAxis::Y).bodies.empty());
}

TEST(Ros2Scene, NoBodyOrPlateTakesTheNameOfTheWorldFrame)
{
    // tf2 drops a transform whose child is its own parent: a body called like the world frame
    // would have no TF at all.
    struct Case {
        const char* worldFrame;
        const char* body;
        const char* plate;
        const char* bodyName;
        const char* plateName;
    };
    const Case cases[] = {
        {"world", "world", "world", "world_2", "world_3"},
        {"map", "world", "map", "world", "map_2"},
        {"", "world", "plate", "world", "plate"},
    };
    for (const Case& c : cases) {
        Descriptions d;
        d.AddBody(1, c.body);
        d.AddPlate(1, c.plate);
        const Scene scene = SceneFromDescriptions(d.list.get(), UpAxis::Y, c.worldFrame);
        ASSERT_EQ(scene.bodies.size(), 1u);
        ASSERT_EQ(scene.plates.size(), 1u);
        EXPECT_EQ(scene.bodies[0].name, c.bodyName) << "world frame \"" << c.worldFrame << '"';
        EXPECT_EQ(scene.plates[0].name, c.plateName) << "world frame \"" << c.worldFrame << '"';
    }
}

TEST(Ros2Frame, UntrackedAndUndescribedBodiesAreLeftOut)
{
    Descriptions d;
    d.AddBody(1, "one");
    d.AddBody(2, "two");
    d.AddBody(3, "three");
    const Scene scene = SceneFromDescriptions(d.list.get(), UpAxis::Z);
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    frame->frameNumber = 42;
    frame->rigidBodyCount = 4;
    auto body = [&](int i, int32_t id, uint16_t flags, float qw) {
        sRigidBodyData& b = frame->rigidBodies[i];
        b.id = id;
        b.x = 0.5f * static_cast<float>(id);
        b.y = 1.0f;
        b.z = 2.0f;
        b.qx = b.qy = b.qz = 0.0f;
        b.qw = qw;
        b.flags = flags;
    };
    body(0, 1, 0x0001, 1.0f); // tracked
    body(1, 2, 0x0000, 1.0f); // marked not tracked
    body(2, 3, 0x0001, 0.0f); // tracked, but a zero quaternion
    body(3, 9, 0x0001, 1.0f); // no description
    FrameSamples out;
    ConvertFrame(*frame, scene, UpAxis::Z, true, Stamp{7, 8}, out);
    EXPECT_EQ(out.frameNumber, 42u);
    EXPECT_EQ(out.stamp.sec, 7);
    ASSERT_EQ(out.bodies.size(), 1u);
    EXPECT_EQ(scene.bodies[out.bodies[0].body].name, "one");
    EXPECT_EQ(out.bodies[0].pose.position.x, 0.5);
    EXPECT_EQ(out.untracked, 2u);
    EXPECT_EQ(out.undescribed, 1u);

    // A server whose protocol carries no flags (before 2.6): every body with a turn counts.
    ConvertFrame(*frame, scene, UpAxis::Z, false, Stamp{}, out);
    ASSERT_EQ(out.bodies.size(), 2u);
    EXPECT_EQ(scene.bodies[out.bodies[1].body].name, "two");
    EXPECT_EQ(out.untracked, 1u);

    // The same vectors serve the next frame.
    frame->rigidBodyCount = 0;
    ConvertFrame(*frame, scene, UpAxis::Z, true, Stamp{}, out);
    EXPECT_TRUE(out.bodies.empty());
    EXPECT_EQ(out.untracked, 0u);
}

TEST(Ros2Frame, LabeledMarkersTurnedAndNamedWhereDescribed)
{
    Descriptions d;
    d.AddBody(3, "wand");
    std::unique_ptr<sMarkerSetDescription> set(new sMarkerSetDescription());
    std::strcpy(set->name, "wand");
    char first[TAVLEX_MAX_NAME_LENGTH] = "wand_tip";
    char second[TAVLEX_MAX_NAME_LENGTH] = "wand_base";
    char* names[2] = {first, second};
    set->markerCount = 2;
    set->markerNames = names;
    d.list->descriptions[d.list->count++] = {DescriptionType_MarkerSet, set.get()};
    const Scene scene = SceneFromDescriptions(d.list.get(), UpAxis::Y);

    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    frame->labeledMarkerCount = 2;
    frame->labeledMarkers[0] = {(3 << 16) | 2, 1.0f, 2.0f, 3.0f, 0.0f, 0, 0.0f};
    frame->labeledMarkers[1] = {17, 4.0f, 5.0f, 6.0f, 0.0f, 0, 0.0f};
    FrameSamples out;
    ConvertFrame(*frame, scene, UpAxis::Y, true, Stamp{}, out);
    ASSERT_EQ(out.markers.size(), 2u);
    ASSERT_NE(out.markers[0].name, nullptr);
    EXPECT_EQ(*out.markers[0].name, "wand_base");
    EXPECT_EQ(out.markers[0].position.y, -3.0);
    EXPECT_EQ(out.markers[0].position.z, 2.0);
    EXPECT_EQ(out.markers[1].name, nullptr);
    EXPECT_EQ(out.markers[1].id, 17);
}

} // namespace
