// One frame record through a run of frames whose counts grow, shrink and grow again: its
// arrays are reused while they hold the counts, grown when they do not, and the application
// sees exactly `count` entries of the current frame each time. Under the address sanitizer an
// array shorter than its count is an overrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "FrameBytes.h"

using namespace tavlextest;
using tavlex::ProtocolVersion;

namespace {

// Sizes of one frame of the run: markers per marker set, bones per skeleton, other markers.
struct Shape {
    std::vector<int> sets;
    std::vector<int> bones;
    int other;
};

TFrame FrameOf(const Shape& shape, int seed)
{
    TFrame f;
    f.frameNumber = seed;
    for (size_t s = 0; s < shape.sets.size(); ++s) {
        TSet set{"S" + std::to_string(s), {}};
        for (int i = 0; i < shape.sets[s] * 3; ++i)
            set.xyz.push_back(static_cast<float>(seed * 1000 + static_cast<int>(s) * 100 + i));
        f.sets.push_back(set);
    }
    for (int i = 0; i < shape.other * 3; ++i)
        f.other.push_back(static_cast<float>(seed * 1000 + 900 + i));
    for (size_t k = 0; k < shape.bones.size(); ++k) {
        TSkeleton skeleton{static_cast<int32_t>(k), {}};
        for (int b = 0; b < shape.bones[k]; ++b)
            skeleton.bones.push_back({seed * 100 + b, {float(k), float(b), 0, 0, 0, 0, 1}, 1, 0.5f, 0});
        f.skeletons.push_back(skeleton);
    }
    f.bodies = {{seed, {1, 2, 3, 0, 0, 0, 1}, 0, 0, 0}};
    return f;
}

void ExpectExact(const sFrameOfMocapData& got, const TFrame& want)
{
    ASSERT_EQ(got.markerSetCount, static_cast<int32_t>(want.sets.size()));
    for (size_t s = 0; s < want.sets.size(); ++s) {
        const sMarkerSetData& set = got.markerSets[s];
        ASSERT_EQ(set.markerCount, static_cast<int32_t>(want.sets[s].xyz.size() / 3));
        ASSERT_NE(set.markers, nullptr);
        for (size_t i = 0; i < want.sets[s].xyz.size(); ++i)
            EXPECT_EQ(set.markers[i / 3][i % 3], want.sets[s].xyz[i]) << s << " " << i;
    }
    ASSERT_EQ(got.otherMarkerCount, static_cast<int32_t>(want.other.size() / 3));
    for (size_t i = 0; i < want.other.size(); ++i)
        EXPECT_EQ(got.otherMarkers[i / 3][i % 3], want.other[i]);
    ASSERT_EQ(got.skeletonCount, static_cast<int32_t>(want.skeletons.size()));
    for (size_t k = 0; k < want.skeletons.size(); ++k) {
        const sSkeletonData& skeleton = got.skeletons[k];
        ASSERT_EQ(skeleton.rigidBodyCount, static_cast<int32_t>(want.skeletons[k].bones.size()));
        for (size_t b = 0; b < want.skeletons[k].bones.size(); ++b) {
            EXPECT_EQ(skeleton.rigidBodies[b].id, want.skeletons[k].bones[b].id);
            EXPECT_EQ(skeleton.rigidBodies[b].y, want.skeletons[k].bones[b].pose[1]);
        }
    }
}

// Every count within what its array holds, every array there when its count is positive.
void ExpectConsistent(const tavlex::FrameRecord& r)
{
    for (int i = 0; i < TAVLEX_MAX_MARKER_SETS; ++i) {
        EXPECT_LE(r.frame.markerSets[i].markerCount, r.capacity.markers[i]) << i;
        EXPECT_TRUE(r.frame.markerSets[i].markerCount == 0 || r.frame.markerSets[i].markers) << i;
    }
    for (int i = 0; i < TAVLEX_MAX_SKELETONS; ++i) {
        EXPECT_LE(r.frame.skeletons[i].rigidBodyCount, r.capacity.bones[i]) << i;
        EXPECT_TRUE(r.frame.skeletons[i].rigidBodyCount == 0 || r.frame.skeletons[i].rigidBodies) << i;
    }
    EXPECT_GE(r.frame.otherMarkerCount, 0);
    EXPECT_LE(r.frame.otherMarkerCount, r.capacity.otherMarkers);
}

const Shape kRun[] = {
    {{2, 3}, {4}, 1},       // first arrays
    {{5, 1}, {6, 2}, 4},    // grow set 0, skeleton 0, other; new skeleton 1
    {{1}, {1}, 0},          // shrink everything: arrays kept
    {{5, 1, 2}, {6, 2}, 4}, // back to the largest: nothing grows but the new set
    {{7, 1, 2}, {3, 9}, 9}, // grow again
    {{}, {}, 0},            // empty frame
    {{7, 1, 2}, {6, 9}, 9}, // the largest seen: nothing grows
};

} // namespace

TEST(FrameReuse, CountsGrowShrinkAndGrowAgainOverARun)
{
    for (const ProtocolVersion v : {ProtocolVersion{3, 1}, ProtocolVersion{2, 5}}) {
        SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor));
        FrameRecord r;
        std::vector<int> largestSet(TAVLEX_MAX_MARKER_SETS, 0), largestBones(TAVLEX_MAX_SKELETONS, 0);
        int largestOther = 0;
        for (size_t step = 0; step < sizeof kRun / sizeof kRun[0]; ++step) {
            SCOPED_TRACE(step);
            const Shape& shape = kRun[step];
            // Arrays that hold the new counts must be the very same arrays afterwards.
            std::vector<const void*> kept;
            for (size_t s = 0; s < shape.sets.size(); ++s)
                kept.push_back(shape.sets[s] <= largestSet[s] ? r->markerSets[s].markers : nullptr);
            for (size_t k = 0; k < shape.bones.size(); ++k)
                kept.push_back(shape.bones[k] <= largestBones[k] ? r->skeletons[k].rigidBodies : nullptr);
            const void* keptOther = shape.other <= largestOther ? r->otherMarkers : nullptr;

            const TFrame want = FrameOf(shape, static_cast<int>(step) + 1);
            const Bytes payload = BuildFrame(want, v);
            ASSERT_EQ(Unpack(payload, v, r), payload.size());
            ExpectExact(*r.get(), want);
            ExpectConsistent(*r.record());

            size_t slot = 0;
            for (size_t s = 0; s < shape.sets.size(); ++s, ++slot) {
                if (kept[slot]) {
                    EXPECT_EQ(r->markerSets[s].markers, kept[slot]) << "set " << s;
                }
                largestSet[s] = std::max(largestSet[s], shape.sets[s]);
                EXPECT_EQ(r.record()->capacity.markers[s], largestSet[s]) << "set " << s;
            }
            for (size_t k = 0; k < shape.bones.size(); ++k, ++slot) {
                if (kept[slot]) {
                    EXPECT_EQ(r->skeletons[k].rigidBodies, kept[slot]) << "skeleton " << k;
                }
                largestBones[k] = std::max(largestBones[k], shape.bones[k]);
                EXPECT_EQ(r.record()->capacity.bones[k], largestBones[k]) << "skeleton " << k;
            }
            if (keptOther) {
                EXPECT_EQ(r->otherMarkers, keptOther);
            }
            largestOther = std::max(largestOther, shape.other);
            EXPECT_EQ(r.record()->capacity.otherMarkers, largestOther);
        }
        // What the run leaves held is what its largest frame needed, entry by entry.
        size_t held = static_cast<size_t>(largestOther) * 12;
        for (int n : largestSet)
            held += static_cast<size_t>(n) * 12;
        for (int n : largestBones)
            held += static_cast<size_t>(n) * sizeof(sRigidBodyData);
        EXPECT_EQ(r.record()->HeldBytes(), held);
        r.record()->Release();
        EXPECT_EQ(r.record()->HeldBytes(), 0u);
        EXPECT_EQ(r->markerSets[0].markers, nullptr);
        EXPECT_EQ(r->skeletons[0].rigidBodies, nullptr);
    }
}

TEST(FrameReuse, AFailureAfterAGrowthLeavesAConsistentRecord)
{
    // Every cut of a frame that grows every array, decoded after a smaller one, fails and leaves
    // every count within its array; the next whole frame then decodes exactly.
    for (const ProtocolVersion v : {ProtocolVersion{3, 1}, ProtocolVersion{2, 5}}) {
        SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor));
        const TFrame small = FrameOf({{1, 1}, {1, 2}, 1}, 1);
        const TFrame large = FrameOf({{4, 6, 2}, {5, 7}, 6}, 2);
        const Bytes smallBytes = BuildFrame(small, v);
        const Bytes payload = BuildFrame(large, v);
        FrameRecord r;
        LogCapture log;
        for (int cut = 0; cut < payload.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(Unpack(smallBytes, v, r), smallBytes.size());
            ASSERT_EQ(tavlex::UnpackFrameOfData(payload.data(), cut, v, r.record()), 1);
            ExpectConsistent(*r.record());
            ASSERT_EQ(Unpack(payload, v, r), payload.size());
            ExpectExact(*r.get(), large);
            r.record()->Release(); // the next cut grows from the small frame again
        }
    }
}

TEST(FrameReuse, NegativeOtherMarkerCountIsStoredAsZero)
{
    // A count the application would index with must never be negative; nothing more is read.
    for (const int32_t negative : {-1, -4, INT_MIN}) {
        SCOPED_TRACE(negative);
        FrameRecord r;
        TFrame f = FrameOf({{1}, {}, 2}, 1);
        ASSERT_GT(Unpack(BuildFrame(f, {3, 1}), {3, 1}, r), 1);
        f.other.clear();
        Bytes payload = BuildFrame(f, {3, 1});
        const size_t at = 4 + 4 + 3 + 4 + 12; // frame number, set count, name "S0", count, one marker
        ASSERT_EQ(tavlex::LoadI32(payload.data() + at), 0);
        tavlex::StoreU32(payload.b.data() + at, static_cast<uint32_t>(negative));
        ASSERT_EQ(Unpack(payload, {3, 1}, r), payload.size());
        EXPECT_EQ(r->otherMarkerCount, 0);
        EXPECT_EQ(r->rigidBodyCount, 1);
    }
}

TEST(FrameReuse, FramesThatGrowDifferentArraysLeaveTheRecordWithinItsBudget)
{
    // Each frame grows a different marker set to about 60 KB: kept as they were, 40 frames
    // would leave 2.4 MB held. A frame that grows the record past its budget fits it to itself.
    constexpr int kMarkers = 5000;
    FrameRecord r;
    for (int k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        Shape shape{std::vector<int>(static_cast<size_t>(k) + 1, 0), {}, 0};
        shape.sets[static_cast<size_t>(k)] = kMarkers;
        const TFrame want = FrameOf(shape, k + 1);
        const Bytes payload = BuildFrame(want, {3, 1});
        ASSERT_EQ(Unpack(payload, {3, 1}, r), payload.size());
        ExpectExact(*r.get(), want);
        ExpectConsistent(*r.record());
        EXPECT_LE(r.record()->HeldBytes(), tavlex::kHeldBudgetBytes + kMarkers * 12u);
    }
    // The same frame again grows nothing: its arrays stay, and what is held stays.
    Shape last{std::vector<int>(40, 0), {}, 0};
    last.sets[39] = kMarkers;
    const Bytes payload = BuildFrame(FrameOf(last, 99), {3, 1});
    const sMarkerPosition* kept = r->markerSets[39].markers;
    const size_t held = r.record()->HeldBytes();
    ASSERT_EQ(Unpack(payload, {3, 1}, r), payload.size());
    EXPECT_EQ(r->markerSets[39].markers, kept);
    EXPECT_EQ(r.record()->HeldBytes(), held);
}

TEST(FrameReuse, FramesThatGrowAnArrayAndThenFailStayWithinTheBudget)
{
    // As above, but each frame ends right after the set it grows, so it does not decode: the
    // budget holds on that path too. Kept as they were, 40 such frames would leave 2.4 MB held
    // for as long as later frames grow nothing.
    constexpr int kMarkers = 5000;
    FrameRecord r;
    LogCapture log;
    for (int k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        Shape shape{std::vector<int>(static_cast<size_t>(k) + 1, 0), {}, 0};
        shape.sets[static_cast<size_t>(k)] = kMarkers;
        const Bytes payload = BuildFrame(FrameOf(shape, k + 1), {3, 1});
        size_t end = 8; // frame number, set count
        for (int s = 0; s <= k; ++s)
            end += ("S" + std::to_string(s)).size() + 1 + 4 + static_cast<size_t>(shape.sets[static_cast<size_t>(s)]) * 12;
        ASSERT_LT(end, payload.size());
        ASSERT_EQ(tavlex::UnpackFrameOfData(payload.data(), static_cast<int>(end), {3, 1}, r.record()), 1);
        ExpectConsistent(*r.record());
        EXPECT_LE(r.record()->HeldBytes(), tavlex::kHeldBudgetBytes + kMarkers * 12u);
    }
    // A whole frame afterwards decodes exactly.
    const TFrame whole = FrameOf({{2, 3}, {4}, 1}, 7);
    const Bytes payload = BuildFrame(whole, {3, 1});
    ASSERT_EQ(Unpack(payload, {3, 1}, r), payload.size());
    ExpectExact(*r.get(), whole);
}
