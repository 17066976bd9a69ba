// Recordings that real faults leave behind, through `stream --file` and `serve --replay`: a
// recorder killed mid-record, frames that do not decode, stamps that stall, a FIFO. Each test case
// runs in a private network namespace of its own.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TavlexCaptureFile.h"
#include "TavlexRecordedSession.h"
#include "ToolProcess.h"

namespace {

using namespace tooltest;

// A file under the test's temporary folder, removed at the end.
struct Scratch {
    explicit Scratch(const std::string& name)
    {
        char pattern[] = "/tmp/tavlex-recording-XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/" + name;
    }
    ~Scratch()
    {
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
    std::string folder, path;
};

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Records `frames` frames of `tavlex serve ARGS`.
void Record(const std::string& path, int frames, const std::vector<std::string>& serveArgs = {})
{
    Serve serve(serveArgs);
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"record", path, "--frames", std::to_string(frames), "--seconds", "10"});
    ASSERT_EQ(run.status, 0) << run.err;
}

// Rewrites a recording datagram by datagram; `change` may alter each (its index among all).
void Rewrite(const std::string& from, const std::string& to,
             const std::function<void(size_t, tavlexsim::CapturedDatagram&)>& change)
{
    tavlexsim::CaptureContents contents;
    std::string error;
    ASSERT_EQ(tavlexsim::ReadCapture(from, contents, error), tavlexsim::CaptureError::None) << error;
    tavlexsim::CaptureWriter writer;
    ASSERT_TRUE(writer.Open(to, error)) << error;
    for (size_t i = 0; i < contents.datagrams.size(); ++i) {
        tavlexsim::CapturedDatagram& d = contents.datagrams[i];
        change(i, d);
        writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort, d.timeNanoseconds,
                     d.bytes.data(), d.bytes.size());
    }
    ASSERT_TRUE(writer.Close());
}

bool IsFrame(const tavlexsim::CapturedDatagram& d) { return d.bytes.size() >= 4 && d.bytes[0] == 7 && d.bytes[1] == 0; }

// `stream --json --csv FILE | head`: the reader of the JSON lines going away ends the run as asked
// (status 0), and the CSV keeps the rows of every frame written until then, each whole.
TEST(ToolRecording, AClosedJsonReaderKeepsTheCsvRowsWrittenUntilThen)
{
    Scratch recording("many.pcap");
    Record(recording.path, 400, {"--rate", "1000"});
    Scratch csv("frames.csv");

    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn({"stream", "--file", recording.path, "--json", "--csv", csv.path}, outFd, errFd);
    ASSERT_GT(pid, 0);
    // One JSON line read, then the pipe closed: 400 frames of JSON are far more than a pipe holds,
    // so the tool is still writing when it goes.
    std::string out, err;
    const auto deadline = Clock::now() + 15s;
    Drain(outFd, -1, out, err, deadline, "\n");
    close(outFd);
    std::string rest;
    Drain(-1, errFd, rest, err, deadline);
    close(errFd);
    EXPECT_EQ(Reap(pid, deadline), 0) << err;

    const std::vector<std::string> rows = Lines(Contents(csv.path));
    ASSERT_GE(rows.size(), 2u) << "a header and at least the first frame's row";
    EXPECT_LT(rows.size(), 401u) << "the run ended early";
    const std::string text = Contents(csv.path);
    EXPECT_EQ(text.back(), '\n') << "the last row is whole";
    glob_t partial{};
    EXPECT_NE(glob((csv.path + ".partial-*").c_str(), 0, nullptr, &partial), 0) << "nothing left beside it";
    globfree(&partial);
}

// A recorder killed mid-record: every whole frame is used, the cut one is a warning naming the
// record and its byte offset, and both readers go on (status 0).
TEST(ToolRecording, ACutLastRecordIsAWarningAndEveryWholeFrameIsUsed)
{
    Scratch good("good.pcap");
    Record(good.path, 20);
    const std::string whole = Contents(good.path);
    Scratch cut("cut.pcap");
    WriteFile(cut.path, whole.substr(0, whole.size() - 5));

    const ToolRun offline = Tool({"stream", "--file", cut.path, "--json"});
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(Lines(offline.out).size(), 19u) << "the 19 whole frames";
    EXPECT_THAT(offline.err, testing::MatchesRegex("tavlex: " + cut.path +
                                                   ": warning: record [0-9]+ at byte offset [0-9]+ is cut short .*\n"));

    Serve replay({"--replay", cut.path, "--seconds", "5"});
    ASSERT_TRUE(replay.Ready());
    const ToolRun streamed = Tool({"stream", "--frames", "19", "--seconds", "10"});
    EXPECT_EQ(streamed.status, 0) << streamed.err;
}

// Frames that do not decode: status 1 with the reason, and the decoder's lines limited as on the
// network rather than one line per frame.
TEST(ToolRecording, NoDecodableFrameIsAFailureAndItsLinesAreLimited)
{
    Scratch good("good.pcap");
    Record(good.path, 5);
    Scratch bad("bad.pcap");
    // Each frame, its payload cut to its first 6 bytes, 400 times over.
    {
        tavlexsim::CaptureContents contents;
        std::string error;
        ASSERT_EQ(tavlexsim::ReadCapture(good.path, contents, error), tavlexsim::CaptureError::None) << error;
        tavlexsim::CaptureWriter writer;
        ASSERT_TRUE(writer.Open(bad.path, error)) << error;
        for (const tavlexsim::CapturedDatagram& d : contents.datagrams) {
            if (!IsFrame(d)) {
                writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort, d.timeNanoseconds,
                             d.bytes.data(), d.bytes.size());
                continue;
            }
            std::vector<uint8_t> shortFrame(d.bytes.begin(), d.bytes.begin() + 10);
            shortFrame[2] = 6;
            shortFrame[3] = 0;
            for (int i = 0; i < 400; ++i)
                writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort,
                             d.timeNanoseconds + static_cast<uint64_t>(i), shortFrame.data(), shortFrame.size());
        }
        ASSERT_TRUE(writer.Close());
    }
    const ToolRun run = Tool({"stream", "--file", bad.path});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("2000 of 2000 recorded frames did not decode"));
    EXPECT_THAT(run.err, testing::HasSubstr(bad.path + ": no frame decoded (none of its 2000 frames"));
    EXPECT_LT(Lines(run.err).size(), 100u) << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "");
}

// Stamps that stall: the replay keeps a pace (said once), answers FrameRate from the recording's
// pace, and its log gives a span that is not negative.
TEST(ToolRecording, AReplayOfStalledStampsKeepsThePaceAndAnswersItsRate)
{
    Scratch live("live.pcap");
    Record(live.path, 12, {"--rate", "50"});
    Scratch stalled("stalled.pcap");
    // Frames 4 to 7 stamped as frame 3; from frame 8 on the clock a minute back.
    size_t frame = 0;
    uint64_t third = 0;
    Rewrite(live.path, stalled.path, [&](size_t, tavlexsim::CapturedDatagram& d) {
        if (!IsFrame(d) || d.sourcePort == 1510)
            return;
        ++frame;
        if (frame == 3)
            third = d.timeNanoseconds;
        if (frame >= 4 && frame <= 7)
            d.timeNanoseconds = third;
        if (frame >= 8)
            d.timeNanoseconds -= 60000000000ull;
    });
    Serve replay({"--replay", stalled.path, "--loop"});
    ASSERT_TRUE(replay.Ready());
    const ToolRun rate = Tool({"command", "FrameRate"});
    ASSERT_EQ(rate.status, 0) << rate.err;
    const double hz = std::stod(rate.out);
    EXPECT_NEAR(hz, 50.0, 5.0) << rate.out;
    const ToolRun streamed = Tool({"stream", "--frames", "30", "--seconds", "10"});
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    replay.Stop();
    const std::string& log = replay.Output();
    EXPECT_THAT(log, testing::HasSubstr("5 frames are stamped no later than the frame before them, or more than a "
                                        "minute after it; each follows it by"));
    EXPECT_THAT(log, testing::MatchesRegex("(.|\n)*replaying 12 frames \\(0\\.[0-9]+ s\\)(.|\n)*"));
}

// A FIFO is refused at once (no writer would hold it for ever), by both readers.
TEST(ToolRecording, AFifoIsRefusedAtOnce)
{
    Scratch fifo("fifo.pcap");
    ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stream", "--file", fifo.path},
                                                 std::vector<std::string>{"serve", "--replay", fifo.path}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun run = Tool(args, 10s);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tavlex: " + fifo.path +
                               ": not a regular file (a pipe, FIFO or device): a recording is read from a file\n");
    }
}

} // namespace
