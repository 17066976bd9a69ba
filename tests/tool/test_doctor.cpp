// `tavlex doctor --json` against `tavlex serve` with its fault switches: the verdict, and for the
// steps that matter to each case whether they passed and what fix they name. Each case runs in a
// private network namespace of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ToolProcess.h"

namespace {

using Json = nlohmann::json;
using namespace tooltest;

// Runs the doctor command against simulated servers started with chosen faults and checks its
// report, mostly through a table of cases. For each DoctorCase the parameterised test starts one
// or two servers, may occupy the data port, runs the tool to its end and parses its stdout as
// JSON. Rules common to all cases are checked while the steps are gathered by name; the case's own
// StepExpectation entries are then looked up in that map. The servers must be ready before the
// tool starts and stay up until the test body ends. A last test checks the plain text output for
// one fault.
struct StepExpectation {
    bool ok;
    const char* hint; // a text the hint holds ("" for a passed step: no hint at all)
};

// One row of the table below. The rows fill the members by position, so their order here matters.
// The last four have defaults and may be left off, but a row that sets a later one has to spell
// out those before it: FramesLost gives false, {} and {} to reach "rmem_max".
struct DoctorCase {
    const char* name;
    std::vector<std::string> serveArgs;
    int status;
    const char* verdict;
    const char* lastStep; // the walk stops at a step that leaves nothing to check after it
    std::map<std::string, StepExpectation> steps;
    bool holdDataPort = false; // another program holds UDP port 1511 without sharing it
    std::vector<std::string> doctorArgs = {};      // beside --json
    std::vector<std::string> secondServeArgs = {}; // a second `tavlex serve`, when not empty
    const char* notInHints = nullptr;              // a text no hint may hold
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DoctorCase; a failure then shows the case's name instead of the bytes of the struct.
void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

class Doctor : public testing::TestWithParam<DoctorCase> {};

TEST_P(Doctor, GivesEachStepAVerdictAndAFixWhereItFails)
{
    const DoctorCase& c = GetParam();
    Serve serve(c.serveArgs);
    ASSERT_TRUE(serve.Ready());
    // Constructing a Serve starts a process, so the second is held by a pointer that stays null
    // for the cases with one server. It is declared after the first and therefore stopped before
    // it.
    std::unique_ptr<Serve> second;
    if (!c.secondServeArgs.empty()) {
        second = std::make_unique<Serve>(c.secondServeArgs);
        ASSERT_TRUE(second->Ready());
    }
    // The socket sets no address or port sharing option, so on Linux another socket cannot bind
    // the same port even if it asks to share. The value -1 stands for no holder.
    const int holder = c.holdDataPort ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (c.holdDataPort) {
        // The address stays zero, which is INADDR_ANY, so the port is taken on all local IPv4
        // addresses.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1511);
        ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    }
    std::vector<std::string> args = {"doctor", "--json"};
    args.insert(args.end(), c.doctorArgs.begin(), c.doctorArgs.end());
    // Twice the default timeout of Tool. The call returns only when the doctor has ended, so the
    // port is held for its whole run.
    const ToolRun run = Tool(args, 30s);
    if (holder >= 0) {
        close(holder);
    }
    // Not an ASSERT: a wrong status still lets the report be checked, which shows the step that
    // went wrong.
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const Json report = Json::parse(run.out); // throws, failing the test, when not JSON
    EXPECT_EQ(report["verdict"], c.verdict) << run.out;
    ASSERT_TRUE(report["steps"].is_array());
    ASSERT_FALSE(report["steps"].empty());
    std::map<std::string, Json> byName;
    for (const Json& step : report["steps"]) {
        // The lookups below use operator[] on a const object, which requires the key to exist, so
        // a missing one ends the test here.
        for (const char* key : {"name", "ok", "detail", "hint"}) {
            ASSERT_TRUE(step.contains(key)) << key << " in " << step;
        }
        EXPECT_FALSE(step["detail"].get<std::string>().empty()) << step;
        // Both directions are checked: a passed step with a hint fails the test, and so does a
        // failed step without one.
        EXPECT_EQ(step["ok"].get<bool>(), step["hint"].get<std::string>().empty()) << "a fix exactly where it fails: "
                                                                                   << step;
        byName[step["name"].get<std::string>()] = step;
        if (c.notInHints != nullptr) {
            // Looks at the hints of all steps reported, not only those the case lists, so that
            // FramesLost finds "rmem_max" in none of them.
            EXPECT_THAT(step["hint"].get<std::string>(), testing::Not(testing::HasSubstr(c.notInHints))) << step;
        }
    }
    // The report is the output: the library's lines stay out of it without -v.
    EXPECT_EQ(run.err, "");
    // The last entry shows where the walk stopped: WrongKey ends at "host validation", while
    // HealthyServer goes on to "other sources".
    EXPECT_EQ(report["steps"].back()["name"], c.lastStep) << run.out;
    // Only the steps a case names are compared; a step left out of the row may pass or fail here,
    // within what the verdict allows.
    for (const auto& [name, expected] : c.steps) {
        SCOPED_TRACE(name);
        // operator[] on the map would insert a null value for a missing name, and reading a bool
        // from that throws, so the presence is settled first.
        ASSERT_EQ(byName.count(name), 1u) << run.out;
        EXPECT_EQ(byName[name]["ok"].get<bool>(), expected.ok) << byName[name];
        // An empty expected text matches any hint; that a passed step has none comes from the
        // check in the loop above.
        EXPECT_THAT(byName[name]["hint"].get<std::string>(), testing::HasSubstr(expected.hint));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, Doctor,
    testing::Values(
        DoctorCase{"HealthyServer",
                   {},
                   0,
                   "ok",
                   "other sources",
                   {{"local address", {true, ""}},
                    {"command port", {true, ""}},
                    {"host validation", {true, ""}},
                    {"protocol version", {true, ""}},
                    {"descriptions", {true, ""}},
                    {"streaming mode", {true, ""}},
                    {"data channel", {true, ""}},
                    {"frames", {true, ""}},
                    {"rate", {true, ""}},
                    {"gaps", {true, ""}},
                    {"age", {true, ""}}}},
        DoctorCase{"WrongKey",
                   {"--validation-wrong-bytes", "3"},
                   1,
                   "fail",
                   "host validation",
                   {{"command port", {true, ""}}, {"host validation", {false, "validation key"}}}},
        DoctorCase{"SilentServer",
                   {"--silent"},
                   1,
                   "fail",
                   "command port",
                   {{"local address", {true, ""}}, {"command port", {false, "the server runs there"}}}},
        DoctorCase{"MulticastLostButUnicastWorks",
                   {"--multicast-lost"},
                   1,
                   "fail",
                   "other sources",
                   {{"streaming mode", {true, ""}},
                    {"data channel", {true, ""}},
                    {"frames", {false, "or stream with --unicast"}},
                    {"rate", {true, ""}},
                    {"gaps", {true, ""}}}},
        DoctorCase{"FramesLost",
                   {"--drop", "0.2"},
                   1,
                   "fail",
                   "other sources",
                   {{"frames", {true, ""}}, {"gaps", {false, "lost before they reached this machine"}}},
                   false,
                   {},
                   {},
                   "rmem_max"},
        DoctorCase{"AnotherSourceOnTheGroup",
                   {"--second-source", "127.0.0.2", "--second-source-fraction", "0.3"},
                   1,
                   "fail",
                   "other sources",
                   {{"frames", {true, ""}},
                    {"gaps", {false, "came from another source"}},
                    {"other sources", {false, "a group and data port of its own"}}}},
        DoctorCase{"DataPortHeldByAnotherProgram",
                   {},
                   1,
                   "fail",
                   "frames",
                   {{"streaming mode", {true, ""}},
                    {"data channel", {false, "ss -ulpn"}},
                    {"frames", {false, "see the data channel step"}}},
                   true},
        // Following that fix: the server and the client on another data port.
        DoctorCase{"DataPortHeldBothMoved",
                   {"--data-port", "1611"},
                   0,
                   "ok",
                   "other sources",
                   {{"data channel", {true, ""}}, {"frames", {true, ""}}},
                   true,
                   {"--data-port", "1611"}},
        DoctorCase{"ValidationRefused",
                   {"--refuse-validation"},
                   1,
                   "fail",
                   "host validation",
                   {{"host validation", {false, "does not take part in the challenge"}}},
                   false,
                   {},
                   {},
                   "validation keys"},
        DoctorCase{"ValidationReplyShort",
                   {"--validation-reply-bytes", "5"},
                   1,
                   "fail",
                   "host validation",
                   {{"host validation", {false, "does not take part in the challenge"}}},
                   false,
                   {},
                   {},
                   "validation keys"},
        DoctorCase{"UndecodableFrames",
                   {"--malformed", "bad-count", "--malformed-fraction", "0.3"},
                   1,
                   "fail",
                   "other sources",
                   {{"rate", {false, "see the gaps step"}}, {"gaps", {false, "cannot read"}}},
                   false,
                   {},
                   {},
                   "rmem_max"},
        DoctorCase{"Reordered",
                   {"--delay", "0.05", "--delay-ms", "20"},
                   1,
                   "fail",
                   "other sources",
                   {{"rate", {true, ""}}, {"gaps", {false, "reordered"}}},
                   false,
                   {},
                   {},
                   "restarted"},
        DoctorCase{"TwoServersOnOneAddress",
                   {},
                   1,
                   "fail",
                   "other sources",
                   {{"rate", {false, "another server streams to the same group and data port"}}},
                   false,
                   {},
                   {"--command-port", "1610"}},
        DoctorCase{"WrongGroup",
                   {"--group", "239.255.42.98"},
                   1,
                   "fail",
                   "frames",
                   {{"streaming mode", {false, "use --group 239.255.42.98"}},
                    {"frames", {false, "see the streaming mode step"}}},
                   false,
                   {},
                   {},
                   "is it live"},
        // Following that fix.
        DoctorCase{"WrongGroupFollowed",
                   {"--group", "239.255.42.98"},
                   0,
                   "ok",
                   "other sources",
                   {{"streaming mode", {true, ""}}, {"frames", {true, ""}}},
                   false,
                   {"--group", "239.255.42.98"}},
        // Following the fix of MulticastLostButUnicastWorks: every step passes by unicast.
        DoctorCase{"MulticastLostUnicastFollowed",
                   {"--multicast-lost"},
                   0,
                   "ok",
                   "other sources",
                   {{"streaming mode", {true, ""}}, {"frames", {true, ""}}, {"gaps", {true, ""}}},
                   false,
                   {"--unicast"}}),
    [](const testing::TestParamInfo<DoctorCase>& param) { return param.param.name; });

// The same fault as MulticastLostButUnicastWorks, but without --json, so the text a person reads
// is checked: the step's line, its fix and the verdict.
TEST(Tool, DoctorSaysWhyByMulticastNothingArrivesAndThatUnicastWorks)
{
    Serve serve({"--multicast-lost"});
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"doctor"}, 30s);
    // Frames arriving by unicast do not rescue the run: the multicast failure still sets the exit
    // status.
    EXPECT_EQ(run.status, 1) << run.err;
    // The number of frames depends on timing, so any count matches, and the runs of spaces leave
    // the column widths free.
    EXPECT_THAT(run.out, testing::ContainsRegex("FAIL +frames +no frames by multicast within 2 s; by unicast [0-9]+ "
                                                "arrived\n"));
    EXPECT_THAT(run.out, testing::HasSubstr("fix: multicast from the server does not reach this machine on 127.0.0.1"));
    // Matching the end of the output also makes sure that nothing is printed after the verdict.
    EXPECT_THAT(run.out, testing::EndsWith("verdict: fail\n"));
}

} // namespace
