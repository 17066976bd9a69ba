// The rough edges a new user meets on the tool's command line, as a table of cases, and the few
// that need a process to be watched while it runs (Ctrl-C during a connect, bytes that are not
// UTF-8 in a streamed frame, a demo beside a server already running). Each test case runs in a
// private network namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TavlexEncoder.h"
#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"
#include "ToolProcess.h"
#include "wire/TavlexPacket.h"

namespace {

using Json = nlohmann::json;
using namespace tooltest;

struct EdgeCase {
    const char* name;
    bool serve;                         // start `tavlex serve` first
    std::vector<std::string> serveArgs; // its options
    std::vector<std::string> toolArgs;
    int status;
    const char* out; // an extended regular expression stdout must contain ("" for none)
    const char* err; // the same for stderr
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class CommandLineEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(CommandLineEdge, EndsWithItsStatusAndSaysWhyInPlainWords)
{
    const EdgeCase& c = GetParam();
    std::unique_ptr<Serve> serve;
    if (c.serve) {
        serve = std::make_unique<Serve>(c.serveArgs);
        ASSERT_TRUE(serve->Ready());
    }
    const ToolRun run = Tool(c.toolArgs);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.out, testing::ContainsRegex(c.out));
    EXPECT_THAT(run.err, testing::ContainsRegex(c.err));
    if (c.status == 2) {
        EXPECT_LT(run.err.size(), 400u) << "a refusal is a line or two, not a page";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, CommandLineEdge,
    testing::Values(
        EdgeCase{"Version", false, {}, {"--version"}, 0, "^tavlex [0-9]+\\.[0-9]+\\.[0-9]+ \\(library [0-9.]+\\)\n$", ""},
        EdgeCase{"TypoOfStream", false, {}, {"stram", "--frames", "1"}, 2, "",
                 "^tavlex: unknown subcommand \"stram\"; did you mean \"stream\"\\?"},
        EdgeCase{"SwappedLettersOfDescribe", false, {}, {"descirbe"}, 2, "", "did you mean \"describe\"\\?"},
        EdgeCase{"NoSuchSubcommand", false, {}, {"frobnicate"}, 2, "",
                 "unknown subcommand \"frobnicate\"; the subcommands are stream, record, export, describe"},
        EdgeCase{"NegativeFrames", false, {}, {"stream", "--frames", "-3"}, 2, "",
                 "^tavlex: --frames: must be from 0 to 2147483647, not -3\n"},
        EdgeCase{"FramesBeyondTheirCount", false, {}, {"stream", "--frames", "3000000000"}, 2, "",
                 "^tavlex: --frames: must be from 0 to 2147483647, not 3000000000\n"},
        EdgeCase{"RecordFramesBeyondTheirCount", false, {}, {"record", "x.pcap", "--frames", "3000000000"}, 2, "",
                 "^tavlex: --frames: must be from 0 to 2147483647, not 3000000000\n"},
        EdgeCase{"WordForFrames", false, {}, {"stream", "--frames", "ten"}, 2, "",
                 "--frames: must be a whole number from 0 to 2147483647, not \"ten\""},
        EdgeCase{"NegativeSeconds", false, {}, {"stream", "--seconds", "-1"}, 2, "", "--seconds: must be 0 or more, not -1"},
        EdgeCase{"PortBeyondRange", false, {}, {"describe", "--command-port", "70000"}, 2, "",
                 "--command-port: must be from 1 to 65535, not 70000"},
        EdgeCase{"TriesOfZero", false, {}, {"command", "Pause", "--tries", "0"}, 2, "",
                 "--tries: must be from 1 to 1000, not 0"},
        EdgeCase{"FractionAboveOne", false, {}, {"serve", "--drop", "1.5"}, 2, "", "--drop: must be from 0 to 1, not 1.5"},
        EdgeCase{"LocalIsAnInterfaceName", false, {}, {"describe", "--local", "lo"}, 1, "",
                 "^tavlex: cannot connect: local interface \"lo\" is an interface name, not an address of this "
                 "machine — see `ip -4 addr`\n$"},
        EdgeCase{"LocalIsNotOnThisMachine", false, {}, {"stream", "--local", "198.51.100.9"}, 1, "",
                 "^tavlex: cannot connect: local interface \"198.51.100.9\" is not an address of this machine — "
                 "see `ip -4 addr`\n$"},
        EdgeCase{"NoFramesInSeconds", true, {"--paused"}, {"stream", "--seconds", "1"}, 1, "", "no frames received"},
        EdgeCase{"FewerThanFramesInSeconds", true, {"--rate", "4"}, {"stream", "--frames", "50", "--seconds", "1"}, 1,
                 "", "received [1-9] of 50 frames"},
        EdgeCase{"SummaryAtTheEnd", true, {}, {"stream", "--frames", "5"}, 0, "",
                 "tavlex: summary: 5 frames, [0-9]+ missing in gaps, [0-9]+ late, [0-9]+ refused, age [^\n]+\n$"},
        // Late frames that filled their gap are the library's figure, named as the library names it.
        EdgeCase{"ReorderedFramesAreLateNotMissing", true, {"--delay", "0.1", "--delay-ms", "20"},
                 {"stream", "--frames", "240", "--seconds", "10"}, 0, "",
                 "tavlex: summary: 240 frames, [0-9]+ missing in gaps, [1-9][0-9]* late, [0-9]+ refused"},
        EdgeCase{"ViewBindOfAnotherMachine", false, {}, {"view", "--bind", "198.51.100.9", "--port", "0", "--seconds", "1"},
                 1, "", "^tavlex: cannot serve on 198.51.100.9:0: 198.51.100.9 is not an address of this machine — "
                        "see `ip -4 addr`\n$"},
        EdgeCase{"StatsLineEachSecond", true, {}, {"stream", "--stats", "--seconds", "2.5"}, 0, "",
                 // The state lines (connected, streaming, disconnected) come before and between.
                 "\ntavlex: [a-z ]+: [0-9.]+ fps, [1-9][0-9]* frames, [^\n]*\ntavlex: [a-z ]+: [0-9.]+ fps, [1-9][0-9]* "
                 "frames, [^\n]*\n(tavlex: disconnected: [^\n]*\n)?tavlex: summary: "},
        EdgeCase{"CommandReplyOfZero", true, {}, {"command", "Pause"}, 0, "^OK \\(0\\)\n$", ""},
        // The same units and defaults as the Python module's command(): seconds, 3 tries.
        EdgeCase{"CommandTimeoutInSeconds", true, {}, {"command", "Pause", "--timeout", "0.05", "--tries", "2"}, 0,
                 "^OK \\(0\\)\n$", ""},
        EdgeCase{"CommandTimeoutBeyondAMinute", false, {}, {"command", "Pause", "--timeout", "120"}, 2, "",
                 "--timeout: must be from 0.001 to 60, not 120"},
        EdgeCase{"JsonAndCsvBothOnStdout", false, {}, {"stream", "--json", "--csv", "-"}, 2, "",
                 "^tavlex: --json and --csv - both write to stdout: give --csv a file name\n$"},
        EdgeCase{"DescribeSaysMulticastGroupAndPort", true, {}, {"describe"}, 0,
                 "\nstreams by multicast 239\\.255\\.42\\.99:1511\n", ""},
        EdgeCase{"DescribeSaysUnicast", true, {"--unicast"}, {"describe"}, 0, "\nstreams by unicast, data port 1511\n",
                 ""},
        EdgeCase{"HintForAUnicastServer", true, {"--unicast"}, {"stream", "--seconds", "3.5"}, 1, "",
                 "connected, but no frames after 3 s: the server streams by unicast: add --unicast"},
        EdgeCase{"HintForAnotherGroupAndPort", true, {"--group", "239.255.42.7", "--data-port", "1611"},
                 {"stream", "--seconds", "3.5"}, 1, "",
                 "the server streams to 239\\.255\\.42\\.7:1611, this client listens on 239\\.255\\.42\\.99:1511: use "
                 "--group 239\\.255\\.42\\.7 --data-port 1611"}),
    [](const testing::TestParamInfo<EdgeCase>& param) { return param.param.name; });

// A bare tavlex (or one with only -v) lists every subcommand with what it does, not a parser
// complaint.
TEST(Tool, WithoutASubcommandListsThemAll)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-v"}}) {
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, testing::StartsWith("usage: tavlex [-v] SUBCOMMAND [OPTIONS]"));
        for (const char* line : {"\n  stream    Stream frames from a server\n", "\n  record    Record what a server",
                                 "\n  describe  ", "\n  command   ", "\n  discover  ", "\n  doctor    ",
                                 "\n  serve     Run the simulated tracking server\n", "\n  demo      ", "\n  view      "}) {
            EXPECT_THAT(run.err, testing::HasSubstr(line));
        }
    }
}

// Reads the tool's pipes until stderr holds `text`, the pipes close or the deadline passes.
bool WaitForErr(int outFd, int errFd, std::string& out, std::string& err, const std::string& text,
                Clock::time_point deadline)
{
    while (err.find(text) == std::string::npos && Clock::now() < deadline) {
        if (Drain(outFd, errFd, out, err, std::min(deadline, Clock::now() + 100ms))) {
            break; // closed
        }
    }
    return err.find(text) != std::string::npos;
}

TEST(Tool, CtrlCDuringAConnectEndsAtOnceAsInterrupted)
{
    Serve serve({"--silent"}); // answers nothing, so the connect keeps trying
    ASSERT_TRUE(serve.Ready());
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn({"-v", "describe"}, outFd, errFd);
    ASSERT_GT(pid, 0);
    std::string out, err;
    // With -v the library's Info lines show that the connect has begun.
    ASSERT_TRUE(WaitForErr(outFd, errFd, out, err, "[info]", Clock::now() + 5s)) << err;
    kill(pid, SIGINT);
    const auto deadline = Clock::now() + 5s;
    Drain(outFd, errFd, out, err, deadline);
    close(outFd);
    close(errFd);
    EXPECT_EQ(Reap(pid, deadline), 130) << err;
    EXPECT_THAT(err, testing::EndsWith("tavlex: interrupted\n"));
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("cannot connect")));
}

// A server may send any bytes in a name; JSON output must stay JSON and the tool must live on.
TEST(Tool, JsonEscapesNamesThatAreNotUtf8)
{
    {
        Serve serve({"--app-name", "Tav\x80Sim"});
        ASSERT_TRUE(serve.Ready());
        const ToolRun run = Tool({"describe", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Json::parse(run.out)["server"]["hostApp"], "Tav\\x80Sim");
    }

    // A streamed frame whose marker set is named with byte 0x80, sent where the server streams.
    tavlexsim::SimServerOptions options;
    options.startPaused = true;
    tavlexsim::SimServer server(options);
    ASSERT_TRUE(server.Start()) << server.LastError();
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn({"stream", "--json", "--frames", "1", "--seconds", "10"}, outFd, errFd);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.WaitForCount(tavlexsim::SimEvent::Connect, 1, 5s));

    tavlexsim::SimFrame frame = tavlexsim::SimWorld(server.SceneConfig()).FrameAt(0);
    ASSERT_FALSE(frame.markerSets.empty());
    // Bytes that are not UTF-8, then the text a backslash and "x80": the two must not read the same.
    frame.markerSets[0].name = "Set\x80\xC3(\\x80";
    const std::vector<uint8_t> payload = tavlexsim::EncodeFrame(frame, options.protocol);
    std::vector<uint8_t> datagram(tavlex::kPacketHeaderBytes);
    tavlex::StoreU16(datagram.data(), tavlex::TVX_FRAME);
    tavlex::StoreU16(datagram.data() + 2, static_cast<uint16_t>(payload.size()));
    datagram.insert(datagram.end(), payload.begin(), payload.end());

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    const unsigned char ttl = 1;
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = loopback;
    ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.dataPort);
    inet_pton(AF_INET, options.multicastGroup.c_str(), &to.sin_addr);

    std::string out, err;
    const auto deadline = Clock::now() + 8s;
    for (int i = 0; i < 80 && out.find('\n') == std::string::npos && Clock::now() < deadline; ++i) {
        sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        Drain(outFd, errFd, out, err, Clock::now() + 100ms, "\n");
    }
    close(sender);
    Drain(outFd, errFd, out, err, deadline);
    close(outFd);
    close(errFd);
    EXPECT_EQ(Reap(pid, deadline), 0) << err;
    ASSERT_FALSE(out.empty()) << err;
    const Json j = Json::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(j["markerSets"][0]["name"], "Set\\x80\\xC3(\\\\x80");
    server.Stop();
}

TEST(Tool, DemoKeepsToAGroupAndDataPortOfItsOwnBesideARunningServer)
{
    Serve serve({}); // a server already streaming to 239.255.42.99:1511 on this machine
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"demo", "--seconds", "2"}, 20s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, testing::Not(testing::HasSubstr("239.255.42.99:1511")));
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(run.out, summary, std::regex("([0-9]+) frames received, ([0-9]+) missing in gaps")))
        << run.out;
    // Frames of the other server would interleave their numbers with the demo's and show as
    // hundreds dropped.
    EXPECT_LT(std::stoi(summary[2].str()), 10) << run.out;
}

} // namespace
