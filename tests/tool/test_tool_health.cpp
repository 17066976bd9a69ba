// The connection's health as `tavlex stream` tells it, from the library's state function and
// statistics, against `tavlex serve` with its fault switches. Each case runs in a private
// network namespace of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ToolProcess.h"

namespace {

using namespace tooltest;

TEST(Tool, StreamTellsItsStateChangesInOrderAndCountsGapsInItsSummary)
{
    Serve serve({"--drop", "0.2"});
    ASSERT_TRUE(serve.Ready());
    const ToolRun run = Tool({"stream", "--frames", "100", "--seconds", "10"});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t connected = run.err.find("tavlex: connected");
    const size_t streaming = run.err.find("tavlex: streaming");
    const size_t disconnected = run.err.find("tavlex: disconnected");
    ASSERT_NE(connected, std::string::npos) << run.err;
    ASSERT_NE(streaming, std::string::npos) << run.err;
    ASSERT_NE(disconnected, std::string::npos) << run.err;
    EXPECT_LT(connected, streaming) << run.err;
    EXPECT_LT(streaming, disconnected) << run.err;
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(run.err, summary, std::regex("tavlex: summary: 100 frames, ([0-9]+) missing in gaps")))
        << run.err;
    EXPECT_GT(std::stoi(summary[1].str()), 0) << "a fifth of the frames never sent: " << run.err;
}

TEST(Tool, StreamWithoutADataChannelEndsWithTheReasonAndAFix)
{
    Serve serve({});
    ASSERT_TRUE(serve.Ready());
    // Another program holds the data port, without letting anyone share it.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1511);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const ToolRun run = Tool({"stream", "--seconds", "10"});
    close(holder);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("tavlex: connected, but frames have no channel: "));
    EXPECT_THAT(run.err, testing::HasSubstr("1511"));
    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("no frames after 3 s"))) << "said at once";
}

} // namespace
