// Frame copy and release, and the frame accessors with their messages and check order. Run
// under the sanitizer build, a leak or double release fails these tests.
#include <gtest/gtest.h>

#include <memory>

#include "FrameBytes.h"
#include "TavlexCAPI.h"
#include "TestAllocator.h"

using namespace tavlextest;
using tavlextest::BlocksHeldByThisThread;

namespace {

// A decoded frame: 2 marker sets of 3 and 0 markers, 2 other markers, 3 rigid bodies,
// 2 skeletons (the second with 4 bones), 1 labeled marker, 1 device.
TFrame Scene()
{
    // Later tests read single values of this scene by position (frame number 9, timecode 77, bone
    // 3, the second other marker), and the allocation tests count on exactly three sections that
    // need an array. Changing the contents here means changing those numbers too.
    TFrame f;
    f.frameNumber = 9;
    // Coordinates are flat, three floats to a marker, so nine floats give set A its 3 markers. B
    // has none, which provides the empty entry whose pointer must come out null in a copy.
    f.sets = {{"A", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"B", {}}};
    f.other = {1, 1, 1, 2, 2, 2};
    for (int i = 0; i < 3; ++i)
        f.bodies.push_back({10 + i, {float(i), 2, 3, 0, 0, 0, 1}, 0, 0.25f, static_cast<uint16_t>(i)});
    // The first skeleton stays without bones and the second gets four, so an empty entry comes
    // before a filled one and the copy has to carry on past it.
    f.skeletons = {{1, {}}, {2, {}}};
    // The loop index goes into z while x stays 1, so bone 3 reads x = 1 and z = 3. The deep copy
    // test relies on both values after it overwrites the source.
    for (int i = 0; i < 4; ++i)
        f.skeletons[1].bones.push_back({100 + i, {1, 2, float(i), 0, 1, 0, 0}, 0, 0.5f, 3});
    f.labeled = {{5, 1, 2, 3, 4, 5, 6}};
    f.devices = {{4, {{1.0f, 2.0f}}}};
    f.timecode = 77;
    return f;
}

} // namespace

TEST(FrameCopy, DeepCopyOwnsItsOwnArrays)
{
    FrameRecord source;
    // The same version pair goes to BuildFrame and Unpack, so the bytes are read in the layout
    // they were written in. ASSERT ends the test here if unpacking fails, as everything below
    // reads arrays that would not exist.
    ASSERT_GT(Unpack(BuildFrame(Scene(), {3, 1}), {3, 1}, source), 1);
    FrameRecord copy; // its release frees only what the unpacker would; FreeFrame frees the copy's
    ASSERT_EQ(Tavlex_CopyFrame(source.get(), copy.get()), ResultCode_OK);

    // Inline data and counts are bit copies.
    EXPECT_EQ(copy->frameNumber, 9);
    EXPECT_EQ(copy->timecode, 77u);
    // This compares the whole fixed array and not just the three bodies in use. Copying does not
    // touch entries past the count, so equality also depends on both records having started with
    // the same bytes there.
    EXPECT_EQ(std::memcmp(copy->rigidBodies, source->rigidBodies, sizeof source->rigidBodies), 0);
    EXPECT_EQ(copy->devices[0].channels[0].values[1], 2.0f);
    EXPECT_EQ(copy->labeledMarkers[0].auxValue2, 6.0f);

    // Positive counts get new arrays with equal contents.
    ASSERT_NE(copy->markerSets[0].markers, source->markerSets[0].markers);
    // 3 * 12 is three markers of three 4-byte floats, 36 bytes.
    EXPECT_EQ(std::memcmp(copy->markerSets[0].markers, source->markerSets[0].markers, 3 * 12), 0);
    ASSERT_NE(copy->otherMarkers, source->otherMarkers);
    EXPECT_EQ(copy->otherMarkers[1][0], 2.0f);
    ASSERT_NE(copy->skeletons[1].rigidBodies, source->skeletons[1].rigidBodies);
    EXPECT_EQ(std::memcmp(copy->skeletons[1].rigidBodies, source->skeletons[1].rigidBodies, 4 * sizeof(sRigidBodyData)),
              0);
    // Empty entries get a null pointer: nothing in the copy points into the source.
    EXPECT_NE(source->markerSets[1].markers, nullptr);
    // The source pointer for set B is not null although its count is 0. Copying the record bit by
    // bit would therefore carry that pointer into the copy, so the copy has to clear it
    // explicitly.
    EXPECT_EQ(copy->markerSets[1].markers, nullptr);
    EXPECT_EQ(copy->skeletons[0].rigidBodies, nullptr);

    // Changing the source leaves the copy as it was.
    source->skeletons[1].rigidBodies[3].x = -50;
    // The first coordinate of set A was 1 and bone 3 had x = 1. If the copy still shared either
    // array, the checks below would read -50 instead.
    source->markerSets[0].markers[0][0] = -50;
    EXPECT_EQ(copy->skeletons[1].rigidBodies[3].z, 3.0f);
    EXPECT_EQ(copy->skeletons[1].rigidBodies[3].x, 1.0f);
    EXPECT_EQ(copy->markerSets[0].markers[0][0], 1.0f);

    // The arrays of the copy must be released before the record is used as a destination again,
    // because a new copy overwrites the pointers and the old arrays could no longer be reached.
    EXPECT_EQ(Tavlex_FreeFrame(copy.get()), ResultCode_OK);
    // The copy may be a destination again once released.
    TavlexHelper::CopyFrame(source.get(), copy.get());
    TavlexHelper::FreeFrame(copy.get());
    // What the unpacker owns is the source's; the copy's record must not release it again.
    std::memset(static_cast<void*>(copy.get()), 0, sizeof *copy.get());
}

TEST(FrameCopy, FrameWithoutOtherMarkersGetsANullPointer)
{
    FrameRecord source;
    FrameRecord copy;
    sMarkerPosition* marker = reinterpret_cast<sMarkerPosition*>(0x10); // never read or released
    // An invented address with a count of 0 shows that the count decides, not the pointer: no
    // array is made, the address is not read, and it must not reach the copy, where a release
    // could try to free it.
    source->otherMarkers = marker;
    source->otherMarkerCount = 0;
    TavlexHelper::CopyFrame(source.get(), copy.get());
    EXPECT_EQ(copy->otherMarkers, nullptr);
    TavlexHelper::FreeFrame(copy.get());
    // Both pointers are cleared before the records go out of scope, so that their own release does
    // not meet the invented address.
    source->otherMarkers = nullptr;
    copy->otherMarkers = nullptr;
}

TEST(FrameCopy, NullArgumentsAreIgnored)
{
    FrameRecord frame;
    frame->frameNumber = 3;
    TavlexHelper::CopyFrame(nullptr, frame.get());
    TavlexHelper::CopyFrame(frame.get(), nullptr);
    TavlexHelper::FreeFrame(nullptr);
    // Null is accepted here with ResultCode_OK, unlike in the frame accessors, which refuse a null
    // frame with ResultCode_InvalidArgument and an Error line.
    EXPECT_EQ(Tavlex_FreeFrame(nullptr), ResultCode_OK);
    EXPECT_EQ(Tavlex_CopyFrame(nullptr, nullptr), ResultCode_OK);
    EXPECT_EQ(frame->frameNumber, 3);
    // A frame copied onto itself is left as it is (and takes no arrays it would have to free).
    TFrame scene;
    scene.sets = {{"A", {1, 2, 3}}};
    ASSERT_GT(Unpack(BuildFrame(scene, {3, 1}), {3, 1}, frame), 1);
    // The array address is kept because a self-copy that allocated would replace it, and the old
    // array would then be lost. An unchanged pointer shows that nothing was taken.
    sMarkerPosition* markers = frame->markerSets[0].markers;
    TavlexHelper::CopyFrame(frame.get(), frame.get());
    EXPECT_EQ(frame->markerSets[0].markers, markers);
}

TEST(FrameCopy, CountsBeyondTheCapacitiesAreBounded)
{
    // Records handed back by an application may hold anything; the arrays are never overrun.
    FrameRecord frame;
    FrameRecord copy;
    // Both counts exceed the fixed arrays; there is room for 100 skeletons, for example. Copying
    // and releasing each loop over these entries, so each of them has to limit the count itself.
    frame->markerSetCount = 5000;
    frame->skeletonCount = 5000;
    TavlexHelper::CopyFrame(frame.get(), copy.get());
    TavlexHelper::FreeFrame(copy.get());
    // The counts go back to 0 before the record is released at the end of the test, so the
    // invented numbers do not drive that release.
    frame->markerSetCount = frame->skeletonCount = 0;
    // The list is made with new and not deleted here, since FreeDescriptions takes it over and
    // releases it along with what it holds. Its count of 5000 has to be bounded in the same way.
    sDataDescriptions* list = new sDataDescriptions();
    list->count = 5000;
    EXPECT_EQ(TavlexHelper::FreeDescriptions(list), ResultCode_OK);
}

TEST(FrameCopy, OutOfMemoryLeavesACopyThatOwnsNothing)
{
    FrameRecord source;
    ASSERT_GT(Unpack(BuildFrame(Scene(), {3, 1}), {3, 1}, source), 1);
    // Allocations in order: set A, skeleton 2, other markers.
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        FrameRecord copy;
        LogCapture log;
        // The countdown makes the nth allocation fail. With 1 nothing has been taken yet; with 2
        // the array of set A already exists, and with 3 that of the second skeleton too. Those
        // earlier arrays must be given back by CopyFrame itself, as the zeroed counts leave no way
        // to find them later.
        tavlex::AllocationFailureCountdown() = nth;
        TavlexHelper::CopyFrame(source.get(), copy.get());
        // The failure is switched off before the checks, because they may allocate memory
        // themselves.
        tavlex::AllocationFailureCountdown() = 0;
        EXPECT_EQ(copy->markerSetCount, 0);
        EXPECT_EQ(copy->skeletonCount, 0);
        EXPECT_EQ(copy->otherMarkerCount, 0);
        // Rigid bodies lie inside the record and need no allocation, so they survive the failure.
        // Only the sections with arrays of their own are emptied, and the whole failure is
        // reported in one log line.
        EXPECT_EQ(copy->rigidBodyCount, 3);
        EXPECT_EQ(log.texts().size(), 1u);
        TavlexHelper::FreeFrame(copy.get()); // releases nothing
        std::memset(static_cast<void*>(copy.get()), 0, sizeof *copy.get());
    }
}

namespace {

// Every section non-empty: plates and devices with several channels, sets and skeletons with
// and without entries.
TFrame Full()
{
    TFrame f = Scene();
    // The third set and the third skeleton are filled and follow entries that are partly empty, so
    // the sequence for sets is filled, empty, filled. A copy that stopped at the first empty entry
    // would fail.
    f.sets.push_back({"C", {7, 7, 7}});
    f.skeletons.push_back({3, {{300, {1, 1, 1, 0, 0, 0, 1}, 0, 1.5f, 1}}});
    f.labeled.push_back({6, 9, 8, 7, 6, 5, 4});
    // Plate 1 has channels of 3, 1 and 0 values and plate 2 a single channel of 2, so each channel
    // has to be copied by its own frame count, including a count of 0.
    f.plates = {{1, {{1, 2, 3}, {4}, {}}}, {2, {{5, 6}}}};
    f.devices.push_back({5, {{9, 9, 9, 9}, {8}}});
    f.host[2] = 12345;
    f.flags = 0x55;
    return f;
}

// Entries are compared as raw bytes, including any padding, which suits sections copied as blocks.
// With n = 0 no bytes are compared and the check passes. A negative n would turn into a huge size,
// so callers first assert that the counts are equal.
template <typename T> void ExpectSameEntries(const T* got, const T* want, int32_t n)
{
    EXPECT_EQ(std::memcmp(got, want, static_cast<size_t>(n) * sizeof(T)), 0);
}

} // namespace

TEST(FrameCopy, EmptyFullAndMixedFramesCopyWhatTheyHold)
{
    struct Case {
        const char* what;
        TFrame frame;
    };
    const Case cases[] = {{"empty", TFrame{}}, {"mixed", Scene()}, {"full", Full()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameRecord source;
        ASSERT_GT(Unpack(BuildFrame(c.frame, {3, 1}), {3, 1}, source), 1);
        const sFrameOfMocapData& s = *source.get();
        // Storage the application never initialised: every field read must come from the source.
        std::unique_ptr<sFrameOfMocapData> copy(new sFrameOfMocapData);
        // The fill pattern makes a forgotten field visible: a 32-bit count that was not written
        // would read 0xA5A5A5A5, which is -1515870811. It also marks the slots past the counts,
        // which are checked at the end to still hold it.
        std::memset(static_cast<void*>(copy.get()), 0xA5, sizeof *copy);
        TavlexHelper::CopyFrame(source.get(), copy.get());
        const sFrameOfMocapData& d = *copy;

        EXPECT_EQ(d.frameNumber, s.frameNumber);
        // Counts are checked with ASSERT because they bound the loops and comparisons that follow;
        // going on with a wrong count would read entries that were not copied.
        ASSERT_EQ(d.markerSetCount, s.markerSetCount);
        for (int i = 0; i < s.markerSetCount; ++i) {
            const sMarkerSetData &a = d.markerSets[i], &b = s.markerSets[i];
            EXPECT_STREQ(a.name, b.name);
            ASSERT_EQ(a.markerCount, b.markerCount);
            if (b.markerCount > 0) {
                // Equal contents alone would also be true of a shared array, so the pointers must
                // differ first. A shared array would be released twice, once through each frame.
                ASSERT_NE(a.markers, b.markers);
                ExpectSameEntries(a.markers, b.markers, b.markerCount);
            } else {
                EXPECT_EQ(a.markers, nullptr);
            }
        }
        ASSERT_EQ(d.otherMarkerCount, s.otherMarkerCount);
        if (s.otherMarkerCount > 0) {
            ASSERT_NE(d.otherMarkers, s.otherMarkers);
            ExpectSameEntries(d.otherMarkers, s.otherMarkers, s.otherMarkerCount);
        } else {
            EXPECT_EQ(d.otherMarkers, nullptr);
        }
        ASSERT_EQ(d.rigidBodyCount, s.rigidBodyCount);
        ExpectSameEntries(d.rigidBodies, s.rigidBodies, s.rigidBodyCount);
        ASSERT_EQ(d.skeletonCount, s.skeletonCount);
        for (int i = 0; i < s.skeletonCount; ++i) {
            const sSkeletonData &a = d.skeletons[i], &b = s.skeletons[i];
            EXPECT_EQ(a.id, b.id);
            ASSERT_EQ(a.rigidBodyCount, b.rigidBodyCount);
            if (b.rigidBodyCount > 0) {
                ASSERT_NE(a.rigidBodies, b.rigidBodies);
                ExpectSameEntries(a.rigidBodies, b.rigidBodies, b.rigidBodyCount);
            } else {
                EXPECT_EQ(a.rigidBodies, nullptr);
            }
        }
        ASSERT_EQ(d.labeledMarkerCount, s.labeledMarkerCount);
        ExpectSameEntries(d.labeledMarkers, s.labeledMarkers, s.labeledMarkerCount);
        ASSERT_EQ(d.forcePlateCount, s.forcePlateCount);
        ASSERT_EQ(d.deviceCount, s.deviceCount);
        // Generic parameters let one lambda serve both force plates and devices. An ASSERT inside
        // it leaves only the lambda, so the test goes on with the next plate or device. Channel
        // values are stored inline, so there are no pointers to compare, and only the first
        // frameCount values have to match.
        auto expectChannels = [](const auto& a, const auto& b) {
            EXPECT_EQ(a.id, b.id);
            ASSERT_EQ(a.channelCount, b.channelCount);
            for (int ch = 0; ch < b.channelCount; ++ch) {
                ASSERT_EQ(a.channels[ch].frameCount, b.channels[ch].frameCount);
                ExpectSameEntries(a.channels[ch].values, b.channels[ch].values, b.channels[ch].frameCount);
            }
        };
        for (int i = 0; i < s.forcePlateCount; ++i)
            expectChannels(d.forcePlates[i], s.forcePlates[i]);
        for (int i = 0; i < s.deviceCount; ++i)
            expectChannels(d.devices[i], s.devices[i]);
        EXPECT_EQ(d.timecode, s.timecode);
        EXPECT_EQ(d.timecodeSubframe, s.timecodeSubframe);
        EXPECT_EQ(d.timestamp, s.timestamp);
        EXPECT_EQ(std::memcmp(d.hostTimestamps, s.hostTimestamps, sizeof s.hostTimestamps), 0);
        EXPECT_EQ(d.flags, s.flags);
        // Entries past the counts are not copied: the 283 KB record is not walked whole.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&d.rigidBodies[s.rigidBodyCount])[0], 0xA5);
        // The last labeled marker slot is far beyond any count used in these cases, so the fill
        // pattern there shows that the copy stopped at the count.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&d.labeledMarkers[TAVLEX_MAX_LABELED_MARKERS - 1])[0], 0xA5);
        // The unique_ptr gives back the record but not the arrays it points to, so those have to
        // be released first.
        TavlexHelper::FreeFrame(copy.get()); // the address sanitizer reports a leak or a bad release
    }
}

// ---- Accessors --------------------------------------------------------------------------------

namespace {

// A frame filled by hand, without the unpacker, with values chosen so that each field can be told
// apart. The second skeleton points at the bones member of this same object, so an AccessorFrame
// must not be copied: the copy would point at the bones of the original.
struct AccessorFrame {
    AccessorFrame()
    {
        r->rigidBodyCount = 3;
        for (int i = 0; i < 3; ++i) {
            sRigidBodyData& b = r->rigidBodies[i];
            // Ids are 20, 21 and 22 and flags 9, 10 and 11, so they show which body was returned.
            // The eight floats run from 1 to 8 in declaration order, which the field check later
            // uses.
            b.id = 20 + i;
            b.x = 1;
            b.y = 2;
            b.z = 3;
            b.qx = 4;
            b.qy = 5;
            b.qz = 6;
            b.qw = 7;
            b.auxValue = 8;
            b.flags = static_cast<uint16_t>(9 + i);
        }
        bones[1].id = 301;
        bones[1].flags = 5;
        bones[1].qw = -1;
        r->skeletonCount = 2;
        r->skeletons[0] = {40, 0, nullptr};
        r->skeletons[1] = {41, 3, bones};
    }
    // The destructor body runs before the members are destroyed. The pointer is dropped here
    // because bones is not a heap array and must not be freed when r releases its contents.
    ~AccessorFrame() { r->skeletons[1].rigidBodies = nullptr; }
    FrameRecord r;
    sRigidBodyData bones[3];
};

} // namespace

TEST(FrameAccessors, ChecksAndMessagesInOrder)
{
    AccessorFrame f;
    const sFrameOfMocapData* frame = f.r.get();
    sRigidBodyData body;
    int value = -7;
    struct Case {
        const char* what;
        ResultCode result;
        const char* message;
    };
    std::vector<Case> cases;
    LogCapture log;
    // The accessor call is an argument of run, so it has already logged its line when the case is
    // stored. This keeps cases and log lines in the same order, and they are paired by index
    // below.
    auto run = [&](const char* what, ResultCode result, const char* message) {
        cases.push_back({what, result, message});
    };

    run("count, null frame", Tavlex_Frame_GetRigidBodyCount(nullptr, nullptr),
        "Tavlex_Frame_GetRigidBodyCount: Pointer to data frame cannot be null.");
    run("count, null output", Tavlex_Frame_GetRigidBodyCount(frame, nullptr),
        "Tavlex_Frame_GetRigidBodyCount: Pointer receiving rigid body count cannot be null.");
    // Several arguments are wrong at once in this call and some that follow. The message expected
    // is that of the first check, which fixes the order: frame pointer, output pointer, then
    // index.
    run("body, null frame", Tavlex_Frame_GetRigidBody(nullptr, -1, nullptr),
        "Tavlex_Frame_GetRigidBody: Pointer to data frame cannot be null.");
    run("body, null output and bad index", Tavlex_Frame_GetRigidBody(frame, -1, nullptr),
        "Tavlex_Frame_GetRigidBody: Pointer receiving rigid body data cannot be null.");
    run("body -1", Tavlex_Frame_GetRigidBody(frame, -1, &body),
        "Tavlex_Frame_GetRigidBody: Specified rigid body index (-1) is invalid; less than zero.");
    // An index equal to the count is the first one refused: with 3 bodies, 0 to 2 are valid.
    run("body 3 of 3", Tavlex_Frame_GetRigidBody(frame, 3, &body),
        "Tavlex_Frame_GetRigidBody: Specified rigid body index (3) is invalid; >= total rigid body count (3).");
    run("skeleton count, null frame", Tavlex_Frame_GetSkeletonCount(nullptr, &value),
        "Tavlex_Frame_GetSkeletonCount: Pointer to data frame cannot be null.");
    run("skeleton count, null output", Tavlex_Frame_GetSkeletonCount(frame, nullptr),
        "Tavlex_Frame_GetSkeletonCount: Pointer receiving skeleton count cannot be null.");
    // The messages of the skeleton accessors use a prefix that differs from the function name,
    // here Tavlex_Frame_GetSkeletonId for Tavlex_Frame_Skeleton_GetId. The text is compared
    // exactly, so it has to stay like this.
    run("id, null frame", Tavlex_Frame_Skeleton_GetId(nullptr, 0, &value),
        "Tavlex_Frame_GetSkeletonId: Pointer to data frame cannot be null.");
    run("id, null output", Tavlex_Frame_Skeleton_GetId(frame, 5, nullptr),
        "Tavlex_Frame_GetSkeletonId: Pointer receiving skeleton ID cannot be null.");
    run("id -2", Tavlex_Frame_Skeleton_GetId(frame, -2, &value),
        "Tavlex_Frame_GetSkeletonId: Specified skeleton index (-2) is invalid; less than zero.");
    run("id 2 of 2", Tavlex_Frame_Skeleton_GetId(frame, 2, &value),
        "Tavlex_Frame_GetSkeletonId: Specified skeleton index (2) is invalid; >= total skeleton count (2).");
    run("bone count, null frame", Tavlex_Frame_Skeleton_GetRigidBodyCount(nullptr, 0, nullptr),
        "Tavlex_Frame_GetSkeletonRigidBodyCount: Pointer to data frame cannot be null.");
    run("bone count, null output", Tavlex_Frame_Skeleton_GetRigidBodyCount(frame, 0, nullptr),
        "Tavlex_Frame_GetSkeletonRigidBodyCount: Pointer receiving skeleton rigid body count cannot be null.");
    run("bone count -1", Tavlex_Frame_Skeleton_GetRigidBodyCount(frame, -1, &value),
        "Tavlex_Frame_GetSkeletonRigidBodyCount: Specified skeleton index (-1) is invalid; less than zero.");
    run("bone count 9 of 2", Tavlex_Frame_Skeleton_GetRigidBodyCount(frame, 9, &value),
        "Tavlex_Frame_GetSkeletonRigidBodyCount: Specified skeleton index (9) is invalid; >= total skeleton count "
        "(2).");
    run("bone, null frame", Tavlex_Frame_Skeleton_GetRigidBody(nullptr, 0, 0, &body),
        "Tavlex_Frame_GetSkeletonRigidBody: Pointer to data frame cannot be null.");
    run("bone, null output", Tavlex_Frame_Skeleton_GetRigidBody(frame, -1, -1, nullptr),
        "Tavlex_Frame_GetSkeletonRigidBody: Pointer receiving rigid body data cannot be null.");
    // Both indices are bad, and the skeleton index is reported: the bone index can only be checked
    // once the skeleton whose bone count limits it is known.
    run("bone, skeleton -1", Tavlex_Frame_Skeleton_GetRigidBody(frame, -1, -1, &body),
        "Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton index (-1) is invalid; less than zero.");
    run("bone, skeleton 2 of 2", Tavlex_Frame_Skeleton_GetRigidBody(frame, 2, -1, &body),
        "Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton index (2) is invalid; >= total skeleton count (2).");
    run("bone -1", Tavlex_Frame_Skeleton_GetRigidBody(frame, 1, -1, &body),
        "Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (-1) is invalid; less than zero.");
    run("bone 3 of 3", Tavlex_Frame_Skeleton_GetRigidBody(frame, 1, 3, &body),
        "Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (3) is invalid; >= total skeleton "
        "rigid body count (3).");
    // This skeleton has a null bone pointer. The count of 0 refuses even index 0, so the pointer
    // is not followed.
    run("bone 0 of a skeleton without bones", Tavlex_Frame_Skeleton_GetRigidBody(frame, 0, 0, &body),
        "Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (0) is invalid; >= total skeleton "
        "rigid body count (0).");

    const auto lines = LogCapture::lines();
    // Exactly one line per refused call is required; an extra or missing one would shift every
    // later pair in the loop.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].result, ResultCode_InvalidArgument);
        EXPECT_EQ(lines[i].text, cases[i].message);
        EXPECT_EQ(lines[i].level, Verbosity_Error);
    }
    EXPECT_EQ(value, -7); // no failed call wrote its output

    FrameRecord empty;
    // Without clearing, at(0) would still return the first line of the calls above.
    log.clear();
    EXPECT_EQ(Tavlex_Frame_Skeleton_GetId(empty.get(), 0, &value), ResultCode_InvalidArgument);
    EXPECT_EQ(LogCapture::lines().at(0).text,
              "Tavlex_Frame_GetSkeletonId: Specified skeleton index (0) is invalid; >= total skeleton count (0).");
}

TEST(FrameAccessors, SuccessfulCallsCopyEveryField)
{
    AccessorFrame f;
    const sFrameOfMocapData* frame = f.r.get();
    LogCapture log;
    int value = 0;
    // The same variable receives all four results. Neighbouring results differ (3, 2, 41, 3), so a
    // call that returned OK without writing would leave the previous number and be noticed.
    EXPECT_EQ(Tavlex_Frame_GetRigidBodyCount(frame, &value), ResultCode_OK);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(Tavlex_Frame_GetSkeletonCount(frame, &value), ResultCode_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(Tavlex_Frame_Skeleton_GetId(frame, 1, &value), ResultCode_OK);
    EXPECT_EQ(value, 41);
    EXPECT_EQ(Tavlex_Frame_Skeleton_GetRigidBodyCount(frame, 1, &value), ResultCode_OK);
    EXPECT_EQ(value, 3);

    sRigidBodyData body;
    ASSERT_EQ(Tavlex_Frame_GetRigidBody(frame, 2, &body), ResultCode_OK);
    EXPECT_EQ(body.id, 22);
    // The order matches the values 1 to 8 set by AccessorFrame, so two swapped fields would show
    // up as a mismatch at their positions.
    const float fields[] = {body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw, body.auxValue};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(fields[i], float(i + 1));
    EXPECT_EQ(body.flags, 11);
    body.x = 99; // a copy: the frame is unchanged
    EXPECT_EQ(frame->rigidBodies[2].x, 1.0f);

    ASSERT_EQ(Tavlex_Frame_Skeleton_GetRigidBody(frame, 1, 1, &body), ResultCode_OK);
    EXPECT_EQ(body.id, 301); // by position, whatever the id
    EXPECT_EQ(body.flags, 5);
    EXPECT_EQ(body.qw, -1.0f);
    EXPECT_TRUE(log.texts().empty());
}

// A record whose counts claim more than its arrays hold (set by an application, or damaged):
// an index is compared with what the array holds too, and refused past it with the usual line.
TEST(FrameAccessors, IndicesPastTheArraysAreRefusedWhateverTheCounts)
{
    FrameRecord r;
    r->rigidBodyCount = 10000;
    r->skeletonCount = 50000;
    // The last slot of each array is marked, so the calls below prove that the limit refuses
    // nothing that really exists: index 999 of 1000 bodies and 99 of 100 skeletons still work.
    r->rigidBodies[TAVLEX_MAX_RIGID_BODIES - 1].id = 77;
    r->skeletons[TAVLEX_MAX_SKELETONS - 1].id = 88;
    const sFrameOfMocapData* frame = r.get();
    sRigidBodyData body;
    int value = 0;
    LogCapture log;
    ASSERT_EQ(Tavlex_Frame_GetRigidBody(frame, TAVLEX_MAX_RIGID_BODIES - 1, &body), ResultCode_OK);
    EXPECT_EQ(body.id, 77);
    ASSERT_EQ(Tavlex_Frame_Skeleton_GetId(frame, TAVLEX_MAX_SKELETONS - 1, &value), ResultCode_OK);
    EXPECT_EQ(value, 88);
    EXPECT_TRUE(log.texts().empty());

    struct Case {
        ResultCode result;
        const char* message;
    };
    // Elements of a braced list are evaluated from left to right, so the calls log in table order
    // and can be matched by index. The messages give the limited count: 10000 claimed bodies
    // appear as 1000, and 50000 claimed skeletons as 100.
    const Case cases[] = {
        {Tavlex_Frame_GetRigidBody(frame, TAVLEX_MAX_RIGID_BODIES, &body),
         "Tavlex_Frame_GetRigidBody: Specified rigid body index (1000) is invalid; >= total rigid body count (1000)."},
        {Tavlex_Frame_GetRigidBody(frame, 6000, &body),
         "Tavlex_Frame_GetRigidBody: Specified rigid body index (6000) is invalid; >= total rigid body count (1000)."},
        {Tavlex_Frame_Skeleton_GetId(frame, TAVLEX_MAX_SKELETONS, &value),
         "Tavlex_Frame_GetSkeletonId: Specified skeleton index (100) is invalid; >= total skeleton count (100)."},
        {Tavlex_Frame_Skeleton_GetRigidBodyCount(frame, 20000, &value),
         "Tavlex_Frame_GetSkeletonRigidBodyCount: Specified skeleton index (20000) is invalid; >= total skeleton "
         "count (100)."},
        {Tavlex_Frame_Skeleton_GetRigidBody(frame, TAVLEX_MAX_SKELETONS, 0, &body),
         "Tavlex_Frame_GetSkeletonRigidBody: Specified skeleton index (100) is invalid; >= total skeleton count "
         "(100)."},
    };
    const auto& lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(cases[i].result, ResultCode_InvalidArgument) << i;
        EXPECT_EQ(lines[i].level, Verbosity_Error);
        EXPECT_EQ(lines[i].text, cases[i].message);
    }
    // The false counts are removed before the record is released at the end of the test.
    r->rigidBodyCount = r->skeletonCount = 0;
}

// A released frame is an empty frame: every array it owned is given back exactly once (the
// test allocator counts the blocks, so a leak shows without the sanitizer build), each pointer
// is null and each count 0, and releasing it again gives back nothing more.
TEST(FrameCopy, ReleaseGivesBackEveryArrayOnceAndLeavesAnEmptyFrame)
{
    FrameRecord source;
    ASSERT_GT(Unpack(BuildFrame(Scene(), {3, 1}), {3, 1}, source), 1);
    // The record is allocated before the block count is taken, so the difference measured below
    // consists of the arrays made by CopyFrame and nothing else.
    std::unique_ptr<sFrameOfMocapData> copy(new sFrameOfMocapData);
    std::memset(static_cast<void*>(copy.get()), 0, sizeof *copy);
    const long before = BlocksHeldByThisThread();
    TavlexHelper::CopyFrame(source.get(), copy.get());
    EXPECT_EQ(BlocksHeldByThisThread() - before, 3); // set A, skeleton 2, the other markers
    EXPECT_EQ(Tavlex_FreeFrame(copy.get()), ResultCode_OK);
    EXPECT_EQ(BlocksHeldByThisThread(), before);
    EXPECT_EQ(copy->markerSetCount, 0);
    EXPECT_EQ(copy->skeletonCount, 0);
    EXPECT_EQ(copy->otherMarkerCount, 0);
    EXPECT_EQ(copy->otherMarkers, nullptr);
    // The two indices cover both kinds of entry: set 0 and skeleton 1 owned arrays, while set 1
    // and skeleton 0 were empty. All must end up the same.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(copy->markerSets[i].markers, nullptr) << i;
        EXPECT_EQ(copy->markerSets[i].markerCount, 0) << i;
        EXPECT_EQ(copy->skeletons[i].rigidBodies, nullptr) << i;
        EXPECT_EQ(copy->skeletons[i].rigidBodyCount, 0) << i;
    }
    EXPECT_EQ(copy->rigidBodyCount, 3); // inline sections are no array: left as they were
    EXPECT_EQ(Tavlex_FreeFrame(copy.get()), ResultCode_OK); // a second release: nothing to do
    TavlexHelper::FreeFrame(copy.get());
    // A repeated release that freed an array again would push the number of held blocks below the
    // starting value, so equality rules out both a leak and a double release.
    EXPECT_EQ(BlocksHeldByThisThread(), before);
    // And the record may be a destination again.
    TavlexHelper::CopyFrame(source.get(), copy.get());
    TavlexHelper::FreeFrame(copy.get());
    EXPECT_EQ(BlocksHeldByThisThread(), before);
}
