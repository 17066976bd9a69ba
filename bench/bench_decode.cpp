// bench_decode - the cost of decoding the reference frame R (protocol 3.1; 4 marker sets of 25
// markers, 20 other markers, 40 rigid bodies, 4 skeletons of 25 bones, 250 labeled markers,
// 2 force plates and 2 devices of 8 channels x 10 values; about 15 KB) against two floors:
//   Decode       the library's checked decoder into a reused frame record, on the path the
//                library chooses on this processor (the widest it takes: avx512, avx2, ssse3,
//                sse2)
//   Portable     the same decoder on its portable path (plain fixed-size copies, what a
//                target without a wide path runs)
//   Memcpy       memcpy of R's payload bytes into a buffer of the record's size (physical floor)
//   Unchecked    a field-by-field copy of the same items with no checks at all, reusing its
//                arrays as the decoder does (practical floor)
//   CopyFree     TavlexHelper::CopyFrame + FreeFrame of the decoded frame
//   Descriptions decoding (and releasing) the description set of the same scene
// First the Google Benchmark table; then the decode-side operations measured interleaved
// (memcpy, unchecked, every decode path, memcpy, ... in batches, many rounds) so that all see
// the same machine state, with the median and range of their per-round ratios, and the heap
// calls each operation makes (counted by HeapCallCounter.h).
// Then R's sections one at a time against a memcpy of each (where a decode's time goes).
//
// For instruction counts: bench_decode --loop NAME N runs one of the above N times without the
// benchmark framework (NAME: decode, portable, sse2, ssse3, avx2, avx512, memcpy, unchecked, copy,
// descriptions; or SECTION:PATH, one of R's sections below alone on a path, e.g. sets:avx2), e.g.
// under valgrind --tool=callgrind with N = 0 and N = 1000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "HeapCallCounter.h"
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

// Grows an array as the decoder does: only when a count exceeds what it holds.
template <typename T> void Hold(T*& array, int32_t& capacity, int32_t n)
{
    if (array && n <= capacity)
        return;
    delete[] array;
    array = new T[static_cast<size_t>(n)];
    capacity = n;
}

int UncheckedDecode(const uint8_t* payload, tavlex::FrameRecord* record)
{
    sFrameOfMocapData* f = &record->frame;
    tavlex::FrameArrayCapacity& capacity = record->capacity;
    const uint8_t* p = payload;
    f->frameNumber = TakeI32(p);
    f->markerSetCount = TakeI32(p);
    for (int32_t i = 0; i < f->markerSetCount; ++i) {
        sMarkerSetData& set = f->markerSets[i];
        const size_t length = std::strlen(reinterpret_cast<const char*>(p));
        std::memcpy(set.name, p, length + 1);
        p += length + 1;
        set.markerCount = TakeI32(p);
        Hold(set.markers, capacity.markers[i], set.markerCount);
        std::memcpy(set.markers, p, 12 * static_cast<size_t>(set.markerCount));
        p += 12 * static_cast<size_t>(set.markerCount);
    }
    f->otherMarkerCount = TakeI32(p);
    if (f->otherMarkerCount > 0) {
        Hold(f->otherMarkers, capacity.otherMarkers, f->otherMarkerCount);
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
        Hold(s.rigidBodies, capacity.bones[i], s.rigidBodyCount);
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
            UncheckedDecode(R().frame.data(), unchecked.r.get()) != static_cast<int>(R().frame.size())) {
            std::fprintf(stderr, "bench_decode: R does not decode whole\n");
            std::exit(1);
        }
    }
    int Decode()
    {
        return tavlex::UnpackFrameOfData(R().frame.data(), static_cast<int>(R().frame.size()), R().version,
                                         decoded.r.get());
    }
    // On one path, into a record of its own.
    int DecodeOn(tavlex::DecodePath path)
    {
        return tavlex::UnpackFrameOfDataWith(path, R().frame.data(), static_cast<int>(R().frame.size()), R().version,
                                             onPath[static_cast<int>(path)].r.get());
    }
    void Memcpy() { std::memcpy(buffer.get(), R().frame.data(), R().frame.size()); }
    int Unchecked() { return UncheckedDecode(R().frame.data(), unchecked.r.get()); }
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
    Record onPath[tavlex::kDecodePathCount];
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

void BM_DecodePortable(benchmark::State& state)
{
    Ops& ops = TheOps();
    for (auto _ : state)
        benchmark::DoNotOptimize(ops.DecodeOn(tavlex::DecodePath::Portable));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * R().frame.size()));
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
BENCHMARK(BM_DecodePortable)->Repetitions(3);
BENCHMARK(BM_Memcpy)->Repetitions(3);
BENCHMARK(BM_Unchecked)->Repetitions(3);
BENCHMARK(BM_CopyFree)->Repetitions(3);
BENCHMARK(BM_Descriptions)->Repetitions(3);

// ---- Interleaved: memcpy, unchecked, decode in turn, batch by batch ----------------------------

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Spread {
    double median, low, high;
};
Spread SpreadOf(const std::vector<double>& v)
{
    return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// Nanoseconds per call of op over a batch of n calls.
template <typename F> double Batch(F op, int n)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        op();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Heap calls (new and delete) of one call of op, after a warm-up call.
template <typename F> double HeapCallsPerCall(F op, int n)
{
    op();
    const long before = benchheap::Calls();
    for (int i = 0; i < n; ++i)
        op();
    return static_cast<double>(benchheap::Calls() - before) / n;
}

void PrintInterleaved()
{
    Ops& ops = TheOps();
    std::vector<tavlex::DecodePath> paths;
    for (int i = 0; i < tavlex::kDecodePathCount; ++i) {
        if (tavlex::DecodePathAvailable(static_cast<tavlex::DecodePath>(i)))
            paths.push_back(static_cast<tavlex::DecodePath>(i));
    }
    constexpr int kRounds = 101, kBatch = 500;
    std::vector<double> memcpyNs, uncheckedNs;
    std::vector<std::vector<double>> pathNs(paths.size()), overMemcpy(paths.size()), overUnchecked(paths.size());
    long sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double m = Batch(
            [&] {
                ops.Memcpy();
                benchmark::ClobberMemory();
            },
            kBatch);
        const double u = Batch([&] { sink += ops.Unchecked(); }, kBatch);
        memcpyNs.push_back(m);
        uncheckedNs.push_back(u);
        for (size_t p = 0; p < paths.size(); ++p) {
            const double d = Batch([&] { sink += ops.DecodeOn(paths[p]); }, kBatch);
            pathNs[p].push_back(d);
            overMemcpy[p].push_back(d / m);
            overUnchecked[p].push_back(d / u);
        }
    }
    const Spread m = SpreadOf(memcpyNs), u = SpreadOf(uncheckedNs);
    std::printf("\nReference frame R: %zu payload bytes; descriptions: %zu bytes (%ld)\n", R().frame.size(),
                R().descriptions.size(), sink % 2);
    std::printf("Decode paths here: chosen %s of", tavlex::DecodePathName(tavlex::ChosenDecodePath()));
    for (tavlex::DecodePath path : paths)
        std::printf(" %s", tavlex::DecodePathName(path));
    std::printf("\nInterleaved, %d rounds of %d calls each (median [min, max] ns per call):\n", kRounds, kBatch);
    std::printf("  memcpy of the payload   %8.1f [%.1f, %.1f]\n", m.median, m.low, m.high);
    std::printf("  unchecked field copy    %8.1f [%.1f, %.1f]\n", u.median, u.low, u.high);
    for (size_t p = 0; p < paths.size(); ++p) {
        const Spread d = SpreadOf(pathNs[p]);
        std::printf("  decode, %-8s        %8.1f [%.1f, %.1f]\n", tavlex::DecodePathName(paths[p]), d.median, d.low,
                    d.high);
    }
    std::printf("Ratios per round (median [min, max]):\n");
    for (size_t p = 0; p < paths.size(); ++p) {
        const Spread rm = SpreadOf(overMemcpy[p]), ru = SpreadOf(overUnchecked[p]);
        std::printf("  %-8s decode/memcpy %5.2f [%.2f, %.2f] (target <= 2.0), decode/unchecked %5.2f [%.2f, %.2f]\n",
                    tavlex::DecodePathName(paths[p]), rm.median, rm.low, rm.high, ru.median, ru.low, ru.high);
    }
    std::printf("Heap calls per call: decode %.2f (target 0), unchecked %.2f, copy + free %.2f, descriptions "
                "decode + release %.1f\n",
                HeapCallsPerCall([&] { ops.Decode(); }, 100), HeapCallsPerCall([&] { ops.Unchecked(); }, 100),
                HeapCallsPerCall([&] { ops.CopyFree(); }, 100), HeapCallsPerCall([&] { ops.Descriptions(); }, 100));
    std::printf("Arrays the decoded record holds: %zu bytes\n", ops.decoded.r->HeldBytes());
}

// R's sections one at a time: a frame of R's scene with only that section kept (and the frame's
// own fields). Named for --loop by the word before the colon.
struct Section {
    const char* loopName;
    const char* name;
    void (*keep)(tavlexsim::SimWorldConfig&);
};
const Section kSections[] = {
    {"empty", "empty frame", [](tavlexsim::SimWorldConfig&) {}},
    {"sets", "4 marker sets + 20 other",
     [](tavlexsim::SimWorldConfig& c) {
         c.markerSets = 4;
         c.otherMarkers = 20;
     }},
    {"bodies", "40 bodies + 4 x 25 bones",
     [](tavlexsim::SimWorldConfig& c) {
         c.rigidBodies = 40;
         c.skeletons = 4;
     }},
    {"labeled", "250 labeled markers", [](tavlexsim::SimWorldConfig& c) { c.labeledMarkers = 250; }},
    {"channels", "4 items x 8 channels",
     [](tavlexsim::SimWorldConfig& c) {
         c.forcePlates = 2;
         c.devices = 2;
     }},
};

std::vector<uint8_t> SectionFrame(const Section& section)
{
    tavlexsim::SimWorldConfig c = tavlexsim::ReferenceSceneR();
    c.markerSets = c.otherMarkers = c.rigidBodies = c.skeletons = c.labeledMarkers = 0;
    c.forcePlates = c.devices = 0;
    section.keep(c);
    return tavlexsim::EncodeFrame(tavlexsim::SimWorld(c).FrameAt(0), tavlexsim::kReferenceProtocol);
}

// Timed interleaved against a memcpy of its payload, on the portable and the chosen path; the
// empty frame is what every frame costs. Where the time of a decode goes.
void PrintSections()
{
    const tavlex::DecodePath chosen = tavlex::ChosenDecodePath();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[tavlexsim::kMaxPayloadBytes]);
    std::printf("\nR's sections alone, interleaved, 41 rounds of 500 calls (median ns per call):\n");
    std::printf("  %-26s %6s %8s %9s %9s %14s\n", "section", "bytes", "memcpy", "portable",
                tavlex::DecodePathName(chosen), "over memcpy");
    for (const Section& section : kSections) {
        const std::vector<uint8_t> frame = SectionFrame(section);
        Record portable, wide;
        std::vector<double> m, p, w, over;
        long sink = 0;
        for (int round = 0; round < 41; ++round) {
            m.push_back(Batch(
                [&] {
                    std::memcpy(buffer.get(), frame.data(), frame.size());
                    benchmark::ClobberMemory();
                },
                500));
            p.push_back(Batch(
                [&] {
                    sink +=
                        tavlex::UnpackFrameOfDataWith(tavlex::DecodePath::Portable, frame.data(),
                                                      static_cast<int>(frame.size()), R().version, portable.r.get());
                },
                500));
            w.push_back(Batch(
                [&] {
                    sink += tavlex::UnpackFrameOfDataWith(chosen, frame.data(), static_cast<int>(frame.size()),
                                                          R().version, wide.r.get());
                },
                500));
            over.push_back(w.back() / m.back());
        }
        std::printf("  %-26s %6zu %8.1f %9.1f %9.1f %14.2f%s\n", section.name, frame.size(), Median(m), Median(p),
                    Median(w), Median(over), sink == 0 ? " (nothing decoded)" : "");
    }
}

int Loop(const std::string& what, long n)
{
    Ops& ops = TheOps();
    // The operation is looked up once, so that the loop counts the operation alone.
    const std::map<std::string, std::function<int()>> named = {
        {"decode", [&] { return ops.Decode(); }},
        {"portable", [&] { return ops.DecodeOn(tavlex::DecodePath::Portable); }},
        {"sse2", [&] { return ops.DecodeOn(tavlex::DecodePath::Sse2); }},
        {"ssse3", [&] { return ops.DecodeOn(tavlex::DecodePath::Ssse3); }},
        {"avx2", [&] { return ops.DecodeOn(tavlex::DecodePath::Avx2); }},
        {"avx512", [&] { return ops.DecodeOn(tavlex::DecodePath::Avx512); }},
        {"memcpy", [&] { ops.Memcpy(); return static_cast<int>(ops.buffer[n % 64]); }},
        {"unchecked", [&] { return ops.Unchecked(); }},
        {"copy", [&] { ops.CopyFree(); return 0; }},
        {"descriptions", [&] { return ops.Descriptions(); }},
    };
    long sink = 0;
    // NAME:PATH decodes R's section NAME alone (empty, sets, bodies, labeled, channels) on PATH.
    const size_t colon = what.find(':');
    if (colon != std::string::npos) {
        const std::string name = what.substr(0, colon), pathName = what.substr(colon + 1);
        const Section* section = nullptr;
        for (const Section& s : kSections)
            section = name == s.loopName ? &s : section;
        int path = -1;
        for (int i = 0; i < tavlex::kDecodePathCount; ++i)
            path = pathName == tavlex::DecodePathName(static_cast<tavlex::DecodePath>(i)) ? i : path;
        if (!section || path < 0)
            return 2;
        const std::vector<uint8_t> frame = SectionFrame(*section);
        Record record;
        for (long i = 0; i < n; ++i)
            sink += tavlex::UnpackFrameOfDataWith(static_cast<tavlex::DecodePath>(path), frame.data(),
                                                  static_cast<int>(frame.size()), R().version, record.r.get());
        std::printf("%s x %ld (%ld)\n", what.c_str(), n, sink);
        return 0;
    }
    const auto op = named.find(what);
    if (op == named.end())
        return 2;
    for (long i = 0; i < n; ++i)
        sink += op->second();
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
    benchmark::RunSpecifiedBenchmarks();
    PrintInterleaved();
    PrintSections();
    benchmark::Shutdown();
    return 0;
}
