// The BVH writer, read back by three.js's BVHLoader under node: bone count, names, hierarchy,
// and one frame's rotations as the skeleton stream gives them (each bone relative to its
// parent). Also the Euler order against the loader on single rotations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "BvhWriter.h"
#include "ExportFixtures.h"

using namespace tavlexexport;
using exporttest::Descriptions;
using exporttest::Frame;
using exporttest::TempPath;

namespace {

// The loader's JSON for `frame` of the file; empty when node is not there.
std::string ReadBack(const std::string& path, int frame)
{
    const std::string node = TAVLEX_NODE;
    // With no interpreter configured the result is empty, which the test takes as a reason to
    // skip, not to fail.
    if (node.empty() || node.find("NOTFOUND") != std::string::npos) {
        return {};
    }
    // Error output is folded into the same pipe, so a script that breaks returns its message as
    // text. The test then fails on the JSON parse and prints that message, where an empty string
    // would have skipped it.
    const std::string command = node + " " + TAVLEX_BVH_READBACK + " " + path + " " + std::to_string(frame) + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// Scalar last; the brace initialisers below rely on this order.
struct Q {
    double x, y, z, w;
};
// Hamilton product: the result applies b first, then a. With a = {1,0,0,0} and b = {0,1,0,0} it
// gives {0,0,1,0}; swapping them gives {0,0,-1,0}.
Q Mul(const Q& a, const Q& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// Equals the inverse only for unit quaternions.
Q Conj(const Q& q) { return {-q.x, -q.y, -q.z, q.w}; }
// Same rotation: q and -q both.
double Distance(const Q& a, const Q& b)
{
    const double dot = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
    // This is 1 - cos(angle/2), so the 1e-6 limit used below allows about 0.16 degrees. The clamp
    // keeps rounding from making the result negative.
    return 1.0 - std::min(1.0, dot);
}

} // namespace

TEST(BvhWriter, ThreeJsReadsTheBonesAndRotationsTheStreamGave)
{
    tavlexsim::SimWorldConfig config;
    config.frameRate = 120;
    config.skeletons = 2;
    tavlexsim::SimWorld world(config);
    Descriptions d;
    ASSERT_TRUE(exporttest::Describe(world, d));
    const ExportLayout layout = LayoutFromDescriptions(d.list);
    ASSERT_EQ(layout.skeletons.size(), 2u);
    const SkeletonTree& tree = layout.skeletons[1];
    const tavlexsim::SimSkeletonDescription* found = nullptr;
    for (const auto& entry : world.Descriptions().entries) {
        const auto* s = std::get_if<tavlexsim::SimSkeletonDescription>(&entry);
        if (s != nullptr && s->name == "Skeleton2") {
            found = s;
        }
    }
    ASSERT_NE(found, nullptr);
    const tavlexsim::SimSkeletonDescription& description = *found;

    TempPath file(".bvh");
    std::FILE* out = std::fopen(file.path.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    BvhWriter writer(tree, UpAxis::Y);
    std::string error;
    ASSERT_TRUE(writer.Begin(out, error));
    Frame frame;
    // The gap at 2 lies before the probed frame. If it took no slot in the file, the count would
    // be 5 and index 4 would hold the pose of frame 5.
    const int frames = 6, probe = 4;
    for (int i = 0; i < frames; ++i) {
        if (i == 2) {
            ASSERT_TRUE(writer.WriteGap());
            continue;
        }
        ASSERT_TRUE(frame.Decode(world.FrameAt(static_cast<uint64_t>(i))));
        ASSERT_TRUE(writer.WriteFrame(*frame.record));
    }
    ASSERT_TRUE(writer.Finish(120, error));
    // Closing flushes the buffered text; the loader runs in another process and reads the file by
    // path.
    std::fclose(out);

    const std::string text = ReadBack(file.path, probe);
    if (text.empty()) {
        GTEST_SKIP() << "node is not installed";
    }
    // Exceptions are off, so bad text gives a discarded value that the next check can report.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["frames"].get<int>(), frames);
    // Six frames span five intervals: 5 / 120 = 0.041667 s.
    EXPECT_NEAR(j["duration"].get<double>(), (frames - 1) / 120.0, 1e-6);

    // Bones: the description's, with its parents.
    ASSERT_EQ(j["bones"].size(), description.bodies.size());
    std::map<std::string, std::string> parentOf;
    for (const auto& b : j["bones"]) {
        // A null parent becomes "", the same value the check below expects for a negative
        // parentId.
        parentOf[b["name"].get<std::string>()] = b["parent"].is_null() ? "" : b["parent"].get<std::string>();
    }
    std::map<int, const tavlexsim::SimRigidBodyDescription*> byId;
    for (const auto& b : description.bodies) {
        byId[b.id] = &b;
    }
    for (const auto& b : description.bodies) {
        // Checked first because operator[] would insert an empty parent for a missing bone, which
        // would pass for a root.
        ASSERT_EQ(parentOf.count(b.name), 1u) << b.name;
        EXPECT_EQ(parentOf[b.name], b.parentId < 0 ? "" : byId[b.parentId]->name) << b.name;
    }

    // One frame's rotations: each bone's, relative to its parent, as the stream's poses say.
    const tavlexsim::SimFrame sim = world.FrameAt(probe);
    // Must be the same skeleton as the exported layout.skeletons[1].
    const tavlexsim::SimSkeleton& skeleton = sim.skeletons[1];
    std::map<int, Q> worldOf;
    for (const auto& bone : skeleton.bodies) {
        // Only the low 16 bits match the description's ids: 0x20003 is stored under 3.
        worldOf[bone.id & 0xFFFF] = {bone.qx, bone.qy, bone.qz, bone.qw};
    }
    for (const auto& b : description.bodies) {
        SCOPED_TRACE(b.name);
        const Q parent = b.parentId < 0 ? Q{0, 0, 0, 1} : worldOf[b.parentId];
        // The stream's poses are global, world = parent * local, so local = conj(parent) * world.
        // A bone turned exactly like its parent gives the identity.
        const Q expect = Mul(Conj(parent), worldOf[b.id]);
        const auto& got = j["rotations"][b.name];
        ASSERT_EQ(got.size(), 4u);
        EXPECT_LT(Distance(expect, {got[0], got[1], got[2], got[3]}), 1e-6);
    }
    // The root's translation, in cm.
    const auto& root = skeleton.bodies[0];
    // Stream positions are in metres, and with UpAxis::Y the axes are compared unswapped.
    EXPECT_NEAR(j["rootPosition"][0].get<double>(), root.x * 100.0, 1e-3);
    EXPECT_NEAR(j["rootPosition"][1].get<double>(), root.y * 100.0, 1e-3);
    EXPECT_NEAR(j["rootPosition"][2].get<double>(), root.z * 100.0, 1e-3);
}
