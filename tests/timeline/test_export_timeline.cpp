// The export's frame timeline over the frame numbers a server may send: the numbering wraps from
// the largest 32-bit number to the smallest, and a frame lost or late across that step is still
// one frame away. Frames are handed to the session directly; the CSV's rows are the timeline.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ExportSession.h"

namespace {

struct Case {
    const char* name;
    std::vector<int32_t> numbers; // in arrival order, 1/100 s apart
    std::vector<std::string> rows; // the CSV's first cells after the header
    uint64_t written, gaps;
};

std::vector<std::string> FirstCells(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> cells;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        cells.push_back(line.substr(0, line.find(',')));
    }
    return cells;
}

} // namespace

TEST(ExportTimeline, NumbersAcrossTheWrapAreOneTimeline)
{
    const std::vector<Case> cases = {
        {"in order across the wrap", {INT_MAX - 2, INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1},
         {"2147483645", "2147483646", "2147483647", "-2147483648", "-2147483647"}, 5, 0},
        {"lost at the wrap", {INT_MAX - 1, INT_MIN + 1},
         {"2147483646", "2147483647", "-2147483648", "-2147483647"}, 4, 2},
        {"late across the wrap", {INT_MAX - 1, INT_MIN, INT_MAX, INT_MIN + 1},
         {"2147483646", "2147483647", "-2147483648", "-2147483647"}, 4, 1},
        {"through zero", {-2, -1, 0, 1}, {"-2", "-1", "0", "1"}, 4, 0},
    };
    sDataDescriptions descriptions;
    std::memset(&descriptions, 0, sizeof descriptions);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/tmp/tavlex-timeline-test-" + std::to_string(getpid()) + ".csv";
        tavlextool::ExportTargets targets;
        targets.csv = path;
        targets.rate = 100;
        std::string error;
        {
            tavlextool::ExportSession session;
            ASSERT_TRUE(session.Start(&descriptions, targets, error)) << error;
            auto frame = std::make_unique<sFrameOfMocapData>();
            for (size_t i = 0; i < c.numbers.size(); ++i) {
                std::memset(static_cast<void*>(frame.get()), 0, sizeof(sFrameOfMocapData));
                frame->frameNumber = c.numbers[i];
                frame->timestamp = static_cast<double>(i) * 0.01;
                ASSERT_TRUE(session.Frame(*frame, true));
            }
            ASSERT_TRUE(session.Finish(0, error)) << error;
            EXPECT_EQ(session.FramesWritten(), c.written);
            const std::vector<std::string> summary = session.Summary();
            ASSERT_FALSE(summary.empty());
            EXPECT_NE(summary[0].find(std::to_string(c.gaps) + " lost frames written as gaps"), std::string::npos)
                << summary[0];
            for (const std::string& line : summary) {
                EXPECT_EQ(line.find("started over"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(FirstCells(path), c.rows);
        std::remove(path.c_str());
    }
}
