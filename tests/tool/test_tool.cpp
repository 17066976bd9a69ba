// The tavlex tool end to end: its subcommands against `tavlex serve`, each test case in a
// private network namespace of its own (only loopback up). Every child process runs under a
// deadline and is killed if it overstays.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TavlexCaptureFile.h"
#include "TavlexRecordedSession.h"
#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"
#include "ToolProcess.h"

namespace {

using Json = nlohmann::json;
using namespace tooltest;

// ---- stream --json ------------------------------------------------------------------------------

struct StreamCase {
    // The instantiation below turns this into the last part of the test's name, and GoogleTest
    // accepts only letters, digits and underscores there. Names within one suite must also differ.
    const char* name;
    std::vector<std::string> serveArgs;
    // Appended after the arguments the test gives in every case. Whatever moves the server off its
    // defaults in serveArgs has to be matched here, or the client waits on the wrong port, group
    // or mode.
    std::vector<std::string> streamArgs;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StreamCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the parameter type to the suite's name.
class StreamJson : public testing::TestWithParam<StreamCase> {};

// The expected values do not come from the server: the scene is computed a second time in this
// process and looked up by frame number. That works only while DefaultWorld() describes the same
// scene as a serve started without scene options.
TEST_P(StreamJson, GivesFiveFramesWhoseRigidBodiesMatchTheScene)
{
    Serve serve(GetParam().serveArgs);
    ASSERT_TRUE(serve.Ready());
    std::vector<std::string> args = {"stream", "--host", "127.0.0.1", "--json", "--frames", "5", "--seconds", "10"};
    // The case's own options go last, behind the common ones. For Multicast and Protocol25 nothing
    // is added, so those two run the same client command against different servers.
    args.insert(args.end(), GetParam().streamArgs.begin(), GetParam().streamArgs.end());
    const ToolRun run = Tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("[info]"))) << "Info lines only with -v";

    const std::vector<std::string> lines = Lines(run.out);
    // One JSON object per line, so --frames 5 has to give exactly five lines. The assertion stops
    // the test with the whole output shown when the count is off.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    const tavlexsim::SimWorld world = DefaultWorld();
    // Starting from 0 requires the first number to be at least 1. After that numbers must rise but
    // may skip: 7 then 9 passes, 7 then 7 fails.
    int previous = 0;
    for (const std::string& line : lines) {
        const Json frame = Json::parse(line); // throws, failing the test, when not JSON
        for (const char* key : {"frameNumber", "timecode", "timestamp", "hostTimestamps", "markerSets", "otherMarkers",
                                "rigidBodies", "skeletons", "labeledMarkers", "forcePlates", "devices"}) {
            EXPECT_TRUE(frame.contains(key)) << key;
        }
        const int number = frame["frameNumber"].get<int>();
        EXPECT_GT(number, previous);
        previous = number;
        // The client joins a stream already under way, so the first line need not be the scene's
        // first frame. The frame number minus firstFrameNumber gives the index from zero: if the
        // first number is 1, frame 7 is index 6.
        const tavlexsim::SimFrame expected = world.FrameAt(static_cast<uint64_t>(number - world.config().firstFrameNumber));
        const Json& bodies = frame["rigidBodies"];
        // Has to be an ASSERT: the loop below indexes the expected bodies with the same i and
        // would run past their end if the tool printed more of them. Bodies are paired by
        // position, so their order is checked too.
        ASSERT_EQ(bodies.size(), expected.rigidBodies.size());
        for (size_t i = 0; i < bodies.size(); ++i) {
            const tavlexsim::SimRigidBody& e = expected.rigidBodies[i];
            const Json& b = bodies[i];
            EXPECT_EQ(b["id"].get<int>(), e.id);
            // Printed as doubles, so each float comes back exactly.
            EXPECT_EQ(b["x"].get<float>(), e.x);
            EXPECT_EQ(b["y"].get<float>(), e.y);
            EXPECT_EQ(b["z"].get<float>(), e.z);
            EXPECT_EQ(b["qx"].get<float>(), e.qx);
            EXPECT_EQ(b["qy"].get<float>(), e.qy);
            EXPECT_EQ(b["qz"].get<float>(), e.qz);
            EXPECT_EQ(b["qw"].get<float>(), e.qw);
        }
        // Skeletons and labeled markers are compared by count alone; a wrong value inside one of
        // them does not fail this test.
        EXPECT_EQ(frame["skeletons"].size(), expected.skeletons.size());
        EXPECT_EQ(frame["labeledMarkers"].size(), expected.labeledMarkers.size());
    }
    // Stopped by hand instead of being left to the end of the scope, because the exit status is
    // part of what is tested.
    EXPECT_EQ(serve.Stop(), 0) << "serve ends cleanly on Ctrl-C";
}

// Unicast has to be named on both sides. Protocol25 tells only the server, so the client must cope
// with the older protocol without being told of it. The last case moves the group and both ports
// away from the defaults and names the client's local address as well.
INSTANTIATE_TEST_SUITE_P(Tool, StreamJson,
                         testing::Values(StreamCase{"Multicast", {}, {}},
                                         StreamCase{"Unicast", {"--unicast"}, {"--unicast"}},
                                         StreamCase{"Protocol25", {"--protocol", "2.5"}, {}},
                                         StreamCase{"OtherGroupAndPorts",
                                                    {"--group", "239.255.42.7", "--command-port", "1610",
                                                     "--data-port", "1611"},
                                                    {"--group", "239.255.42.7", "--command-port", "1610",
                                                     "--data-port", "1611", "--local", "127.0.0.1"}}),
                         [](const testing::TestParamInfo<StreamCase>& param) { return param.param.name; });

// ---- stream --csv ---------------------------------------------------------------------------------

TEST(Tool, StreamCsvWritesAHeaderAndOneRowPerRigidBodyPerFrame)
{
    // Three bodies make the row count depend on both factors: 4 frames of 3 bodies give 12 rows,
    // and the header makes 13 lines.
    Serve serve({"--rigid-bodies", "3"});
    ASSERT_TRUE(serve.Ready());
    // The process id keeps test processes running at the same time from writing each other's file,
    // since /tmp is shared between them even where the network is not.
    const std::string file = "/tmp/tavlex-tool-test-" + std::to_string(getpid()) + ".csv";
    const ToolRun run = Tool({"stream", "--csv", file, "--frames", "4", "--seconds", "10"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "") << "with a CSV file, no line per frame on the terminal";

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Removed as soon as it is read, before the assertions below, since a failing ASSERT returns
    // from the test at once and would leave the file behind.
    std::remove(file.c_str());
    const std::vector<std::string> lines = Lines(text.str());
    ASSERT_EQ(lines.size(), 1u + 4u * 3u) << text.str();
    EXPECT_EQ(lines[0], "frameNumber,timestamp,id,name,x,y,z,qx,qy,qz,qw");

    // No server is started from these options. They only supply the default scene, changed to
    // three bodies as --rigid-bodies 3 does, so that the names can be worked out here.
    tavlexsim::SimServerOptions options;
    options.scene.rigidBodies = 3;
    std::map<int, std::string> names;
    const tavlexsim::SimWorld world(options.scene);
    for (const auto& entry : world.Descriptions().entries) {
        // The descriptions hold several kinds of asset in one variant; get_if gives null for those
        // that are not rigid bodies, and they are passed over.
        if (const auto* rb = std::get_if<tavlexsim::SimRigidBodyDescription>(&entry)) {
            names[rb->id] = rb->name;
        }
    }
    // Also shows that the three ids differ: two bodies sharing an id would fall into one map entry
    // and leave two names.
    ASSERT_EQ(names.size(), 3u);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        std::stringstream row(lines[i]);
        // Splits at every comma and knows no quoting, so a body name holding a comma would shift
        // the later fields. An empty last field is not counted either: "a,b," gives two fields,
        // and a row ending that way fails the count below.
        for (std::string field; std::getline(row, field, ',');) {
            fields.push_back(field);
        }
        ASSERT_EQ(fields.size(), 11u) << lines[i];
        // Field 2 is the id and field 3 the name, as in the header checked above. An id the scene
        // does not have makes operator[] add an empty name, which then differs from any name the
        // row gives.
        EXPECT_EQ(fields[3], names[std::stoi(fields[2])]) << "rigid body names come from the descriptions";
    }

    // '-' writes the CSV to stdout.
    const ToolRun toStdout = Tool({"stream", "--csv", "-", "--frames", "2", "--seconds", "10"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    const std::vector<std::string> out = Lines(toStdout.out);
    // Header plus 2 frames of 3 bodies, 7 lines. Nothing else may go to stdout here, or the CSV
    // could not be piped into another program.
    ASSERT_EQ(out.size(), 1u + 2u * 3u) << toStdout.out;
    EXPECT_EQ(out[0], lines[0]);
}

// ---- describe ---------------------------------------------------------------------------------------

TEST(Tool, DescribeJsonListsTheScenesAssets)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"describe", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json j = Json::parse(run.out);
    EXPECT_EQ(j["server"]["hostApp"], "TavlexSim");
    EXPECT_EQ(j["server"]["protocolVersion"], "3.1.0.0");

    const tavlexsim::SimWorld world = DefaultWorld();
    const auto& expected = world.Descriptions().entries;
    const Json& got = j["descriptions"];
    // Guards got[i] below. Entries are paired by position, so the tool has to list the
    // descriptions in the scene's own order.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Each entry is checked by the branch for its own type. With if constexpr the other
        // branches are dropped when the lambda is instantiated, so they may use members that this
        // type does not have; a plain if would have to compile them all.
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, tavlexsim::SimMarkerSetDescription>) {
                    EXPECT_EQ(got[i]["type"], "MarkerSet");
                    EXPECT_EQ(got[i]["name"], e.name);
                    EXPECT_EQ(got[i]["markerNames"].size(), e.markerNames.size());
                } else if constexpr (std::is_same_v<T, tavlexsim::SimRigidBodyDescription>) {
                    EXPECT_EQ(got[i]["type"], "RigidBody");
                    EXPECT_EQ(got[i]["name"], e.name);
                    EXPECT_EQ(got[i]["id"], e.id);
                    EXPECT_EQ(got[i]["parentId"], e.parentId);
                    EXPECT_EQ(got[i]["markers"].size(), e.markerOffsets.size());
                } else if constexpr (std::is_same_v<T, tavlexsim::SimSkeletonDescription>) {
                    EXPECT_EQ(got[i]["type"], "Skeleton");
                    EXPECT_EQ(got[i]["name"], e.name);
                    EXPECT_EQ(got[i]["id"], e.id);
                    // An ASSERT in here returns from the lambda only, and the loop goes on with
                    // the next description. It is needed so that the JSON's first body is read
                    // only when the counts agree.
                    ASSERT_EQ(got[i]["rigidBodies"].size(), e.bodies.size());
                    EXPECT_EQ(got[i]["rigidBodies"][0]["name"], e.bodies[0].name);
                } else if constexpr (std::is_same_v<T, tavlexsim::SimForcePlateDescription>) {
                    EXPECT_EQ(got[i]["type"], "ForcePlate");
                    EXPECT_EQ(got[i]["id"], e.id);
                    EXPECT_EQ(got[i]["label"], e.label);
                    EXPECT_EQ(got[i]["channelNames"].size(), e.channelNames.size());
                } else if constexpr (std::is_same_v<T, tavlexsim::SimDeviceDescription>) {
                    EXPECT_EQ(got[i]["type"], "Device");
                    EXPECT_EQ(got[i]["id"], e.id);
                    EXPECT_EQ(got[i]["name"], e.name);
                    EXPECT_EQ(got[i]["channelNames"].size(), e.channelNames.size());
                } else {
                    // A description of any other type must still be listed, as "Unknown", so that
                    // the count and the positions of the rest stay right.
                    EXPECT_EQ(got[i]["type"], "Unknown");
                }
            },
            expected[i]);
    }

    // The readable tree names the same assets.
    const ToolRun tree = Tool({"describe"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_THAT(tree.out, testing::HasSubstr(std::to_string(expected.size()) + " descriptions"));
    // Entries without a "name" key are passed over. The quotes in the expected text keep a name
    // from matching as a part of a longer one.
    for (const Json& d : got) {
        if (d.contains("name")) {
            EXPECT_THAT(tree.out, testing::HasSubstr("\"" + d["name"].get<std::string>() + "\""));
        }
    }
}

// ---- command ------------------------------------------------------------------------------------------

TEST(Tool, CommandPrintsTheReplyAndReportsAnUnrecognizedOne)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());

    // A 4-byte reply reads as people read it: 0 is done, a frame rate a float; --hex shows bytes.
    const ToolRun known = Tool({"command", "Pause"});
    ASSERT_EQ(known.status, 0) << known.err;
    EXPECT_EQ(known.out, "OK (0)\n");
    const ToolRun knownHex = Tool({"command", "Pause", "--hex"});
    ASSERT_EQ(knownHex.status, 0) << knownHex.err;
    // The same four zero bytes that printed as "OK (0)" above, now behind the offset of the row.
    // --hex shows the reply itself and not its reading.
    EXPECT_EQ(knownHex.out, "0000  00 00 00 00\n");

    const ToolRun rate = Tool({"command", "FrameRate"});
    ASSERT_EQ(rate.status, 0) << rate.err;
    // The frame rate is a float, yet a whole number prints without a decimal point.
    EXPECT_EQ(rate.out, "120\n");

    // A non-zero integer is the server's no: said, and a failure.
    const ToolRun refused = Tool({"command", "SetFrameRate,abc"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "refused (1)\n");
    EXPECT_EQ(refused.err, "tavlex: the server refused \"SetFrameRate,abc\" (reply 1)\n");
    // --hex changes what is printed but not the verdict: the status is still 1. The integer 1 is
    // sent low byte first, hence 01 00 00 00.
    const ToolRun refusedHex = Tool({"command", "SetFrameRate,abc", "--hex"});
    EXPECT_EQ(refusedHex.status, 1);
    EXPECT_EQ(refusedHex.out, "0000  01 00 00 00\n");

    const ToolRun unknown = Tool({"command", "NoSuchCommand,1"});
    // Only a non-zero status is asked for here, while the refusal above has to be exactly 1.
    // Stdout stays empty, so a script reading the reply never takes the complaint for an answer.
    EXPECT_NE(unknown.status, 0);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "tavlex: the server did not recognize the command \"NoSuchCommand,1\"\n");
}

// A reply that is text prints as text (or in hex with --hex); any other reply prints in hex.
TEST(Tool, CommandPrintsATextReplyAsTextAndOtherBytesInHex)
{
    // The server runs inside this process instead of as a child, because the replies are scripted
    // by a handler, and that cannot be passed on a command line.
    tavlexsim::SimServerOptions options;
    tavlexsim::SimServer server(options);
    // Returns true for the two commands whose reply it fills in and false for every other one. It
    // is set before Start(), so it is in place when the first request arrives.
    server.SetRequestHandler([](const std::string& text, tavlexsim::ScriptedReply& reply) {
        if (text == "Version") {
            const std::string answer = "TavlexSim ready";
            reply.payload.assign(answer.begin(), answer.end());
            // The text is sent with a closing zero byte, which must not show in what the tool
            // prints.
            reply.payload.push_back(0);
            return true;
        }
        if (text == "Raw") {
            // Twenty bytes are neither a 4-byte number nor text, and they need more than one row
            // of sixteen. The values run from F0 to FF for b = 0 to 15 and start again at F0 for b
            // = 16.
            for (uint8_t b = 0; b < 20; ++b) {
                reply.payload.push_back(static_cast<uint8_t>(0xF0 + b % 16));
            }
            return true;
        }
        return false;
    });
    ASSERT_TRUE(server.Start()) << server.LastError();

    const ToolRun text = Tool({"command", "Version"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "TavlexSim ready\n");

    const ToolRun hex = Tool({"command", "Version", "--hex"});
    ASSERT_EQ(hex.status, 0) << hex.err;
    // The ASCII codes of "Tavl", the first letters of the answer. Only the start of the dump is
    // compared.
    EXPECT_THAT(hex.out, testing::StartsWith("0000  54 61 76 6c"));

    const ToolRun raw = Tool({"command", "Raw"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // Sixteen bytes to a row, with the offset in hex: the second row starts at 0x10 and holds the
    // remaining four.
    EXPECT_EQ(raw.out, "0000  f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n"
                       "0010  f0 f1 f2 f3\n");
    server.Stop();
}

// ---- connect failures ------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<std::string> serveArgs; // empty with noServer: nothing listens
    // When true, serveArgs is not looked at and no server process is made.
    bool noServer;
    std::vector<std::string> toolArgs;
    // Looked for anywhere in the error line, so it need only be the words that tell this failure
    // from the others.
    const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailure, ExitsNonzeroWithAOneLineReason)
{
    // A pointer because some cases have no server. It is declared outside the if so that the
    // server is still running while the tool tries to connect.
    std::unique_ptr<Serve> serve;
    if (!GetParam().noServer) {
        serve = std::make_unique<Serve>(GetParam().serveArgs);
        ASSERT_TRUE(serve->Ready());
    }
    const ToolRun run = Tool(GetParam().toolArgs);
    EXPECT_NE(run.status, 0);
    // -1 is also non-zero, so without this line a tool that hung and had to be killed would pass
    // as one that reported its failure.
    EXPECT_NE(run.status, -1) << "ended by itself";
    const std::vector<std::string> lines = Lines(run.err);
    // Exactly one line, so neither a library message nor a second complaint may come with the
    // reason. It also guards lines[0] below.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_THAT(lines[0], testing::StartsWith("tavlex: cannot connect"));
    EXPECT_THAT(lines[0], testing::HasSubstr(GetParam().reason));
    EXPECT_EQ(run.out, "");
}

// WrongPort has a healthy server on its default port while the client asks on 1600. The two
// address cases need no server, as the text is refused before anything could answer: "localhost"
// is a name and not a numeric address, and 300 does not fit one part of an IPv4 address.
INSTANTIATE_TEST_SUITE_P(
    Tool, ConnectFailure,
    testing::Values(
        FailureCase{"NoServer", {}, true, {"stream", "--frames", "1"}, "no answer"},
        FailureCase{"SilentServer", {"--silent"}, false, {"describe"}, "no answer"},
        FailureCase{"WrongPort", {}, false, {"command", "Pause", "--command-port", "1600"}, "no answer"},
        FailureCase{"BadHostAddress", {}, true, {"stream", "--host", "localhost"}, "bad address"},
        FailureCase{"BadLocalAddress", {}, true, {"describe", "--local", "300.1.1.1"}, "bad address"},
        FailureCase{"WrongHash", {"--validation-wrong-bytes", "3"}, false, {"describe"}, "validation failed"},
        FailureCase{"RefusedChallenge", {"--refuse-validation"}, false, {"stream", "--unicast"}, "validation failed"}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

// ---- verbosity ------------------------------------------------------------------------------------------

TEST(Tool, VerboseFlagsShowInfoThenDebugLines)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    const ToolRun quiet = Tool({"stream", "--frames", "1"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_THAT(quiet.err, testing::Not(testing::HasSubstr("[info]")));

    // -v stands before the subcommand here and -vv after it in the next run, so both places have
    // to be accepted. Each step is checked to add its own level: no info without a flag, no debug
    // with one v.
    const ToolRun info = Tool({"-v", "stream", "--frames", "1"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.err, testing::HasSubstr("[info]"));
    EXPECT_THAT(info.err, testing::Not(testing::HasSubstr("[debug]")));

    const ToolRun debug = Tool({"stream", "-vv", "--frames", "1"});
    ASSERT_EQ(debug.status, 0) << debug.err;
    EXPECT_THAT(debug.err, testing::HasSubstr("[debug]"));
}

// ---- demo -------------------------------------------------------------------------------------------------

class Demo : public testing::TestWithParam<bool> {};

// No Serve is started, so the demo has to bring its own server; the server's name in the output
// shows that the client reached it.
TEST_P(Demo, RunsForTwoSecondsAndExitsZero)
{
    std::vector<std::string> args = {"demo", "--seconds", "2"};
    if (GetParam()) {
        args.push_back("--unicast");
    }
    const auto start = Clock::now();
    // The kill deadline lies well beyond the 10 s checked below, so a slow demo fails on the
    // elapsed time with its output still complete.
    const ToolRun run = Tool(args, 20s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_THAT(run.out, testing::HasSubstr("TavlexSim"));
    EXPECT_THAT(run.out, testing::HasSubstr("rigid body"));
    EXPECT_THAT(run.out, testing::HasSubstr("fps"));
    // The first digit must not be zero, so "0 frames received" does not match while "7 frames
    // received" and "240 frames received" do.
    EXPECT_THAT(run.out, testing::ContainsRegex("[1-9][0-9]* frames received"));
}

INSTANTIATE_TEST_SUITE_P(Tool, Demo, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Unicast" : "Multicast"; });

TEST(Tool, DemoEndsCleanlyOnCtrlC)
{
    int outFd = -1, errFd = -1;
    // Spawn instead of Tool, which returns only once the child is done: the signal has to be sent
    // while the demo is running.
    const pid_t pid = Spawn({"demo"}, outFd, errFd);
    ASSERT_GT(pid, 0);
    std::string out, err;
    // Waits for "fps" so that the signal meets a demo already showing frames, not one still
    // starting up, where Ctrl-C would test something else.
    ASSERT_TRUE(Drain(outFd, errFd, out, err, Clock::now() + 10s, "fps")) << out << err;
    kill(pid, SIGINT);
    // One point in time for both the reading and the reaping, so the demo has 5 s altogether to
    // finish and not 5 s for each.
    const auto deadline = Clock::now() + 5s;
    // The rest of the output has to be read before the child is reaped. A child blocked on a full
    // pipe could not exit, and the closing line tested below would be lost.
    Drain(outFd, errFd, out, err, deadline);
    close(outFd);
    close(errFd);
    // Status 0 means the demo caught SIGINT and returned normally; the signal's default action
    // would have ended it with no exit status of its own.
    EXPECT_EQ(Reap(pid, deadline), 0) << err;
    EXPECT_THAT(out, testing::HasSubstr("frames received"));
}

TEST(Tool, StreamWithoutALimitEndsCleanlyOnCtrlC)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn({"stream"}, outFd, errFd);
    ASSERT_GT(pid, 0);
    std::string out, err;
    // Waits for the stream's own output, so that the connection is up and frames are flowing
    // before the signal is sent.
    ASSERT_TRUE(Drain(outFd, errFd, out, err, Clock::now() + 10s, "rigid bodies")) << out << err;
    kill(pid, SIGINT);
    const auto deadline = Clock::now() + 5s;
    EXPECT_TRUE(Drain(outFd, errFd, out, err, deadline)) << "the pipes close once it ends";
    close(outFd);
    close(errFd);
    EXPECT_EQ(Reap(pid, deadline), 0) << err;
    // Only the tool's own lines (state changes, the summary), no library warning or error.
    const std::vector<std::string> lines = Lines(err);
    // lines.back() below needs at least one line, and the loop alone would pass on an empty
    // output.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_THAT(line, testing::StartsWith("tavlex: ")) << err;
    }
    EXPECT_THAT(lines.back(), testing::StartsWith("tavlex: summary: ")) << err;
}

// ---- discover -------------------------------------------------------------------------------------------

TEST(Tool, DiscoverListsTheServerOnLoopback)
{
    // A name of its own shows that the answer comes from this server and that the reported name is
    // the one sent.
    Serve serve({"--app-name", "DiscoverMe"});
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"discover", "--wait", "500", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json list = Json::parse(run.out);
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(list[0]["hostAddress"], "127.0.0.1");
    // No port was given to serve, so this and the multicast group below are its defaults, which
    // other tests in this file count on as well.
    EXPECT_EQ(list[0]["commandPort"], 1510);
    EXPECT_EQ(list[0]["server"]["hostApp"], "DiscoverMe");
    EXPECT_EQ(list[0]["server"]["multicastGroup"], "239.255.42.99");

    const ToolRun table = Tool({"discover", "--wait", "300"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_THAT(table.out, testing::HasSubstr("DiscoverMe"));

    // Stopped here and not at the end of the scope, since the last discovery must find nobody. An
    // empty result counts as a failure with status 1.
    serve.Stop();
    const ToolRun none = Tool({"discover", "--wait", "200"});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, testing::HasSubstr("no servers answered"));
}

TEST(Tool, BadCommandLineIsAUsageError)
{
    // Usage errors give 2, which sets them apart from the 1 of a run that failed. None of these
    // needs a server. The --seconds 1 limits the demo and serve lines: if a bad value were
    // accepted, the run would soon end and show a wrong status instead of hanging.
    EXPECT_EQ(Tool({}).status, 2);
    EXPECT_EQ(Tool({"stream", "--no-such-option"}).status, 2);
    EXPECT_EQ(Tool({"demo", "--euler", "ABC", "--seconds", "1"}).status, 2);
    EXPECT_EQ(Tool({"serve", "--protocol", "7.0", "--seconds", "1"}).status, 2);
    EXPECT_EQ(Tool({"--help"}).status, 0);
}

// ---- record, serve --replay, stream --file ----------------------------------------------------------

// A file of this test process, removed at the end.
struct ScratchFile {
    // Only works out the path and creates nothing, so a test can also use it for a file the tool
    // has to make itself.
    explicit ScratchFile(const std::string& name)
        : path("/tmp/tavlex-tool-test-" + std::to_string(getpid()) + "-" + name)
    {
    }
    // Runs on an early return from a failed ASSERT too. A file that was never made is no problem,
    // as the result of remove is ignored. A copy of this object would remove the same file when it
    // ends, so it is passed on by its path.
    ~ScratchFile() { std::remove(path.c_str()); }
    std::string path;
};

std::vector<Json> JsonLines(const std::string& text)
{
    std::vector<Json> frames;
    for (const std::string& line : Lines(text)) {
        // Throws on a line that is not JSON, which fails the calling test.
        frames.push_back(Json::parse(line));
    }
    return frames;
}

// The streamed frames of a loaded session, all at once.
std::vector<tavlexsim::RecordedFrame> Frames(const tavlexsim::RecordedSession& session)
{
    std::vector<tavlexsim::RecordedFrame> frames;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failure the caller gets whatever was read.
    EXPECT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
    return frames;
}

// Keeps only the bytes of each frame, so that comparing two sessions depends on what was sent and
// on nothing else a RecordedFrame holds.
std::vector<std::vector<uint8_t>> FrameDatagrams(const tavlexsim::RecordedSession& session)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : Frames(session)) {
        out.push_back(f.datagram);
    }
    return out;
}

struct RoundTripCase {
    const char* name;
    std::vector<std::string> serveArgs;  // the live server
    std::vector<std::string> clientArgs; // every client, and the replaying server's kind
    // The protocol version expected in the recording, and after a replay expected there again.
    uint8_t major, minor;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RecordReplay : public testing::TestWithParam<RoundTripCase> {};

// record -> the file (read back with libpcap) -> stream --file, serve --replay -> record and
// stream: the same frames, byte for byte, and the same JSON as the live run.
TEST_P(RecordReplay, RoundTripsIdenticalFrames)
{
    const RoundTripCase& c = GetParam();
    const int kFrames = 30;
    ScratchFile file("live.pcap");
    std::vector<std::string> record = {"record", file.path, "--frames", std::to_string(kFrames), "--seconds", "10"};
    record.insert(record.end(), c.clientArgs.begin(), c.clientArgs.end());
    std::vector<std::string> stream = {"stream", "--json", "--frames", std::to_string(kFrames), "--seconds", "10"};
    stream.insert(stream.end(), c.clientArgs.begin(), c.clientArgs.end());
    // The live run is eight times as long as the recording, so that the two overlap however
    // late the recorder (a child process, slow under a sanitizer on a busy machine) connects.
    std::vector<std::string> liveStream = {"stream", "--json", "--frames", std::to_string(8 * kFrames), "--seconds",
                                           "10"};
    liveStream.insert(liveStream.end(), c.clientArgs.begin(), c.clientArgs.end());

    // Declared outside the block because it is compared later. The block ends the live server's
    // scope before a replaying one is made, as both use the default ports.
    std::vector<Json> live;
    {
        Serve serve(c.serveArgs);
        ASSERT_TRUE(serve.Ready());
        // The live run and the recording at the same time, from the same server.
        int outFd = -1, errFd = -1;
        // The recorder runs in the background while Tool below waits for the live stream; run one
        // after the other, the two would share no frames.
        const pid_t recorder = Spawn(record, outFd, errFd);
        ASSERT_GT(recorder, 0);
        const ToolRun liveRun = Tool(liveStream);
        std::string out, err;
        const auto deadline = Clock::now() + 15s;
        Drain(outFd, errFd, out, err, deadline);
        close(outFd);
        close(errFd);
        ASSERT_EQ(Reap(recorder, deadline), 0) << err;
        // The 30 is written out here, so it has to change together with kFrames.
        EXPECT_THAT(out, testing::HasSubstr("recorded 30 frames"));
        ASSERT_EQ(liveRun.status, 0) << liveRun.err;
        live = JsonLines(liveRun.out);
    }

    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    EXPECT_EQ(session.appName, "TavlexSim");
    EXPECT_EQ(session.protocolVersion[0], c.major);
    EXPECT_EQ(session.protocolVersion[1], c.minor);
    EXPECT_TRUE(session.hasDescriptions);
    const std::vector<tavlexsim::RecordedFrame> recorded = Frames(session);
    ASSERT_EQ(session.frameCount, static_cast<uint64_t>(kFrames));
    ASSERT_EQ(recorded.size(), static_cast<size_t>(kFrames));
    // Stricter than the stream test, which lets numbers skip: a single lost or swapped datagram
    // fails here, so a recording has to be free of gaps.
    for (size_t i = 1; i < recorded.size(); ++i) {
        const auto number = [&](size_t k) {
            // The frame number is the four bytes at offset 4, low byte first: 2C 01 00 00 reads as
            // 44 + 256 = 300.
            const uint8_t* p = recorded[k].datagram.data() + 4;
            return p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
        };
        EXPECT_EQ(number(i), number(i - 1) + 1) << "every frame, in order";
    }

    // Offline: the same JSON as the live run, frame by frame.
    const ToolRun offlineRun = Tool({"stream", "--file", file.path, "--json"});
    ASSERT_EQ(offlineRun.status, 0) << offlineRun.err;
    const std::vector<Json> offline = JsonLines(offlineRun.out);
    ASSERT_EQ(offline.size(), static_cast<size_t>(kFrames));
    // The live run and the recording begin at different frames, so they are matched by frame
    // number and not by position.
    std::map<int, Json> liveByNumber;
    for (const Json& f : live) {
        liveByNumber[f["frameNumber"].get<int>()] = f;
    }
    size_t compared = 0;
    for (const Json& f : offline) {
        const auto it = liveByNumber.find(f["frameNumber"].get<int>());
        // A recorded frame that the live run did not see is passed over, not failed. The count of
        // compared frames below makes up for that.
        if (it != liveByNumber.end()) {
            EXPECT_EQ(f, it->second);
            ++compared;
        }
    }
    // At least 15 of the 30 have to be found in both; otherwise the loop could pass without having
    // compared anything.
    EXPECT_GE(compared, static_cast<size_t>(kFrames / 2)) << "the live run and the recording overlap";

    // Replayed: recorded again, the frames are the recorded bytes; streamed, the offline JSON.
    std::vector<std::string> replayArgs = {"--replay", file.path};
    replayArgs.insert(replayArgs.end(), c.clientArgs.begin(), c.clientArgs.end());
    ScratchFile again("replayed.pcap");
    {
        Serve replay(replayArgs);
        ASSERT_TRUE(replay.Ready());
        std::vector<std::string> rerecord = {"record", again.path, "--frames", std::to_string(kFrames), "--seconds",
                                             "10"};
        rerecord.insert(rerecord.end(), c.clientArgs.begin(), c.clientArgs.end());
        const ToolRun run = Tool(rerecord);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    tavlexsim::RecordedSession replayed;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(again.path, replayed, error)) << error;
    EXPECT_EQ(replayed.protocolVersion, session.protocolVersion) << "a recording replays as the server it was";
    EXPECT_EQ(replayed.appVersion, session.appVersion);
    EXPECT_EQ(replayed.descriptions, session.descriptions);
    // Compares the lists as a whole: the same number of frames in the same order, each equal in
    // every byte.
    EXPECT_EQ(FrameDatagrams(replayed), FrameDatagrams(session));
    {
        Serve replay(replayArgs);
        ASSERT_TRUE(replay.Ready());
        const ToolRun run = Tool(stream);
        ASSERT_EQ(run.status, 0) << run.err;
        // No matching by number this time: the stream has to start at the recording's first frame
        // and give all 30 in order to equal the offline run.
        EXPECT_EQ(JsonLines(run.out), offline);
    }
}

// The two cases differ in both mode and protocol version. Serve gets the version in its own
// arguments, the clients never do.
INSTANTIATE_TEST_SUITE_P(Tool, RecordReplay,
                         testing::Values(RoundTripCase{"Multicast31", {}, {}, 3, 1},
                                         RoundTripCase{"Unicast25", {"--unicast", "--protocol", "2.5"}, {"--unicast"},
                                                       2, 5}),
                         [](const testing::TestParamInfo<RoundTripCase>& param) { return param.param.name; });

TEST(Tool, TcpdumpReadsARecordingAsTheTrafficItWas)
{
    // The shell's "command -v" fails when the program is not on the path. The test is then
    // skipped, since a missing tcpdump says nothing about the recording.
    if (std::system("command -v tcpdump >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tcpdump is not installed (./build.sh setup installs it)";
    }
    ScratchFile file("tcpdump.pcap");
    {
        Serve serve({});
        ASSERT_TRUE(serve.Ready());
        const ToolRun run = Tool({"record", file.path, "--frames", "5", "--seconds", "10"});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    // -n keeps addresses and ports as numbers, which the texts looked for below depend on. What
    // tcpdump writes to stderr is dropped, as only the packet lines are counted.
    const std::string command = "tcpdump -n -r " + file.path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    // fread adds no closing zero, so exactly the n bytes read are appended; n is 0 at the end of
    // the output.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        text.append(buffer, n);
    }
    // Gives the exit status of tcpdump, so a file it could not read through to the end fails here
    // even if some lines were printed.
    ASSERT_EQ(pclose(pipe), 0);
    const std::vector<std::string> lines = Lines(text);
    // One line per datagram: the frames, the others the session counted, and one more for the host
    // information that opens the file. With 5 frames and 1 other datagram that makes 7.
    ASSERT_EQ(lines.size(), session.frameCount + session.otherDatagrams + 1) << text;
    // Host information from the command port to the client; frames from the data source port
    // to the group and data port.
    EXPECT_THAT(lines[0], testing::HasSubstr("IP 127.0.0.1.1510 > 127.0.0.1."));
    EXPECT_THAT(text, testing::HasSubstr(" > 239.255.42.99.1511: UDP, length "));
}

// The files named "PATH.partial-*": what a writer leaves beside its target while it writes.
std::vector<std::string> PartialFiles(const std::string& path)
{
    std::vector<std::string> names;
    // Zeroed so that globfree below is valid whichever way glob ends.
    glob_t found{};
    // glob returns non-zero when nothing matches, which leaves the list empty. The path is read as
    // part of the pattern, so scratch names must not hold characters such as * or [.
    if (glob((path + ".partial-*").c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            names.push_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    return names;
}

TEST(Tool, RecordEndsOnCtrlCWithACompleteFile)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    ScratchFile file("interrupted.pcap");
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn({"record", file.path}, outFd, errFd);
    ASSERT_GT(pid, 0);
    // Flushed as it goes: the file being written beside the target holds a session before the
    // recorder ends; the target itself appears only once the recording is complete.
    tavlexsim::RecordedSession session;
    std::string error;
    const auto until = Clock::now() + 5s;
    // Polls because the recorder gives no sign of how far it is. Loading may fail while the file
    // is missing or half written, and then it is simply tried again.
    while (Clock::now() < until) {
        const std::vector<std::string> partial = PartialFiles(file.path);
        if (partial.size() == 1 && tavlexsim::LoadRecordedSession(partial[0], session, error) &&
            session.frameCount >= 10) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Tells the two ways out of the loop apart: when the 5 s ran out, the count is still below 10
    // and the last load error is shown.
    ASSERT_GE(session.frameCount, 10u) << error;
    EXPECT_NE(access(file.path.c_str(), F_OK), 0) << "the target is written only when the recording is complete";
    kill(pid, SIGINT);
    std::string out, err;
    const auto deadline = Clock::now() + 5s;
    Drain(outFd, errFd, out, err, deadline);
    close(outFd);
    close(errFd);
    ASSERT_EQ(Reap(pid, deadline), 0) << err;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    // The session was loaded again from the finished file, so this compares the tool's own count
    // with what the file really holds, including frames that came after the polling stopped.
    EXPECT_THAT(out, testing::HasSubstr("recorded " + std::to_string(session.frameCount) + " frames"));
    EXPECT_THAT(PartialFiles(file.path), testing::IsEmpty());
}

// A run that fails never costs the file it would have written: an existing recording or CSV is
// left byte for byte as it was, and nothing is left beside it.
TEST(Tool, AFailedRunLeavesAnExistingOutputFileAsItWas)
{
    struct Case {
        const char* name;
        bool server; // a `tavlex serve` running
        std::vector<std::string> args; // FILE stands for the file
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"record, no server", false, {"record", "FILE", "--frames", "5", "--seconds", "5"}, 1, "no answer"},
        {"record, refused address", false, {"record", "FILE", "--host", "localhost"}, 1, "localhost"},
        {"record, no frames", true, {"record", "FILE", "--group", "239.255.42.98", "--seconds", "0.5"}, 1,
         "no frames recorded"},
        {"stream --csv, no server", false, {"stream", "--csv", "FILE", "--frames", "5", "--seconds", "5"}, 1,
         "no answer"},
        {"stream --csv, no frames", true, {"stream", "--csv", "FILE", "--group", "239.255.42.98", "--seconds", "0.5"},
         1, "no frames received"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure below, which would otherwise show only the line
        // within the loop.
        SCOPED_TRACE(c.name);
        ScratchFile file("precious");
        const std::string precious = "an earlier session, worth keeping\n";
        {
            // The inner block closes the stream, so the bytes are in the file before the tool
            // starts.
            std::ofstream out(file.path, std::ios::binary);
            out << precious;
        }
        std::unique_ptr<Serve> serve;
        if (c.server) {
            // The type is spelled out because make_unique cannot deduce an argument from bare
            // braces.
            serve = std::make_unique<Serve>(std::vector<std::string>{});
            ASSERT_TRUE(serve->Ready());
        }
        std::vector<std::string> args = c.args;
        // Replaces whole arguments equal to FILE, not parts of one. The placeholder is a
        // std::string because std::replace needs the old and the new value to be of one type.
        std::replace(args.begin(), args.end(), std::string("FILE"), file.path);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_THAT(run.err, testing::HasSubstr(c.says));
        std::ifstream in(file.path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, precious);
        EXPECT_THAT(PartialFiles(file.path), testing::IsEmpty());
    }
}

// A successful run replaces the file, with the mode it had.
TEST(Tool, ASuccessfulRunReplacesTheFileKeepingItsMode)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"record", "FILE", "--frames", "3", "--seconds", "10"},
          std::vector<std::string>{"stream", "--csv", "FILE", "--frames", "3", "--seconds", "10"}}) {
        SCOPED_TRACE(args[0]);
        ScratchFile file("replaced");
        {
            std::ofstream out(file.path, std::ios::binary);
            out << "old";
        }
        // Set explicitly, since the mode of a new file depends on the umask of whoever runs the
        // tests. A tool that simply made a new file would usually end with another mode than 0640.
        ASSERT_EQ(chmod(file.path.c_str(), 0640), 0);
        std::vector<std::string> withFile = args;
        std::replace(withFile.begin(), withFile.end(), std::string("FILE"), file.path);
        const ToolRun run = Tool(withFile);
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(stat(file.path.c_str(), &st), 0);
        // The mask leaves only the permission bits; st_mode also holds the file type.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // "old" is 3 bytes long, so a greater size shows that the content was replaced.
        EXPECT_GT(st.st_size, 3);
        EXPECT_THAT(PartialFiles(file.path), testing::IsEmpty());
    }
}

// Written through a symbolic link, a file lands where the link points and the link stays a link,
// as a plain write through it would have it: whether the file it names exists yet or not (a
// relative link to a file still to be made included).
TEST(Tool, AFileWrittenThroughASymbolicLinkKeepsTheLink)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    struct Case {
        const char* name;
        bool exists; // the file the link names exists before the run
        bool relative; // the link's text is relative to its own directory
    };
    const Case cases[] = {
        {"to an existing file", true, false},
        {"to a file not made yet", false, false},
        {"relative, to a file not made yet", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFile link("link");
        ScratchFile named("named");
        // Clears what an earlier process with the same id might have left, as two of the cases
        // need the link to point at nothing.
        std::remove(named.path.c_str());
        if (c.exists) {
            std::ofstream out(named.path, std::ios::binary);
            out << "old";
        }
        // A relative link is resolved from the directory it lies in. Both files are in /tmp, so
        // the part after the last slash is enough: "/tmp/x-named" becomes "x-named".
        const std::string text = c.relative ? named.path.substr(named.path.rfind('/') + 1) : named.path;
        ASSERT_EQ(symlink(text.c_str(), link.path.c_str()), 0) << std::strerror(errno);
        const ToolRun run = Tool({"record", link.path, "--frames", "3", "--seconds", "10"});
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        // lstat looks at the link itself; stat would follow it and could not tell a kept link from
        // a file put in its place.
        ASSERT_EQ(lstat(link.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
        ASSERT_EQ(lstat(named.path.c_str(), &st), 0) << "nothing written where the link points";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GT(st.st_size, 3);
        // Looked for beside both names, since a partial file could have been left next to the link
        // as well as next to the file it names.
        EXPECT_THAT(PartialFiles(link.path), testing::IsEmpty());
        EXPECT_THAT(PartialFiles(named.path), testing::IsEmpty());
    }
}

// Files that are no recording: one line saying why, status 1, for both readers.
TEST(Tool, ReplayAndOfflineStreamRefuseFilesThatAreNoRecording)
{
    // A proper recording from which two of the bad files below are cut, so each of them is wrong
    // in one known way.
    ScratchFile good("good.pcap");
    {
        Serve serve({});
        ASSERT_TRUE(serve.Ready());
        ASSERT_EQ(Tool({"record", good.path, "--frames", "5", "--seconds", "10"}).status, 0);
    }
    std::ifstream in(good.path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    // Twenty bytes are less than the 24 of a pcap file header, so the truncated case ends inside
    // the header. The missing case removes the file, so that opening it is what fails.
    const Case cases[] = {
        {"empty", [&](const std::string& p) { write(p, ""); }, "empty file, not a capture"},
        {"truncated", [&](const std::string& p) { write(p, whole.substr(0, 20)); }, "truncated capture"},
        {"other-traffic",
         [&](const std::string& p) {
             tavlexsim::CaptureWriter writer;
             std::string e;
             writer.Open(p, e);
             const std::string query = "a DNS query, say";
             writer.Write(0x0100007F, 40000, 0x3500007F, 53, 1, reinterpret_cast<const uint8_t*>(query.data()),
                          query.size());
             writer.Close();
         },
         "holds no host information of a Tavlex server"},
        {"frameless",
         [&](const std::string& p) {
             // The good recording's datagrams up to, not including, its first frame.
             tavlexsim::CaptureContents contents;
             std::string e;
             tavlexsim::ReadCapture(good.path, contents, e);
             tavlexsim::CaptureWriter writer;
             writer.Open(p, e);
             for (const auto& d : contents.datagrams) {
                 // A frame starts with the bytes 7 and 0, the number 7 low byte first. The size is
                 // tested before the bytes so that a shorter datagram is not read past its end.
                 if (d.bytes.size() >= 2 && d.bytes[0] == 7 && d.bytes[1] == 0) {
                     break;
                 }
                 writer.Write(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort,
                              d.timeNanoseconds, d.bytes.data(), d.bytes.size());
             }
             writer.Close();
         },
         "holds no frames streamed by the server at 127.0.0.1:1510"},
        {"missing", [](const std::string& p) { std::remove(p.c_str()); }, "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFile bad(std::string(c.name) + ".pcap");
        c.make(bad.path);
        const std::string expected = "tavlex: " + bad.path + ": " + c.reason;
        // Both readers must give the same reason for the same file. --seconds 5 ends the serve run
        // should it accept the file, so that it fails on its status.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"serve", "--replay", bad.path, "--seconds", "5"},
              std::vector<std::string>{"stream", "--file", bad.path, "--json"}}) {
            const ToolRun run = Tool(args);
            EXPECT_EQ(run.status, 1) << args[0];
            const std::vector<std::string> lines = Lines(run.err);
            ASSERT_EQ(lines.size(), 1u) << run.err;
            // rfind with position 0 can match only at the very start, so this tests for a prefix;
            // the tool may add detail after the reason.
            EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
            // The reason has to come instead of output: not even one frame may have been printed
            // before the file was refused.
            EXPECT_EQ(run.out.find("frameNumber"), std::string::npos);
        }
    }
}

} // namespace
