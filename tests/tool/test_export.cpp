// `tavlex export` end to end: a recording of the simulated server as C3D, BVH and CSV, read
// back (the C3D by the tests' own reader) and compared with the scene the server streamed;
// a recording longer than 65535 frames; inputs and outputs that cannot be exported.
#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "C3dReader.h"
#include "TavlexCaptureFile.h"
#include "TavlexEncoder.h"
#include "TavlexRecordedSession.h"
#include "TavlexSimWorld.h"
#include "ToolProcess.h"

using namespace tooltest;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EXPORT_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define EXPORT_TEST_UNDER_TSAN 1
#endif

namespace {

struct ExportScratch {
    explicit ExportScratch(const std::string& name)
        : path("/tmp/tavlex-export-test-" + std::to_string(getpid()) + "-" + name)
    {
    }
    ~ExportScratch() { std::remove(path.c_str()); }
    std::string path;
};

size_t PartialCount(const std::string& path)
{
    glob_t found{};
    size_t n = 0;
    if (glob((path + ".partial-*").c_str(), 0, nullptr, &found) == 0) {
        n = found.gl_pathc;
    }
    globfree(&found);
    return n;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Frame numbers of the streamed frames of a recording, in file order.
std::vector<int32_t> FrameNumbers(const std::string& path)
{
    tavlexsim::RecordedSession session;
    std::string error;
    std::vector<int32_t> numbers;
    if (!tavlexsim::LoadRecordedSession(path, session, error)) {
        return numbers;
    }
    std::vector<tavlexsim::RecordedFrame> frames;
    if (!tavlexsim::ReadRecordedFrames(session, frames, error)) {
        return numbers;
    }
    for (const auto& f : frames) {
        // Frame number: the payload's first four bytes.
        const uint8_t* p = f.datagram.data() + 4;
        numbers.push_back(static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24)));
    }
    return numbers;
}

// Records `frames` frames from the server running, until the recording holds the descriptions
// (a recording stops at its last frame: a description reply slower than the frames asked for
// is not in it), at most three times.
bool RecordWithDescriptions(const std::string& path, int frames)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Tool({"record", path, "--frames", std::to_string(frames), "--seconds", "10"}).status != 0) {
            continue;
        }
        tavlexsim::RecordedSession session;
        std::string error;
        if (tavlexsim::LoadRecordedSession(path, session, error) && session.hasDescriptions) {
            return true;
        }
    }
    return false;
}

} // namespace

// Recorded with lost frames, exported: points are the stream's marker set markers and body
// origins x 1000 (turned z up) for the same frame numbers, invalid where the stream had none,
// the plate's and device's channels are the frames' values; one BVH per skeleton, a CSV row a
// frame.
TEST(Export, RoundTripFromARecordingOfTheSimulatedServer)
{
    ExportScratch recording("roundtrip.pcap"), c3d("roundtrip.c3d"), bvh("roundtrip.bvh"), csv("roundtrip.csv");
    {
        Serve serve({"--rate", "240", "--drop", "0.1"});
        ASSERT_TRUE(serve.Ready());
        ASSERT_TRUE(RecordWithDescriptions(recording.path, 150));
    }
    const ToolRun run = Tool({"export", recording.path, "--c3d", c3d.path, "--bvh", bvh.path, "--csv", csv.path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<int32_t> numbers = FrameNumbers(recording.path);
    ASSERT_GE(numbers.size(), 150u);
    std::set<int32_t> recorded(numbers.begin(), numbers.end());
    const int32_t first = numbers.front(), last = *recorded.rbegin();
    const uint32_t span = static_cast<uint32_t>(last - first + 1);
    EXPECT_THAT(run.out, testing::HasSubstr("exported " + std::to_string(span) + " frames at 240 Hz"));
    EXPECT_THAT(run.out, testing::HasSubstr(std::to_string(span - recorded.size()) + " lost frames written as gaps"));

    c3dtest::C3d file;
    std::vector<std::string> problems;
    EXPECT_TRUE(c3dtest::ReadC3d(c3d.path, file, problems));
    for (const std::string& p : problems) {
        ADD_FAILURE() << p;
    }
    ASSERT_EQ(file.frames, span);
    EXPECT_EQ(file.rate, 240.0f);
    const tavlexsim::SimWorld world = DefaultWorld(240.0);
    const tavlexsim::SimWorldConfig& scene = world.config();
    ASSERT_EQ(file.points, scene.markerSets * scene.markersPerSet + scene.rigidBodies);
    ASSERT_EQ(file.channels, (scene.forcePlates + scene.devices) * scene.channels);
    ASSERT_EQ(file.samplesPerFrame, scene.valuesPerChannel);
    size_t lost = 0;
    for (uint32_t f = 0; f < span; ++f) {
        const int32_t number = first + static_cast<int32_t>(f);
        const bool have = recorded.count(number) > 0;
        lost += have ? 0 : 1;
        const tavlexsim::SimFrame sim =
            world.FrameAt(static_cast<uint64_t>(number - scene.firstFrameNumber));
        std::vector<tavlexsim::SimVec3> expect;
        for (const auto& set : sim.markerSets) {
            expect.insert(expect.end(), set.markers.begin(), set.markers.end());
        }
        for (const auto& body : sim.rigidBodies) {
            expect.push_back({body.x, body.y, body.z});
        }
        for (size_t p = 0; p < expect.size(); ++p) {
            const float* point = file.Point(f, p);
            if (!have) {
                EXPECT_EQ(point[3], -1.0f) << "frame " << number << " was lost";
                continue;
            }
            EXPECT_GE(point[3], 0.0f);
            EXPECT_FLOAT_EQ(point[0], expect[p].x * 1000.0f) << "frame " << number << " point " << p;
            EXPECT_FLOAT_EQ(point[1], -expect[p].z * 1000.0f) << "frame " << number << " point " << p;
            EXPECT_FLOAT_EQ(point[2], expect[p].y * 1000.0f) << "frame " << number << " point " << p;
        }
        if (!have) {
            continue;
        }
        for (int c = 0; c < file.channels; ++c) {
            const bool plate = c < scene.forcePlates * scene.channels;
            const auto& device = plate ? sim.forcePlates[static_cast<size_t>(c / scene.channels)]
                                       : sim.devices[static_cast<size_t>(c / scene.channels - scene.forcePlates)];
            const int k = c % scene.channels;
            const float factor = plate && k >= 3 && k < 6 ? 1000.0f : 1.0f; // moments: N.m -> N.mm
            for (int s = 0; s < file.samplesPerFrame; ++s) {
                EXPECT_FLOAT_EQ(file.Analog(f, s, c),
                                device.channels[static_cast<size_t>(k)][static_cast<size_t>(s)] * factor)
                    << "frame " << number << " channel " << c << " sample " << s;
            }
        }
    }
    EXPECT_EQ(lost, span - recorded.size());

    // BVH: the one skeleton, a frame a line at 1/240 s.
    const std::string motion = Slurp(bvh.path);
    EXPECT_THAT(motion, testing::StartsWith("HIERARCHY\nROOT Skeleton1_Hips\n"));
    EXPECT_THAT(motion, testing::HasSubstr("Frames: " + std::to_string(span) + " "));
    EXPECT_THAT(motion, testing::HasSubstr("Frame Time: 0.0041666667"));
    // CSV: a header and a row a frame.
    const std::vector<std::string> rows = Lines(Slurp(csv.path));
    ASSERT_EQ(rows.size(), span + 1);
    EXPECT_THAT(rows[0], testing::StartsWith("frame,time (s),MarkerSet1:MarkerSet1_Marker1 X (mm),"));
    EXPECT_THAT(rows[1], testing::StartsWith(std::to_string(first) + ","));
}

// Past 65535 frames (synthesised records of a small scene at 240 Hz: 5 minutes): the header
// stops at 65535 and the parameters carry the count; every frame is in the file.
TEST(Export, ARecordingLongerThan65535Frames)
{
#if defined(EXPORT_TEST_UNDER_TSAN)
    // 70000 frames through a tool built with ThreadSanitizer take minutes; the writer's own test
    // (C3dWriter.MoreThan65535FramesAreCountedWhereReadersLook) covers the long form there.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    ExportScratch shortOne("short.pcap"), longOne("long.pcap"), c3d("long.c3d");
    const std::vector<std::string> tiny = {"--rate",          "240", "--marker-sets",    "1", "--markers-per-set", "1",
                                           "--rigid-bodies",  "0",   "--skeletons",      "0", "--labeled-markers", "0",
                                           "--force-plates",  "0",   "--devices",        "0", "--other-markers",   "0"};
    {
        Serve serve(tiny);
        ASSERT_TRUE(serve.Ready());
        ASSERT_TRUE(RecordWithDescriptions(shortOne.path, 3));
    }
    // The session's opening (host information, descriptions), then 70000 frames of the scene.
    tavlexsim::CaptureContents contents;
    std::string error;
    ASSERT_EQ(tavlexsim::ReadCapture(shortOne.path, contents, error), tavlexsim::CaptureError::None) << error;
    tavlexsim::CaptureWriter writer;
    ASSERT_TRUE(writer.Open(longOne.path, error)) << error;
    const tavlexsim::CapturedDatagram* firstFrame = nullptr;
    for (const auto& d : contents.datagrams) {
        if (d.bytes.size() >= 2 && d.bytes[0] == 7 && d.bytes[1] == 0) {
            firstFrame = firstFrame ? firstFrame : &d;
            continue;
        }
        writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort, d.timeNanoseconds,
                     d.bytes.data(), d.bytes.size());
    }
    ASSERT_NE(firstFrame, nullptr);
    tavlexsim::SimWorldConfig config;
    config.frameRate = 240;
    config.markerSets = 1;
    config.markersPerSet = 1;
    config.rigidBodies = config.skeletons = config.labeledMarkers = config.forcePlates = config.devices = 0;
    config.otherMarkers = 0;
    const tavlexsim::SimWorld world(config);
    const uint32_t frames = 70000;
    tavlexsim::SimFrame frame;
    std::vector<uint8_t> datagram(4 + 4096);
    for (uint32_t i = 0; i < frames; ++i) {
        world.FillFrame(i, frame);
        const size_t bytes = tavlexsim::EncodeFrameInto(frame, {3, 1}, datagram.data() + 4, datagram.size() - 4);
        ASSERT_GT(bytes, 0u);
        datagram[0] = 7;
        datagram[1] = 0;
        datagram[2] = static_cast<uint8_t>(bytes & 0xFF);
        datagram[3] = static_cast<uint8_t>(bytes >> 8);
        ASSERT_TRUE(writer.Write(firstFrame->sourceAddress, firstFrame->sourcePort, firstFrame->destinationAddress,
                                 firstFrame->destinationPort, firstFrame->timeNanoseconds + i * 4166667ull,
                                 datagram.data(), bytes + 4));
    }
    ASSERT_TRUE(writer.Close());

    const ToolRun run = Tool({"export", longOne.path, "--c3d", c3d.path}, 60s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("exported 70000 frames at 240 Hz"));
    c3dtest::C3d file;
    std::vector<std::string> problems;
    EXPECT_TRUE(c3dtest::ReadC3d(c3d.path, file, problems));
    for (const std::string& p : problems) {
        ADD_FAILURE() << p;
    }
    ASSERT_EQ(file.frames, frames);
    EXPECT_EQ(file.lastFrame, 65535);
    for (uint32_t i : {0u, 65535u, frames - 1}) {
        const tavlexsim::SimFrame sim = world.FrameAt(i);
        EXPECT_FLOAT_EQ(file.Point(i, 0)[0], sim.markerSets[0].markers[0].x * 1000.0f) << "frame " << i;
        EXPECT_FLOAT_EQ(file.Point(i, 0)[2], sim.markerSets[0].markers[0].y * 1000.0f) << "frame " << i;
    }
}

// What cannot be exported says so, naming the file, with status 1, and leaves nothing under
// the output's name (an existing file stays as it was).
TEST(Export, InputsAndOutputsThatCannotBeExported)
{
    ExportScratch good("good.pcap"), noSkeleton("noskeleton.pcap"), twice("twice.out");
    {
        Serve serve({});
        ASSERT_TRUE(serve.Ready());
        ASSERT_TRUE(RecordWithDescriptions(good.path, 5));
    }
    {
        Serve serve({"--skeletons", "0"});
        ASSERT_TRUE(serve.Ready());
        ASSERT_TRUE(RecordWithDescriptions(noSkeleton.path, 5));
    }
    const std::string whole = Slurp(good.path);
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    // The good recording without its descriptions.
    auto withoutDescriptions = [&](const std::string& path) {
        tavlexsim::CaptureContents contents;
        std::string e;
        tavlexsim::ReadCapture(good.path, contents, e);
        tavlexsim::CaptureWriter writer;
        writer.Open(path, e);
        for (const auto& d : contents.datagrams) {
            if (!(d.bytes.size() >= 2 && d.bytes[0] == 5 && d.bytes[1] == 0)) {
                writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort,
                             d.timeNanoseconds, d.bytes.data(), d.bytes.size());
            }
        }
        writer.Close();
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make; // the input; null: the good recording
        std::vector<std::string> outputs;             // --c3d OUT etc., OUT replaced by the output path
        std::string reason;
    };
    const Case cases[] = {
        {"cut", [&](const std::string& p) { write(p, whole.substr(0, whole.size() - 7)); }, {"--c3d"}, "truncated"},
        {"not a capture", [&](const std::string& p) { write(p, "frame,x,y,z\n1,2,3,4\n"); }, {"--c3d"}, "not a capture"},
        {"no descriptions", withoutDescriptions, {"--c3d"}, "holds no descriptions"},
        {"no skeleton for --bvh", [&](const std::string& p) { write(p, Slurp(noSkeleton.path)); }, {"--bvh"},
         "no skeleton"},
        {"output not writable", nullptr, {"--c3d", "/nonexistent/dir/out.c3d"}, "cannot write /nonexistent/dir/out.c3d"},
        {"output over the recording", nullptr, {"--csv", good.path}, "it is the recording itself"},
        {"one name for two outputs", nullptr, {"--c3d", twice.path, "--csv", twice.path}, "named for two outputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportScratch input("bad-input.pcap"), output("out.c3d");
        write(output.path, "an existing file");
        std::string inputPath = good.path;
        if (c.make) {
            c.make(input.path);
            inputPath = input.path;
        }
        std::vector<std::string> args = {"export", inputPath, c.outputs[0],
                                         c.outputs.size() > 1 ? c.outputs[1] : output.path};
        args.insert(args.end(), c.outputs.begin() + std::min<size_t>(c.outputs.size(), 2), c.outputs.end());
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, testing::HasSubstr(c.reason));
        EXPECT_THAT(run.err, testing::HasSubstr(inputPath));
        EXPECT_EQ(Slurp(output.path), "an existing file");
        EXPECT_EQ(PartialCount(output.path), 0u);
    }
    EXPECT_TRUE(Slurp(good.path) == whole) << "the recording was replaced";
    EXPECT_EQ(access(twice.path.c_str(), F_OK), -1);
    EXPECT_EQ(PartialCount(twice.path), 0u);
}

// `tavlex record FILE --c3d --bvh`: the export written live beside the recording, absent under
// its names until Ctrl-C ends the run, then complete: the same file an export of the recording
// makes, and one BVH per skeleton.
TEST(Export, RecordWritesTheExportLiveAndFinishesItOnCtrlC)
{
    ExportScratch recording("live.pcap"), c3d("live.c3d"), again("again.c3d"), bvh("live.bvh"), csv("live.csv");
    ExportScratch bvh1("live-Skeleton1.bvh"), bvh2("live-Skeleton2.bvh");
    Serve serve({"--rate", "240", "--skeletons", "2"});
    ASSERT_TRUE(serve.Ready());
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn({"record", recording.path, "--c3d", c3d.path, "--bvh", bvh.path, "--csv", csv.path}, outFd, errFd);
    ASSERT_GT(pid, 0);
    // Frames on their way: the recording's partial file grows; no export under its name yet.
    auto grownPast = [&](std::streamoff bytes) {
        const auto until = Clock::now() + 5s;
        bool grown = false;
        while (Clock::now() < until && !grown) {
            glob_t found{};
            if (glob((recording.path + ".partial-*").c_str(), 0, nullptr, &found) == 0 && found.gl_pathc == 1) {
                std::ifstream in(found.gl_pathv[0], std::ios::binary | std::ios::ate);
                grown = in.tellg() > bytes;
            }
            globfree(&found);
            std::this_thread::sleep_for(20ms);
        }
        return grown;
    };
    ASSERT_TRUE(grownPast(100000));
    EXPECT_EQ(access(c3d.path.c_str(), F_OK), -1) << "the C3D file appears only once complete";
    EXPECT_EQ(PartialCount(c3d.path), 1u);
    // The server pauses for longer than a client takes for silence (1 s). The client holds back
    // the first frames after it until the server has answered again; the recording holds them,
    // and so must the live export, without a gap there.
    ASSERT_EQ(kill(serve.Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(serve.Pid(), SIGCONT), 0);
    ASSERT_TRUE(grownPast(300000));
    kill(pid, SIGINT);
    std::string out, err;
    const auto deadline = Clock::now() + 10s;
    Drain(outFd, errFd, out, err, deadline);
    close(outFd);
    close(errFd);
    ASSERT_EQ(Reap(pid, deadline), 0) << err;
    EXPECT_THAT(out, testing::HasSubstr("wrote " + bvh1.path));
    EXPECT_THAT(out, testing::HasSubstr("wrote " + bvh2.path));
    EXPECT_EQ(PartialCount(c3d.path), 0u);

    c3dtest::C3d file;
    std::vector<std::string> problems;
    EXPECT_TRUE(c3dtest::ReadC3d(c3d.path, file, problems));
    for (const std::string& p : problems) {
        ADD_FAILURE() << p;
    }
    // The live export begins with the first frame after the descriptions: its CSV says which.
    const std::vector<std::string> rows = Lines(Slurp(csv.path));
    ASSERT_GE(rows.size(), 2u);
    ASSERT_EQ(rows.size() - 1, file.frames);
    const std::string firstLive = rows[1].substr(0, rows[1].find(','));
    const std::string lastLive = rows.back().substr(0, rows.back().find(','));
    const std::vector<int32_t> numbers = FrameNumbers(recording.path);
    ASSERT_FALSE(numbers.empty());
    EXPECT_LE(numbers.front(), std::stoi(firstLive));
    EXPECT_EQ(file.frames, static_cast<uint32_t>(std::stoi(lastLive) - std::stoi(firstLive) + 1));
    // The live export is the export of the recording over the same frames.
    const ToolRun run =
        Tool({"export", recording.path, "--c3d", again.path, "--from", firstLive, "--to", lastLive});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Slurp(c3d.path) == Slurp(again.path)) << "the live C3D differs from the recording's export";
    EXPECT_THAT(Slurp(bvh1.path), testing::HasSubstr("ROOT Skeleton1_Hips"));
    EXPECT_THAT(Slurp(bvh2.path), testing::HasSubstr("ROOT Skeleton2_Hips"));
}
