// `tavlex doctor --json` against `tavlex serve` with its fault switches: the verdict, and for the
// steps that matter to each case whether they passed and what fix they name. Each case runs in a
// private network namespace of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ToolProcess.h"

namespace {

using Json = nlohmann::json;
using namespace tooltest;

struct StepExpectation {
    bool ok;
    const char* hint; // a text the hint holds ("" for a passed step: no hint at all)
};

struct DoctorCase {
    const char* name;
    std::vector<std::string> serveArgs;
    int status;
    const char* verdict;
    const char* lastStep; // the walk stops at a step that leaves nothing to check after it
    std::map<std::string, StepExpectation> steps;
    bool holdDataPort = false; // another program holds UDP port 1511 without sharing it
};

void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

class Doctor : public testing::TestWithParam<DoctorCase> {};

TEST_P(Doctor, GivesEachStepAVerdictAndAFixWhereItFails)
{
    const DoctorCase& c = GetParam();
    Serve serve(c.serveArgs);
    ASSERT_TRUE(serve.Ready());
    const int holder = c.holdDataPort ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (c.holdDataPort) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1511);
        ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    }
    const ToolRun run = Tool({"doctor", "--json"}, 30s);
    if (holder >= 0) {
        close(holder);
    }
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const Json report = Json::parse(run.out); // throws, failing the test, when not JSON
    EXPECT_EQ(report["verdict"], c.verdict) << run.out;
    ASSERT_TRUE(report["steps"].is_array());
    ASSERT_FALSE(report["steps"].empty());
    std::map<std::string, Json> byName;
    for (const Json& step : report["steps"]) {
        for (const char* key : {"name", "ok", "detail", "hint"}) {
            ASSERT_TRUE(step.contains(key)) << key << " in " << step;
        }
        EXPECT_FALSE(step["detail"].get<std::string>().empty()) << step;
        EXPECT_EQ(step["ok"].get<bool>(), step["hint"].get<std::string>().empty()) << "a fix exactly where it fails: "
                                                                                   << step;
        byName[step["name"].get<std::string>()] = step;
    }
    EXPECT_EQ(report["steps"].back()["name"], c.lastStep) << run.out;
    for (const auto& [name, expected] : c.steps) {
        SCOPED_TRACE(name);
        ASSERT_EQ(byName.count(name), 1u) << run.out;
        EXPECT_EQ(byName[name]["ok"].get<bool>(), expected.ok) << byName[name];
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
                   {{"frames", {true, ""}}, {"gaps", {false, "net.core.rmem_max"}}}},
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
                   true}),
    [](const testing::TestParamInfo<DoctorCase>& param) { return param.param.name; });

TEST(Tool, DoctorSaysWhyByMulticastNothingArrivesAndThatUnicastWorks)
{
    Serve serve({"--multicast-lost"});
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"doctor"}, 30s);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, testing::ContainsRegex("FAIL +frames +no frames by multicast within 2 s; by unicast [0-9]+ "
                                                "arrived\n"));
    EXPECT_THAT(run.out, testing::HasSubstr("fix: multicast from the server does not reach this machine on 127.0.0.1"));
    EXPECT_THAT(run.out, testing::EndsWith("verdict: fail\n"));
}

} // namespace
