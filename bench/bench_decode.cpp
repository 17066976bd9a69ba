// bench_decode - the cost of decoding the reference frame R (protocol 3.1; 4 marker sets of 25
// markers, 20 other markers, 40 rigid bodies, 4 skeletons of 25 bones, 250 labeled markers,
// 2 force plates and 2 devices of 8 channels x 10 values; about 15 KB) against two floors,
// measured in one run:
//   Decode       the library's checked decoder into a reused frame record
//   Memcpy       memcpy of R's payload bytes into a buffer of the record's size (physical floor)
//   Unchecked    a field-by-field copy of the same items with no checks at all, making the same
//                per-frame array replacements as the decoder (practical floor)
//   CopyFree     TavlexHelper::CopyFrame + FreeFrame of the decoded frame
//   Descriptions decoding (and releasing) the description set of the same scene
// A summary with decode/memcpy and decode/unchecked follows the table.
//
// For instruction counts: bench_decode --loop NAME N runs one of the above N times without the
// benchmark framework, e.g. under valgrind --tool=callgrind with N = 0 and N = 1000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/TavlexDescriptionUnpack.h"
#include "TavlexEncoder.h"
#include "decode/TavlexFrameUnpack.h"
#include "TavlexHelper.h"
#include "TavlexSimWorld.h"

namespace {

struct Reference {
    Reference()
    {
        const tavlexsim::SimWorld world(tavlexsim::ReferenceSceneR());
        frame = tavlexsim::EncodeFrame(world.FrameAt(0), tavlexsim::kReferenceProtocol);
        descriptions = tavlexsim::EncodeDescriptions(world.Descriptions(), tavlexsim::kReferenceProtocol);
        if (frame.empty() || descriptions.empty()) {
            std::fprintf(stderr, "bench_decode: the encoder gave no payload\n");
            std::exit(1);
        }
    }
    std::vector<uint8_t> frame, descriptions;
    const tavlex::ProtocolVersion version{tavlexsim::kReferenceProtocol.major, tavlexsim::kReferenceProtocol.minor};
};

const Reference& R()
{
    static const Reference reference;
    return reference;
}

struct Record {
    Record() : r(new tavlex::FrameRecord), f(&r->frame) {}
    std::unique_ptr<tavlex::FrameRecord> r;
    sFrameOfMocapData* f;
};

// ---- The practical floor: protocol 3.x only, trusting every byte ---------------------------

int32_t TakeI32(const uint8_t*& p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
}

template <typename T> void UncheckedChannels(const uint8_t*& p, T& item)
{
    item.id = TakeI32(p);
    item.channelCount = TakeI32(p);
    for (int32_t c = 0; c < item.channelCount; ++c) {
        sChannelData& channel = item.channels[c];
        channel.frameCount = TakeI32(p);
        std::memcpy(channel.values, p, 4 * static_cast<size_t>(channel.frameCount));
        p += 4 * static_cast<size_t>(channel.frameCount);
    }
}

int UncheckedDecode(const uint8_t* payload, sFrameOfMocapData* f)
{
    const uint8_t* p = payload;
    f->frameNumber = TakeI32(p);
    f->markerSetCount = TakeI32(p);
    for (int32_t i = 0; i < f->markerSetCount; ++i) {
        sMarkerSetData& set = f->markerSets[i];
        const size_t length = std::strlen(reinterpret_cast<const char*>(p));
        std::memcpy(set.name, p, length + 1);
        p += length + 1;
        set.markerCount = TakeI32(p);
        delete[] set.markers;
        set.markers = new sMarkerPosition[static_cast<size_t>(set.markerCount)];
        std::memcpy(set.markers, p, 12 * static_cast<size_t>(set.markerCount));
        p += 12 * static_cast<size_t>(set.markerCount);
    }
    f->otherMarkerCount = TakeI32(p);
    if (f->otherMarkerCount > 0) {
        delete[] f->otherMarkers;
        f->otherMarkers = new sMarkerPosition[static_cast<size_t>(f->otherMarkerCount)];
        std::memcpy(f->otherMarkers, p, 12 * static_cast<size_t>(f->otherMarkerCount));
        p += 12 * static_cast<size_t>(f->otherMarkerCount);
    }
    f->rigidBodyCount = TakeI32(p);
    for (int32_t i = 0; i < f->rigidBodyCount; ++i, p += 38)
        std::memcpy(static_cast<void*>(&f->rigidBodies[i]), p, 38);
    f->skeletonCount = TakeI32(p);
    for (int32_t i = 0; i < f->skeletonCount; ++i) {
        sSkeletonData& s = f->skeletons[i];
        s.id = TakeI32(p);
        s.rigidBodyCount = TakeI32(p);
        delete[] s.rigidBodies;
        s.rigidBodies = new sRigidBodyData[static_cast<size_t>(s.rigidBodyCount)];
        for (int32_t b = 0; b < s.rigidBodyCount; ++b, p += 38)
            std::memcpy(static_cast<void*>(&s.rigidBodies[b]), p, 38);
    }
    f->labeledMarkerCount = TakeI32(p);
    for (int32_t i = 0; i < f->labeledMarkerCount; ++i, p += 26) {
        std::memcpy(&f->labeledMarkers[i], p, 22);
        std::memcpy(&f->labeledMarkers[i].auxValue2, p + 22, 4);
    }
    f->forcePlateCount = TakeI32(p);
    for (int32_t i = 0; i < f->forcePlateCount; ++i)
        UncheckedChannels(p, f->forcePlates[i]);
    f->deviceCount = TakeI32(p);
    for (int32_t i = 0; i < f->deviceCount; ++i)
        UncheckedChannels(p, f->devices[i]);
    std::memcpy(&f->timecode, p, 4);
    std::memcpy(&f->timecodeSubframe, p + 4, 4);
    std::memcpy(&f->timestamp, p + 8, 8);
    std::memcpy(f->hostTimestamps, p + 16, 24);
    std::memcpy(&f->flags, p + 40, 2);
    p += 46;
    return static_cast<int>(p - payload);
}

// ---- The measured operations, shared by the benchmarks and the --loop driver ----------------

struct Ops {
    Ops() : buffer(new uint8_t[sizeof(sFrameOfMocapData)])
    {
        if (tavlex::UnpackFrameOfData(R().frame.data(), static_cast<int>(R().frame.size()), R().version,
                                      decoded.r.get()) != static_cast<int>(R().frame.size()) ||
            UncheckedDecode(R().frame.data(), unchecked.f) != static_cast<int>(R().frame.size())) {
            std::fprintf(stderr, "bench_decode: R does not decode whole\n");
            std::exit(1);
        }
    }
    int Decode()
    {
        return tavlex::UnpackFrameOfData(R().frame.data(), static_cast<int>(R().frame.size()), R().version,
                                         decoded.r.get());
    }
    void Memcpy() { std::memcpy(buffer.get(), R().frame.data(), R().frame.size()); }
    int Unchecked() { return UncheckedDecode(R().frame.data(), unchecked.f); }
    void CopyFree()
    {
        TavlexHelper::CopyFrame(decoded.f, copy.f.get());
        TavlexHelper::FreeFrame(copy.f.get());
    }
    int Descriptions()
    {
        sDataDescriptions* list = tavlex::UnpackDataDescriptions(
            R().descriptions.data(), static_cast<int>(R().descriptions.size()), R().version);
        const int count = list ? list->count : -1;
        TavlexHelper::FreeDescriptions(list);
        return count;
    }

    Record decoded, unchecked;
    sFrameOfMocapData* Copy() { return copy.f.get(); }
    std::unique_ptr<uint8_t[]> buffer;

private:
    struct CopyRecord {
        CopyRecord() : f(new sFrameOfMocapData) { std::memset(static_cast<void*>(f.get()), 0, sizeof *f); }
        std::unique_ptr<sFrameOfMocapData> f; // holds nothing of its own between CopyFree calls
    } copy;
};

Ops& TheOps()
{
    static Ops ops;
    return ops;
}

void BM_Decode(benchmark::State& state)
{
    Ops& ops = TheOps();
    for (auto _ : state)
        benchmark::DoNotOptimize(ops.Decode());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * R().frame.size()));
    state.counters["payload_bytes"] = static_cast<double>(R().frame.size());
}

void BM_Memcpy(benchmark::State& state)
{
    Ops& ops = TheOps();
    for (auto _ : state) {
        ops.Memcpy();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * R().frame.size()));
}

void BM_Unchecked(benchmark::State& state)
{
    Ops& ops = TheOps();
    for (auto _ : state)
        benchmark::DoNotOptimize(ops.Unchecked());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * R().frame.size()));
}

void BM_CopyFree(benchmark::State& state)
{
    Ops& ops = TheOps();
    for (auto _ : state) {
        ops.CopyFree();
        benchmark::ClobberMemory();
    }
}

void BM_Descriptions(benchmark::State& state)
{
    Ops& ops = TheOps();
    for (auto _ : state)
        benchmark::DoNotOptimize(ops.Descriptions());
    state.counters["payload_bytes"] = static_cast<double>(R().descriptions.size());
}

// Three repetitions each; the summary uses the medians.
BENCHMARK(BM_Decode)->Repetitions(3);
BENCHMARK(BM_Memcpy)->Repetitions(3);
BENCHMARK(BM_Unchecked)->Repetitions(3);
BENCHMARK(BM_CopyFree)->Repetitions(3);
BENCHMARK(BM_Descriptions)->Repetitions(3);

// Prints the table as usual and keeps the median time per iteration of each benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                mMedian[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    void PrintSummary() const
    {
        auto get = [this](const char* name) {
            auto it = mMedian.find(name);
            return it == mMedian.end() ? 0.0 : it->second;
        };
        const double decode = get("BM_Decode"), memcpyTime = get("BM_Memcpy"), unchecked = get("BM_Unchecked");
        if (decode <= 0 || memcpyTime <= 0 || unchecked <= 0)
            return;
        std::printf("\nReference frame R: %zu payload bytes; descriptions: %zu bytes\n", R().frame.size(),
                    R().descriptions.size());
        std::printf("decode/memcpy    = %.2f  (target <= 3.0)\n", decode / memcpyTime);
        std::printf("decode/unchecked = %.2f  (target <= 1.3)\n", decode / unchecked);
    }

private:
    std::map<std::string, double> mMedian;
};

int Loop(const std::string& what, long n)
{
    Ops& ops = TheOps();
    long sink = 0;
    for (long i = 0; i < n; ++i) {
        if (what == "decode")
            sink += ops.Decode();
        else if (what == "memcpy") {
            ops.Memcpy();
            sink += ops.buffer[i % 64];
        } else if (what == "unchecked")
            sink += ops.Unchecked();
        else if (what == "copy")
            ops.CopyFree();
        else if (what == "descriptions")
            sink += ops.Descriptions();
        else
            return 2;
    }
    std::printf("%s x %ld (%ld)\n", what.c_str(), n, sink);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--loop")
        return Loop(argv[2], std::strtol(argv[3], nullptr, 10));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
