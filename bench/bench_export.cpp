// bench_export - what `tavlex export` costs: a recording of 10 minutes at 240 Hz (144000
// frames: two marker sets of 25 markers, 50 labeled markers, 2 force plates of 8 channels at 10
// samples a frame, 1 skeleton of 21 bones) exported to C3D, BVH and CSV by the tool, pinned to
// one core. Reports the time (and how many times faster than real time), and the peak memory
// of the export of the whole recording and of its first 2 minutes: streamed, the two are alike.
// No sockets: the recording is written here, as the records `tavlex record` writes.
//     build/bench/bench_export [RUNS]        (default 3; median and range)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TavlexCaptureFile.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

namespace {

constexpr double kRate = 240.0;

void Put16(std::vector<uint8_t>& d, size_t at, size_t v)
{
    d[at] = static_cast<uint8_t>(v & 0xFF);
    d[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// A recording of `frames` frames: host information, descriptions, then the stream.
bool WriteRecording(const std::string& path, const tavlexsim::SimWorld& world, uint32_t frames)
{
    tavlexsim::CaptureWriter writer;
    std::string error;
    if (!writer.Open(path, error)) {
        std::fprintf(stderr, "bench_export: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    const uint32_t server = 0x0100007F, client = 0x0100007F, group = 0x632AFFEF; // 239.255.42.99
    uint64_t time = 1700000000ull * 1000000000ull;
    std::vector<uint8_t> hostInfo(4 + 264, 0);
    hostInfo[0] = 1; // host information
    Put16(hostInfo, 2, 264);
    std::snprintf(reinterpret_cast<char*>(&hostInfo[4]), 256, "bench");
    hostInfo[4 + 256] = 1;     // application version 1.0.0.0
    hostInfo[4 + 260] = 3;     // protocol 3.1
    hostInfo[4 + 261] = 1;
    writer.Write(server, 1510, client, 50000, time, hostInfo.data(), hostInfo.size());
    const std::vector<uint8_t> payload = tavlexsim::EncodeDescriptions(world.Descriptions(), {3, 1});
    std::vector<uint8_t> descriptions(4, 0);
    descriptions[0] = 5;
    Put16(descriptions, 2, payload.size());
    descriptions.insert(descriptions.end(), payload.begin(), payload.end());
    writer.Write(server, 1510, client, 50000, time, descriptions.data(), descriptions.size());
    tavlexsim::SimFrame frame;
    std::vector<uint8_t> datagram(4 + tavlexsim::kMaxPayloadBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        world.FillFrame(i, frame);
        const size_t bytes = tavlexsim::EncodeFrameInto(frame, {3, 1}, datagram.data() + 4, datagram.size() - 4);
        datagram[0] = 7;
        datagram[1] = 0;
        Put16(datagram, 2, bytes);
        const uint64_t at = time + static_cast<uint64_t>(static_cast<double>(i) * 1e9 / kRate);
        if (!writer.Write(server, 1511, group, 1511, at, datagram.data(), bytes + 4)) {
            return false;
        }
    }
    return writer.Close();
}

struct Run {
    double seconds = 0;
    long peakKilobytes = 0;
    int status = -1;
};

// The tool, pinned to one core, its time and peak resident memory.
Run Export(const std::string& recording, const std::string& out)
{
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(126);
        }
        const std::string c3d = out + ".c3d", bvh = out + ".bvh", csv = out + ".csv";
        execl(TAVLEX_TOOL_PATH, "tavlex", "export", recording.c_str(), "--c3d", c3d.c_str(), "--bvh", bvh.c_str(),
              "--csv", csv.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKilobytes = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void Report(const char* name, std::vector<Run> runs, double recordedSeconds)
{
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    const Run& median = runs[runs.size() / 2];
    long peakLow = runs[0].peakKilobytes, peakHigh = runs[0].peakKilobytes;
    for (const Run& r : runs) {
        peakLow = std::min(peakLow, r.peakKilobytes);
        peakHigh = std::max(peakHigh, r.peakKilobytes);
    }
    std::printf("%-28s median %.2f s (range %.2f .. %.2f) = %.1fx real time; peak memory %.1f MB (range %.1f .. %.1f)\n",
                name, median.seconds, runs.front().seconds, runs.back().seconds, recordedSeconds / median.seconds,
                median.peakKilobytes / 1024.0, peakLow / 1024.0, peakHigh / 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    tavlexsim::SimWorldConfig config;
    config.frameRate = kRate;
    config.markerSets = 2;
    config.markersPerSet = 25;
    config.otherMarkers = 0;
    config.rigidBodies = 0;
    config.skeletons = 1;
    config.labeledMarkers = 50;
    config.forcePlates = 2;
    config.devices = 0;
    config.channels = 8;
    config.valuesPerChannel = 10;
    const tavlexsim::SimWorld world(config);
    const std::string dir = "/tmp/tavlex-bench-export-" + std::to_string(getpid());
    const std::string shortRecording = dir + "-2min.pcap", longRecording = dir + "-10min.pcap", out = dir + "-out";
    if (!WriteRecording(shortRecording, world, static_cast<uint32_t>(120 * kRate)) ||
        !WriteRecording(longRecording, world, static_cast<uint32_t>(600 * kRate))) {
        return 1;
    }
    std::vector<Run> shortRuns, longRuns;
    for (int i = 0; i < runs; ++i) {
        shortRuns.push_back(Export(shortRecording, out));
        longRuns.push_back(Export(longRecording, out));
        if (shortRuns.back().status != 0 || longRuns.back().status != 0) {
            std::fprintf(stderr, "bench_export: the export failed\n");
            return 1;
        }
    }
    std::printf("export to C3D + BVH + CSV, one core, %d runs:\n", runs);
    Report("2 min at 240 Hz (28800)", shortRuns, 120);
    Report("10 min at 240 Hz (144000)", longRuns, 600);
    for (const char* suffix : {".c3d", ".bvh", ".csv"}) {
        std::remove((out + suffix).c_str());
    }
    std::remove(shortRecording.c_str());
    std::remove(longRecording.c_str());
    return 0;
}
