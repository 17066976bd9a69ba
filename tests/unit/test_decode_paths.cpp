// The frame decoder's paths (the portable copies and every wide one this build and processor can
// take) decode alike: the same result (bytes consumed, or the failure), the same log lines and
// the same value in every field the frame describes, field by field as the frame's section table
// lists them. Inputs: every seed of the frame fuzzer (fuzz/FrameSeeds.h), reference frame R cut
// at every length, shifted to every alignment and followed by extra bytes, and frames with full
// arrays (1000 labeled markers and bodies, 32 channels of 30 values), where a wide move has no
// room past the run. A wide move never writes past an array: the field after the labeled marker
// array and the plates' and devices' reserved bytes keep what they held.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FrameBytes.h"
#include "GuardedBytes.h"
#include "FrameDifferences.h"
#include "FrameSeeds.h"

namespace {

using tavlex::DecodePath;
using tavlex::ProtocolVersion;
using tavlextest::GuardedBytes;
using tavlextest::LogCapture;

std::vector<DecodePath> PathsHere()
{
    std::vector<DecodePath> paths;
    for (int i = 0; i < tavlex::kDecodePathCount; ++i) {
        if (tavlex::DecodePathAvailable(static_cast<DecodePath>(i)))
            paths.push_back(static_cast<DecodePath>(i));
    }
    return paths;
}

// ---- One record per path, fed the same payloads ------------------------------------------------

constexpr uint8_t kReservedMark = 0xA5;

struct PathRecord {
    explicit PathRecord(DecodePath p) : path(p), record(new tavlex::FrameRecord)
    {
        // Marks where no wide move may write: the field after the labeled marker array (its
        // count, which a frame refused after that array keeps) and every reserved field.
        record->frame.forcePlateCount = kSentinelCount;
        for (sForcePlateData& plate : record->frame.forcePlates)
            std::memset(plate.reserved, kReservedMark, sizeof plate.reserved);
        for (sDeviceData& device : record->frame.devices)
            std::memset(device.reserved, kReservedMark, sizeof device.reserved);
    }
    static constexpr int32_t kSentinelCount = 5;
    DecodePath path;
    std::unique_ptr<tavlex::FrameRecord> record;
};

bool ReservedKept(const sFrameOfMocapData& f)
{
    auto kept = [](const uint8_t* bytes) {
        for (int i = 0; i < 4; ++i) {
            if (bytes[i] != kReservedMark)
                return false;
        }
        return true;
    };
    for (const sForcePlateData& plate : f.forcePlates) {
        if (!kept(plate.reserved))
            return false;
    }
    for (const sDeviceData& device : f.devices) {
        if (!kept(device.reserved))
            return false;
    }
    return true;
}

class PathRecords {
public:
    PathRecords()
    {
        for (DecodePath path : PathsHere())
            mRecords.emplace_back(path);
    }
    size_t size() const { return mRecords.size(); }
    const sFrameOfMocapData& frame(size_t i) const { return mRecords[i].record->frame; }

    // Decodes one payload by every path, each into its own record; each must agree with the
    // portable one (the first). Returns the portable result. The records are compared after a
    // failure too: the inputs here never raise a count over entries that an earlier frame left
    // past its count (where the paths may differ), so what a failed frame's counts describe
    // was written alike.
    int DecodeAlike(const uint8_t* payload, int size, ProtocolVersion v, const std::string& what)
    {
        int first = 0;
        std::vector<std::string> firstLog;
        for (size_t i = 0; i < mRecords.size(); ++i) {
            PathRecord& r = mRecords[i];
            LogCapture log;
            const int result = tavlex::UnpackFrameOfDataWith(r.path, payload, size, v, r.record.get());
            const std::vector<std::string> lines = log.texts();
            const std::string where = what + " by " + tavlex::DecodePathName(r.path);
            EXPECT_TRUE(ReservedKept(r.record->frame)) << where;
            if (i == 0) {
                first = result;
                firstLog = lines;
                continue;
            }
            EXPECT_EQ(result, first) << where;
            EXPECT_EQ(lines, firstLog) << where;
            const std::vector<std::string> differ =
                tavlexfuzz::FrameDifferences(mRecords[0].record->frame, r.record->frame);
            EXPECT_TRUE(differ.empty()) << where << ": " << differ.size() << " fields differ, first "
                                        << (differ.empty() ? "" : differ[0]);
        }
        return first;
    }

private:
    std::vector<PathRecord> mRecords;
};

ProtocolVersion Of(tavlexsim::ProtocolVersion v) { return {v.major, v.minor}; }

std::vector<uint8_t> Encode(const tavlexsim::SimWorldConfig& config, tavlexsim::ProtocolVersion v, uint64_t index)
{
    return tavlexsim::EncodeFrame(tavlexsim::SimWorld(config).FrameAt(index), v);
}

TEST(DecodePaths, TheWidePathsOfThisMachineAreTaken)
{
#if defined(__x86_64__)
    // The baseline's is always there; the others exactly where the processor has what their
    // copies use: a path never taken here would leave every comparison below holding the
    // portable path to itself.
    __builtin_cpu_init();
    EXPECT_TRUE(tavlex::DecodePathAvailable(DecodePath::Sse2));
    EXPECT_EQ(tavlex::DecodePathAvailable(DecodePath::Ssse3), __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(tavlex::DecodePathAvailable(DecodePath::Avx2), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(tavlex::DecodePathAvailable(DecodePath::Avx512),
              __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                  __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                  __builtin_cpu_supports("avx512vbmi"));
#endif
    EXPECT_EQ(tavlex::ChosenDecodePath(), PathsHere().back()) << "the widest available";
    std::string names;
    for (DecodePath path : PathsHere())
        names += std::string(" ") + tavlex::DecodePathName(path);
    RecordProperty("paths", names);
    EXPECT_TRUE(tavlex::DecodePathAvailable(tavlex::ChosenDecodePath()));
    EXPECT_EQ(PathsHere().front(), DecodePath::Portable);
}

// Every seed as the frame fuzzer reads it: the version bytes, then payloads joined by the
// separator, decoded in turn into one record per path.
TEST(DecodePaths, EveryFuzzerSeedDecodesAlike)
{
    const std::vector<tavlexfuzz::FrameSeed> seeds = tavlexfuzz::FrameSeeds();
    ASSERT_GT(seeds.size(), 20u);
    for (const tavlexfuzz::FrameSeed& seed : seeds) {
        ASSERT_GT(seed.bytes.size(), tavlexfuzz::kVersionBytes) << seed.name;
        const ProtocolVersion v{tavlexfuzz::MajorOf(seed.bytes[0]), tavlexfuzz::MinorOf(seed.bytes[1])};
        PathRecords records;
        const uint8_t* at = seed.bytes.data() + tavlexfuzz::kVersionBytes;
        const uint8_t* const end = seed.bytes.data() + seed.bytes.size();
        for (int n = 0; n < tavlexfuzz::kMaxPayloads; ++n) {
            const uint8_t* next = std::search(at, end, tavlexfuzz::kPayloadSeparator,
                                              tavlexfuzz::kPayloadSeparator + tavlexfuzz::kSeparatorBytes);
            const int result =
                records.DecodeAlike(at, static_cast<int>(next - at), v, seed.name + " payload " + std::to_string(n));
            EXPECT_EQ(result, static_cast<int>(next - at)) << seed.name << ": a seed decodes whole";
            if (next == end)
                break;
            at = next + tavlexfuzz::kSeparatorBytes;
        }
    }
}

// R cut at every length (each cut fails, with the message of where it was cut), then whole again.
TEST(DecodePaths, ReferenceFrameCutAtEveryLengthDecodesAlike)
{
    const std::vector<uint8_t> r = Encode(tavlexsim::ReferenceSceneR(), tavlexsim::kReferenceProtocol, 0);
    ASSERT_FALSE(r.empty());
    const ProtocolVersion v = Of(tavlexsim::kReferenceProtocol);
    PathRecords records;
    ASSERT_EQ(records.DecodeAlike(r.data(), static_cast<int>(r.size()), v, "R"), static_cast<int>(r.size()));
    for (size_t cut = 0; cut < r.size(); ++cut) {
        // A copy of exactly the cut bytes, so that a read past them is one past the heap block.
        const std::vector<uint8_t> bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(records.DecodeAlike(bytes.data(), static_cast<int>(cut), v, "R cut at " + std::to_string(cut)), 1);
        if (HasFailure())
            return; // one cut's report is enough
    }
    EXPECT_EQ(records.DecodeAlike(r.data(), static_cast<int>(r.size()), v, "R again"), static_cast<int>(r.size()));
}

// R at every alignment of its first byte, and with extra bytes after it (which give a wide move
// room to read past the last item of a run); each path into a fresh record.
TEST(DecodePaths, ReferenceFrameShiftedAndFollowedDecodesAlike)
{
    const std::vector<uint8_t> r = Encode(tavlexsim::ReferenceSceneR(), tavlexsim::kReferenceProtocol, 7);
    ASSERT_FALSE(r.empty());
    const ProtocolVersion v = Of(tavlexsim::kReferenceProtocol);
    for (size_t shift = 0; shift < 32; ++shift) {
        for (size_t extra : {0, 1, 5, 6, 7, 33, 123, 124, 200}) {
            std::vector<uint8_t> bytes(shift, 0xEE);
            bytes.insert(bytes.end(), r.begin(), r.end());
            bytes.insert(bytes.end(), extra, 0xCC);
            PathRecords records;
            const std::string what =
                "R shifted by " + std::to_string(shift) + " with " + std::to_string(extra) + " bytes after";
            EXPECT_EQ(records.DecodeAlike(bytes.data() + shift, static_cast<int>(r.size() + extra), v, what),
                      static_cast<int>(r.size()))
                << what;
        }
    }
}

// Full arrays: 1000 labeled markers with 8 plates of 32 channels of 30 values; 1000 rigid bodies
// with 8 devices of 16 channels of 16 values; 8 plates of 32 channels of 15 values; from 3.0 on
// also cut within the last channels and the trailer.
TEST(DecodePaths, FullArraysDecodeAlike)
{
    tavlexsim::SimWorldConfig markers;
    markers.markerSets = 0;
    markers.otherMarkers = 0;
    markers.rigidBodies = 0;
    markers.skeletons = 0;
    markers.labeledMarkers = TAVLEX_MAX_LABELED_MARKERS;
    markers.forcePlates = TAVLEX_MAX_FORCE_PLATES;
    markers.devices = 0;
    markers.channels = TAVLEX_MAX_CHANNELS;
    markers.valuesPerChannel = TAVLEX_MAX_CHANNEL_FRAMES;
    tavlexsim::SimWorldConfig bodies;
    bodies.rigidBodies = TAVLEX_MAX_RIGID_BODIES;
    bodies.markersPerRigidBody = 0; // else the bodies of older versions do not fit one payload
    bodies.skeletons = 2;
    bodies.bonesPerSkeleton = 100;
    bodies.labeledMarkers = 0;
    bodies.forcePlates = 0;
    bodies.devices = tavlex::kDevicesDecoded;
    bodies.channels = 16;
    bodies.valuesPerChannel = 16; // the fewest that a channel's short window cannot hold
    tavlexsim::SimWorldConfig channels = markers;
    channels.labeledMarkers = 0;
    channels.valuesPerChannel = 15; // the most that it holds
    for (const tavlexsim::SimWorldConfig& config : {markers, bodies, channels}) {
        for (const tavlexsim::ProtocolVersion version : tavlexfuzz::SeedVersions()) {
            const std::vector<uint8_t> frame = Encode(config, version, 2);
            ASSERT_FALSE(frame.empty());
            const ProtocolVersion v = Of(version);
            const std::string tag = std::to_string(config.labeledMarkers) + " labeled markers, " +
                                    std::to_string(config.valuesPerChannel) + " values per channel at " +
                                    std::to_string(version.major) + "." + std::to_string(version.minor);
            PathRecords records;
            EXPECT_EQ(records.DecodeAlike(frame.data(), static_cast<int>(frame.size()), v, tag),
                      static_cast<int>(frame.size()));
            if (version.major < 3)
                continue;
            // The last channels cut byte by byte: they lose the room for a whole record's move.
            for (size_t cut = frame.size() - 300; cut < frame.size(); ++cut) {
                const std::vector<uint8_t> bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
                records.DecodeAlike(bytes.data(), static_cast<int>(cut), v, tag + " cut at " + std::to_string(cut));
                if (HasFailure())
                    return;
            }
        }
    }
}

// 1000 labeled markers, and a force plate count the frame refuses right after them: the
// refused count is not stored, so the count field after the marker array keeps what it held:
// no path wrote past the array (the last marker has no entry after it).
TEST(DecodePaths, NoPathWritesPastTheLabeledMarkerArray)
{
    tavlextest::Bytes b;
    b.i32(1).i32(0).i32(0).i32(0).i32(0).i32(TAVLEX_MAX_LABELED_MARKERS);
    for (int i = 0; i < TAVLEX_MAX_LABELED_MARKERS; ++i)
        b.i32(i).f32s({1.0f * static_cast<float>(i), 2.0f, 3.0f, 4.0f}).u16(0x0102).f32(5.0f);
    b.i32(TAVLEX_MAX_FORCE_PLATES + 1).zeros(200);
    PathRecords records;
    ASSERT_EQ(records.DecodeAlike(b.data(), static_cast<int>(b.size()), {3, 1}, "1000 markers, then 9 plates"), 1);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records.frame(i).labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS);
        EXPECT_EQ(records.frame(i).labeledMarkers[999].id, 999);
        EXPECT_EQ(records.frame(i).labeledMarkers[999].auxValue2, 5.0f);
        EXPECT_EQ(records.frame(i).forcePlateCount, PathRecord::kSentinelCount) << "path " << i;
    }
}

// ---- Payloads that end where readable memory ends --------------------------------------------

// Every cut of a payload, at the end of readable memory, decoded by every path into one record
// per path: no path reads a byte past the payload's end (the wide moves read ahead only as far as
// the reader checked), and each fails or decodes as the portable path does.
void DecodeEveryCutGuarded(const std::vector<uint8_t>& payload, ProtocolVersion v, const std::string& what,
                           size_t from = 0, bool decodesWhole = true)
{
    GuardedBytes guarded(payload.size());
    ASSERT_TRUE(guarded.ok());
    PathRecords records;
    for (size_t cut = from; cut <= payload.size(); ++cut) {
        const uint8_t* at = guarded.Place(payload.data(), cut);
        const int expected = cut == payload.size() && decodesWhole ? static_cast<int>(cut) : 1;
        EXPECT_EQ(records.DecodeAlike(at, static_cast<int>(cut), v, what + " cut at " + std::to_string(cut)), expected);
        if (::testing::Test::HasFailure())
            return; // one cut's report is enough
    }
}

TEST(DecodePaths, NoPathReadsPastAPayloadThatEndsAtAGuardPage)
{
    // The small scene at every version and R, cut at every length.
    const std::vector<tavlexsim::SimWorld> worlds = tavlexfuzz::SeedWorlds();
    for (size_t w = 0; w < worlds.size(); ++w) {
        for (const tavlexsim::ProtocolVersion version : tavlexfuzz::SeedVersions()) {
            // R where its runs differ: 2.9 (plates, no devices) and 3.1; before 2.9 it takes no
            // wide copy, and 3.0 lays it out as 3.1 does.
            if (w > 0 && !(version.major == 2 && version.minor == 9) && !(version.major == 3 && version.minor == 1))
                continue;
            const std::vector<uint8_t> frame = tavlexsim::EncodeFrame(worlds[w].FrameAt(3), version);
            ASSERT_FALSE(frame.empty());
            DecodeEveryCutGuarded(frame, Of(version),
                                  "scene " + std::to_string(w) + " at " + std::to_string(version.major) + "." +
                                      std::to_string(version.minor));
            if (HasFailure())
                return;
        }
    }
    // Full arrays at 3.1: 1000 labeled markers followed by channels of 30 values, and channels of
    // 15 values (the short window), the last 400 bytes cut one by one; and a frame whose labeled
    // markers are its last run, so that each cut past them leaves 0, 1, 2, ... bytes behind them.
    tavlexsim::SimWorldConfig markers;
    markers.markerSets = 0;
    markers.otherMarkers = 0;
    markers.rigidBodies = 0;
    markers.skeletons = 0;
    markers.labeledMarkers = TAVLEX_MAX_LABELED_MARKERS;
    markers.forcePlates = TAVLEX_MAX_FORCE_PLATES;
    markers.devices = 0;
    markers.channels = TAVLEX_MAX_CHANNELS;
    markers.valuesPerChannel = TAVLEX_MAX_CHANNEL_FRAMES;
    tavlexsim::SimWorldConfig shortChannels = markers;
    shortChannels.labeledMarkers = 0;
    shortChannels.valuesPerChannel = 15;
    tavlexsim::SimWorldConfig lastMarkers = markers;
    lastMarkers.labeledMarkers = 37;
    lastMarkers.forcePlates = 0;
    for (const tavlexsim::SimWorldConfig& config : {markers, shortChannels, lastMarkers}) {
        const std::vector<uint8_t> frame = Encode(config, {3, 1}, 2);
        ASSERT_GT(frame.size(), 400u);
        DecodeEveryCutGuarded(frame, {3, 1}, std::to_string(config.labeledMarkers) + " labeled markers",
                              config.forcePlates ? frame.size() - 400 : 0);
        if (HasFailure())
            return;
    }
}

// Force plate and device items whose channels all have the first one's value count, and ones
// where a later channel's count differs, is refused or lies past what a channel can hold: every
// path gives the portable path's result, log lines and fields, with the item last before the
// frame's tail (a plate at 2.9, a device at 3.1) and the payload, whole and cut at every length
// from the item on, ending at a guard page.
TEST(DecodePaths, ChannelItemsOfEqualAndDifferingValueCountsDecodeAlike)
{
    const char* const kValueCount = "[Client] channel frame count out of range error.";
    const char* const kChannelCount = "[Client] channel count out of range error.";
    struct Case {
        const char* what;
        std::vector<int32_t> counts; // the value count of each channel
        const char* refusal;         // the message of a refused frame, or null
    };
    const Case cases[] = {
        {"no channels", {}, nullptr},
        {"4 of 0 values", {0, 0, 0, 0}, nullptr},
        {"32 of 0 values", std::vector<int32_t>(TAVLEX_MAX_CHANNELS, 0), nullptr},
        {"32 of 15 values", std::vector<int32_t>(TAVLEX_MAX_CHANNELS, 15), nullptr},
        {"8 of 3 values", {3, 3, 3, 3, 3, 3, 3, 3}, nullptr},
        {"the last of 8 has 5", {3, 3, 3, 3, 3, 3, 3, 5}, nullptr},
        {"the last has 2", {3, 3, 3, 2}, nullptr},
        {"the last has 0", {3, 3, 3, 0}, nullptr},
        {"the first has 0, the last 1", {0, 0, 0, 1}, nullptr},
        {"the last has 16", {15, 15, 15, 16}, nullptr},
        {"the last has 30", {2, 2, 2, 30}, nullptr},
        {"the first has 16, the rest 15", {16, 15, 15, 15}, nullptr},
        {"the last has 31", {3, 3, 3, 31}, kValueCount},
        {"the last is negative", {3, 3, 3, -1}, kValueCount},
        {"the last of 32 is negative", [] {
             std::vector<int32_t> c(TAVLEX_MAX_CHANNELS, 1);
             c.back() = -1;
             return c;
         }(), kValueCount},
        {"a middle one has 31", {3, 3, 31, 3}, kValueCount},
        {"a middle one is negative", {4, 4, -7, 4}, kValueCount},
        {"the first has 31", {31, 3, 3}, kValueCount},
        {"the first is negative", {-1, 3, 3}, kValueCount},
        {"33 channels", std::vector<int32_t>(TAVLEX_MAX_CHANNELS + 1, 0), kChannelCount},
    };
    // [id][channel count] then per channel [count] and that many values (none for a negative one).
    auto putItem = [](tavlextest::Bytes& b, int32_t id, const std::vector<int32_t>& counts) {
        b.i32(id).i32(static_cast<int32_t>(counts.size()));
        for (size_t c = 0; c < counts.size(); ++c) {
            b.i32(counts[c]);
            for (int32_t i = 0; i < counts[c]; ++i)
                b.f32(static_cast<float>(100 * c) + static_cast<float>(i));
        }
    };
    for (const Case& k : cases) {
        for (const ProtocolVersion v : {ProtocolVersion{2, 9}, ProtocolVersion{3, 1}}) {
            const std::string what = std::string(k.what) + " at " + std::to_string(v.major) + "." +
                                     std::to_string(v.minor);
            tavlextest::Bytes b;
            b.i32(1).i32(0).i32(0).i32(0).i32(0).i32(0); // frame, sets, others, bodies, skeletons, markers
            size_t itemAt = 0;
            if (v.major < 3) {
                b.i32(1);
                itemAt = b.size();
                putItem(b, 7, k.counts);
            } else {
                b.i32(1);
                putItem(b, 6, {3, 3, 3, 3}); // a plate before, of equal counts
                b.i32(1);
                itemAt = b.size();
                putItem(b, 7, k.counts);
            }
            if (v.major < 3)
                b.f32(-99.0f);
            b.u32(11).u32(12).f64(1.5);
            if (v.major > 2)
                b.u64(1).u64(2).u64(3);
            b.u16(0x0304).u32(0);
            const std::vector<uint8_t> payload(b.data(), b.data() + b.size());

            // The portable path's own result and message, as the item says.
            {
                tavlextest::FrameRecord r;
                LogCapture log;
                const int result = tavlex::UnpackFrameOfDataWith(DecodePath::Portable, payload.data(),
                                                                 static_cast<int>(payload.size()), v, r.record());
                if (k.refusal) {
                    EXPECT_EQ(result, 1) << what;
                    EXPECT_EQ(log.texts(), std::vector<std::string>{k.refusal}) << what;
                } else {
                    ASSERT_EQ(result, static_cast<int>(payload.size())) << what;
                    const sChannelData* channels =
                        v.major < 3 ? r->forcePlates[0].channels : r->devices[0].channels;
                    for (size_t c = 0; c < k.counts.size(); ++c) {
                        ASSERT_EQ(channels[c].frameCount, k.counts[c]) << what << ", channel " << c;
                        if (k.counts[c] > 0) {
                            EXPECT_EQ(channels[c].values[k.counts[c] - 1],
                                      static_cast<float>(100 * c) + static_cast<float>(k.counts[c] - 1))
                                << what << ", channel " << c;
                        }
                    }
                }
            }
            DecodeEveryCutGuarded(payload, v, what, itemAt, k.refusal == nullptr);
            if (HasFailure())
                return;
        }
    }
}

} // namespace
