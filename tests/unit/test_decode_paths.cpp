// The frame decoder's paths (the portable copies and every wide one this build and processor can
// take) decode alike: the same result (bytes consumed, or the failure), the same log lines and
// the same value in every field the frame describes, field by field as the frame's section table
// lists them. Inputs: every seed of the frame fuzzer (fuzz/FrameSeeds.h), reference frame R cut
// at every length, shifted to every alignment and followed by extra bytes, and frames with full
// arrays (1000 labeled markers and bodies, 32 channels of 30 values), where a wide move has no
// room past the run. A wide move never writes past an array: the field after the labeled marker
// array and the plates' and devices' reserved bytes keep what they held.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FrameBytes.h"
#include "FrameDifferences.h"
#include "FrameSeeds.h"

namespace {

using tavlex::DecodePath;
using tavlex::ProtocolVersion;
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

// Bytes placed so that the last one is the last readable byte before a page that may not be
// touched: a load of one byte past a payload faults, whatever the build (the address sanitizer
// sees reads past a heap block, but not past a datagram inside a larger receive buffer, which
// is where the engine's payloads lie).
class GuardedBytes {
public:
    explicit GuardedBytes(size_t capacity)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mReadable = (capacity + page - 1) / page * page;
        mSize = mReadable + page;
        void* map = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        mBase = static_cast<uint8_t*>(map);
        if (mprotect(mBase + mReadable, page, PROT_NONE) != 0) {
            munmap(mBase, mSize);
            mBase = nullptr;
        }
    }
    ~GuardedBytes()
    {
        if (mBase)
            munmap(mBase, mSize);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    bool ok() const { return mBase != nullptr; }
    // The first n bytes of source, ending at the guard page.
    const uint8_t* Place(const uint8_t* source, size_t n)
    {
        uint8_t* at = mBase + mReadable - n;
        if (n)
            std::memcpy(at, source, n);
        return at;
    }

private:
    uint8_t* mBase = nullptr;
    size_t mReadable = 0;
    size_t mSize = 0;
};

// Every cut of a payload, at the end of readable memory, decoded by every path into one record
// per path: no path reads a byte past the payload's end (the wide moves read ahead only as far as
// the reader checked), and each fails or decodes as the portable path does.
void DecodeEveryCutGuarded(const std::vector<uint8_t>& payload, ProtocolVersion v, const std::string& what,
                           size_t from = 0)
{
    GuardedBytes guarded(payload.size());
    ASSERT_TRUE(guarded.ok());
    PathRecords records;
    for (size_t cut = from; cut <= payload.size(); ++cut) {
        const uint8_t* at = guarded.Place(payload.data(), cut);
        const int expected = cut == payload.size() ? static_cast<int>(cut) : 1;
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

} // namespace
