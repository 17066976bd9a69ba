// The decoders for payloads an application holds (Tavlex_DecodeFrame,
// Tavlex_DecodeDataDescriptions): the same results as the engines' decoders, owned by the
// caller, and the argument checks of every exported function.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FrameBytes.h"
#include "TestAllocator.h"
#include "../support/LogCapture.h"
#include "TavlexCAPI.h"
#include "TavlexClient.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"
#include "decode/TavlexDescriptionUnpack.h"

using enginetest::LogCapture;
using tavlextest::FrameRecord;

namespace {

// Small counts that are all above zero, so a decoded frame carries nested arrays (markers in a
// set, bodies in a skeleton) as well as flat ones, and the comparisons below have something to
// compare.
tavlexsim::SimWorldConfig Scene()
{
    tavlexsim::SimWorldConfig c;
    c.markerSets = 2;
    c.otherMarkers = 2;
    c.rigidBodies = 3;
    c.skeletons = 1;
    c.labeledMarkers = 4;
    c.forcePlates = 1;
    c.devices = 1;
    return c;
}

// Holds a frame on the heap with every byte zero, padding included, which AllZero relies on. The
// unique_ptr releases only the frame itself; arrays that a successful decode attaches to it must
// go through Tavlex_FreeFrame while this object is still alive.
struct ZeroedFrame {
    ZeroedFrame() : f(new sFrameOfMocapData) { std::memset(static_cast<void*>(f.get()), 0, sizeof *f); }
    sFrameOfMocapData* get() { return f.get(); }
    std::unique_ptr<sFrameOfMocapData> f;
};

// Field by field: the padding of a copied array is not part of the record's value.
bool SameBodies(const sRigidBodyData* a, const sRigidBodyData* b, int count)
{
    // Values are compared exactly, without a tolerance, since both sides were decoded from the
    // same bytes. Callers match the two counts first, because only one count is passed and both
    // arrays are indexed up to it; a count of 0 gives true.
    for (int i = 0; i < count; ++i)
        if (a[i].id != b[i].id || a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].qx != b[i].qx ||
            a[i].qy != b[i].qy || a[i].qz != b[i].qz || a[i].qw != b[i].qw || a[i].auxValue != b[i].auxValue ||
            a[i].flags != b[i].flags)
            return false;
    return true;
}

// Looks at raw bytes, so a leftover count, pointer or value in any field is found without naming
// the fields. The frame must have been cleared with memset beforehand, or its padding could make
// this false.
bool AllZero(const sFrameOfMocapData& frame)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    for (size_t i = 0; i < sizeof frame; ++i)
        if (p[i])
            return false;
    return true;
}

TEST(PayloadDecode, FrameEqualsTheEngineDecoderAndIsTheCallersToFree)
{
    const tavlexsim::SimWorld world(Scene());
    // Each version is used for encoding and for both decoders, since the bytes can only be read
    // back under the version they were written for.
    for (const tavlex::ProtocolVersion v : {tavlex::ProtocolVersion{2, 5}, tavlex::ProtocolVersion{3, 1}}) {
        SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor));
        const std::vector<uint8_t> bytes = tavlexsim::EncodeFrame(world.FrameAt(5), {v.major, v.minor});
        FrameRecord engine;
        // The engine's decoder signals failure with 1, unlike the exported function below, which
        // returns a ResultCode.
        ASSERT_NE(tavlex::UnpackFrameOfData(bytes.data(), static_cast<int>(bytes.size()), v, engine.record()), 1);
        const uint8_t version[4] = {v.major, v.minor, 0, 0};
        ZeroedFrame mine;
        ASSERT_EQ(Tavlex_DecodeFrame(bytes.data(), static_cast<int>(bytes.size()), version, mine.get()),
                  ResultCode_OK);
        const sFrameOfMocapData& a = *engine.get();
        const sFrameOfMocapData& b = *mine.get();
        EXPECT_EQ(b.frameNumber, a.frameNumber);
        ASSERT_EQ(b.markerSetCount, a.markerSetCount);
        // Without this, two empty frames would agree and the marker loop would pass without
        // comparing anything.
        ASSERT_GT(b.markerSetCount, 0);
        for (int i = 0; i < a.markerSetCount; ++i) {
            ASSERT_EQ(b.markerSets[i].markerCount, a.markerSets[i].markerCount);
            EXPECT_NE(b.markerSets[i].markers, a.markerSets[i].markers); // an array of its own
            EXPECT_EQ(std::memcmp(b.markerSets[i].markers, a.markerSets[i].markers,
                                  sizeof(sMarkerPosition) * static_cast<size_t>(a.markerSets[i].markerCount)),
                      0);
        }
        ASSERT_EQ(b.rigidBodyCount, a.rigidBodyCount);
        EXPECT_TRUE(SameBodies(b.rigidBodies, a.rigidBodies, a.rigidBodyCount));
        ASSERT_EQ(b.skeletonCount, a.skeletonCount);
        for (int i = 0; i < a.skeletonCount; ++i) {
            ASSERT_EQ(b.skeletons[i].rigidBodyCount, a.skeletons[i].rigidBodyCount);
            EXPECT_TRUE(SameBodies(b.skeletons[i].rigidBodies, a.skeletons[i].rigidBodies, a.skeletons[i].rigidBodyCount));
        }
        EXPECT_EQ(b.labeledMarkerCount, a.labeledMarkerCount);
        EXPECT_EQ(b.forcePlateCount, a.forcePlateCount);
        EXPECT_EQ(b.timestamp, a.timestamp);
        EXPECT_EQ(std::memcmp(b.hostTimestamps, a.hostTimestamps, sizeof a.hostTimestamps), 0);
        Tavlex_FreeFrame(mine.get()); // the sanitizer build sees a leak or a double release
    }
}

TEST(PayloadDecode, BytesThatDoNotDecodeLeaveAnEmptyFrame)
{
    const tavlexsim::SimWorld world(Scene());
    const std::vector<uint8_t> bytes = tavlexsim::EncodeFrame(world.FrameAt(0), {3, 1});
    const uint8_t version[4] = {3, 1, 0, 0};
    LogCapture log;
    ZeroedFrame frame;
    // Only the stated size is halved; the rest of the frame still lies in memory behind it. The
    // decoder has to stop at the size it was given and fail there.
    EXPECT_EQ(Tavlex_DecodeFrame(bytes.data(), static_cast<int>(bytes.size() / 2), version, frame.get()),
              ResultCode_Other);
    // The failed decode must leave no array behind, which is why this test does not call
    // Tavlex_FreeFrame.
    EXPECT_TRUE(AllZero(*frame.get()));
    EXPECT_GE(log.Lines().size(), 1u); // the decoder says why
}

// Memory that runs out is not bytes that do not decode: good bytes give ResultCode_Internal,
// whichever allocation fails, never ResultCode_Other (frames) or a shorter list reported as
// the server's (descriptions); nothing is left for the caller to release.
TEST(PayloadDecode, OutOfMemoryIsInternalNeverMalformed)
{
    const tavlexsim::SimWorld world(Scene());
    const uint8_t version[4] = {3, 1, 0, 0};
    const std::vector<uint8_t> frameBytes = tavlexsim::EncodeFrame(world.FrameAt(5), {3, 1});
    const std::vector<uint8_t> setBytes = tavlexsim::EncodeDescriptions(world.Descriptions(), {3, 1});
    int framesFailed = 0, setsFailed = 0;
    // Each round makes the nth allocation of each decoder fail. The upper bound of 40 has to stay
    // above the number of allocations either decoder makes for this scene, or the checks after the
    // loop fail.
    for (int nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE(nth);
        // Taken before the inner scope opens and compared after it closes, so the blocks of the
        // log capture and the frame are gone again and only a leak in a decoder can change the
        // count.
        const long held = tavlextest::BlocksHeldByThisThread();
        {
            LogCapture log;
            ZeroedFrame frame;
            tavlex::AllocationFailureCountdown() = nth;
            const ResultCode decoded =
                Tavlex_DecodeFrame(frameBytes.data(), static_cast<int>(frameBytes.size()), version, frame.get());
            // A countdown at 0 means the nth allocation was reached and refused; anything else
            // means the decoder finished with fewer than nth. It must be read before the next line
            // resets it, and that reset keeps the armed failure from hitting the test's own later
            // allocations.
            const bool frameRanOut = tavlex::AllocationFailureCountdown() == 0;
            tavlex::AllocationFailureCountdown() = 0;
            EXPECT_EQ(decoded, frameRanOut ? ResultCode_Internal : ResultCode_OK);
            if (frameRanOut) {
                EXPECT_TRUE(AllZero(*frame.get()));
            }
            // Called after success and failure alike: it releases the arrays of a decoded frame
            // and must accept an all-zero one.
            Tavlex_FreeFrame(frame.get());
            framesFailed += frameRanOut;

            sDataDescriptions* list = nullptr;
            tavlex::AllocationFailureCountdown() = nth;
            const ResultCode described =
                Tavlex_DecodeDataDescriptions(setBytes.data(), static_cast<int>(setBytes.size()), version, &list);
            const bool setRanOut = tavlex::AllocationFailureCountdown() == 0;
            tavlex::AllocationFailureCountdown() = 0;
            EXPECT_EQ(described, setRanOut ? ResultCode_Internal : ResultCode_OK);
            // The list is null exactly when memory ran out, so a partly built list is never handed
            // over. The release below therefore receives null in those rounds.
            EXPECT_EQ(list == nullptr, setRanOut);
            Tavlex_FreeDescriptions(list);
            setsFailed += setRanOut;
        }
        // Whatever failed, every block taken was given back.
        EXPECT_EQ(tavlextest::BlocksHeldByThisThread(), held);
    }
    // Every allocation of both decoders was made to fail once, the decoders' own among them.
    EXPECT_GT(framesFailed, 4);
    // Staying below 40 shows that the loop went past the last allocation and that some rounds
    // succeeded. A decoder making 12 allocations, for example, fails in rounds 1 to 12 and
    // succeeds in rounds 13 to 40, giving a count of 12.
    EXPECT_LT(framesFailed, 40);
    EXPECT_GT(setsFailed, 4);
    EXPECT_LT(setsFailed, 40);
}

TEST(PayloadDecode, DescriptionsEqualTheEngineDecoder)
{
    const tavlexsim::SimWorld world(Scene());
    const std::vector<uint8_t> bytes = tavlexsim::EncodeDescriptions(world.Descriptions(), {3, 1});
    const uint8_t version[4] = {3, 1, 0, 0};
    sDataDescriptions* engine = tavlex::UnpackDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), {3, 1});
    ASSERT_NE(engine, nullptr);
    // The address serves only as a non-null marker and is not a real list, so the decoder must
    // overwrite it without following or freeing it.
    sDataDescriptions* mine = reinterpret_cast<sDataDescriptions*>(&engine); // not null before the call
    ASSERT_EQ(TavlexClient::DecodeDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), version, &mine),
              ResultCode_OK);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->count, engine->count);
    for (int i = 0; i < engine->count; ++i)
        EXPECT_EQ(mine->descriptions[i].type, engine->descriptions[i].type);
    // The two lists are released separately, as each decoder call returns one that its caller
    // owns.
    Tavlex_FreeDescriptions(mine);
    Tavlex_FreeDescriptions(engine);
}

TEST(PayloadDecode, ArgumentChecksInOrderWithTheirMessages)
{
    const uint8_t payload[8] = {0};
    const uint8_t version[4] = {3, 1, 0, 0};
    // Major version 0 is refused even though the minor version is not zero.
    const uint8_t unknown[4] = {0, 9, 0, 0};
    ZeroedFrame frame;
    sDataDescriptions* list = nullptr;
    struct Case {
        const char* what;
        const uint8_t* payload;
        int bytes;
        const uint8_t* version;
        bool nullOutput;
        const char* frameMessage;
        const char* listMessage;
    };
    // The first case has all four arguments wrong and expects only the payload message, which
    // shows that the payload is checked first. The later cases each spoil one argument and leave
    // the others valid.
    const Case cases[] = {
        {"null payload, and everything else wrong too", nullptr, -1, nullptr, true,
         "Tavlex_DecodeFrame: Pointer to payload cannot be null.",
         "Tavlex_DecodeDataDescriptions: Pointer to payload cannot be null."},
        {"negative count", payload, -1, version, false, "Tavlex_DecodeFrame: Payload byte count cannot be negative.",
         "Tavlex_DecodeDataDescriptions: Payload byte count cannot be negative."},
        {"null version", payload, 8, nullptr, false, "Tavlex_DecodeFrame: Pointer to protocol version cannot be null.",
         "Tavlex_DecodeDataDescriptions: Pointer to protocol version cannot be null."},
        {"major version 0", payload, 8, unknown, false,
         "Tavlex_DecodeFrame: Protocol version not established (major version 0).",
         "Tavlex_DecodeDataDescriptions: Protocol version not established (major version 0)."},
        {"null output", payload, 8, version, true, "Tavlex_DecodeFrame: Pointer receiving decoded frame cannot be null.",
         "Tavlex_DecodeDataDescriptions: Pointer receiving pointer to descriptions cannot be null."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(Tavlex_DecodeFrame(c.payload, c.bytes, c.version, c.nullOutput ? nullptr : frame.get()),
                  ResultCode_InvalidArgument);
        EXPECT_EQ(Tavlex_DecodeDataDescriptions(c.payload, c.bytes, c.version, c.nullOutput ? nullptr : &list),
                  ResultCode_InvalidArgument);
        const auto lines = log.Lines();
        // One line from each call, the frame decoder's first: a call reports the first bad
        // argument and stops, even in the case where all of them are bad.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, c.frameMessage);
        EXPECT_EQ(lines[1].text, c.listMessage);
        EXPECT_EQ(lines[0].level, Verbosity_Error);
    }
    // The same frame served every case that passed an output, so this shows that no refused call
    // wrote to it.
    EXPECT_TRUE(AllZero(*frame.get()));
}

TEST(PayloadDecode, RawDatagramCallbackNeedsAHandle)
{
    LogCapture log;
    // Every argument is null, yet the single line logged is about the handle.
    EXPECT_EQ(Tavlex_Client_SetRawDatagramCallback(nullptr, nullptr, nullptr), ResultCode_InvalidArgument);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, "Tavlex_Client_SetRawDatagramCallback: Invalid client handle.");
}

} // namespace
