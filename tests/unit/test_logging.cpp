/*
 * Checks that a log message reaches the single registered sink with its level and formatted text
 * intact, up to a length limit. The sinks are plain functions that take no context argument, so
 * they append to file-level vectors, which the fixture empties before each of its tests. The
 * fixture also installs Capture beforehand and clears the sink afterwards, so later tests do not
 * deliver into these vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TavlexCAPI.h"
#include "TavlexHelper.h"

namespace {

struct Line {
    Verbosity level;
    std::string text;
};
std::vector<Line> gLines;
std::vector<Line> gOtherLines;

void Capture(Verbosity level, const char* text) { gLines.push_back({level, text}); }
void CaptureOther(Verbosity level, const char* text) { gOtherLines.push_back({level, text}); }

class Logging : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLines.clear();
        gOtherLines.clear();
        Tavlex_SetLogCallback(Capture);
    }
    void TearDown() override { Tavlex_SetLogCallback(nullptr); }
};

TEST_F(Logging, EveryLevelIsDeliveredUnchangedWithNothingAdded)
{
    for (Verbosity level : {Verbosity_Debug, Verbosity_Info, Verbosity_Warning, Verbosity_Error})
        TavlexHelper::LogMessage(level, "[Client] level %d", static_cast<int>(level));
    // Asserted, not expected, because the loop indexes four entries. Index 0 must hold level 1
    // with the text "[Client] level 1".
    ASSERT_EQ(gLines.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(gLines[i].level, static_cast<Verbosity>(i + 1));
        EXPECT_EQ(gLines[i].text, "[Client] level " + std::to_string(i + 1));
    }
}

TEST_F(Logging, LongTextIsCutAt2046Characters)
{
    const std::string longText(5000, 'x');
    TavlexHelper::LogMessage(Verbosity_Info, "%s", longText.c_str());
    const std::string exact(2046, 'y');
    TavlexHelper::LogMessage(Verbosity_Info, "%s", exact.c_str());
    // One character past the limit: the last 'z' is dropped, while the 2046-character string
    // before it arrives whole.
    const std::string oneMore(2047, 'z');
    TavlexHelper::LogMessage(Verbosity_Info, "%s", oneMore.c_str());
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_EQ(gLines[0].text, std::string(2046, 'x'));
    EXPECT_EQ(gLines[1].text, exact);
    EXPECT_EQ(gLines[2].text, std::string(2046, 'z'));
}

TEST_F(Logging, NullStopsDeliveryAndALaterSinkReplacesTheFirst)
{
    Tavlex_SetLogCallback(nullptr);
    TavlexHelper::LogMessage(Verbosity_Error, "dropped");
    EXPECT_TRUE(gLines.empty());

    // Both registration functions set the same sink, so the second call displaces Capture and
    // gLines stays empty.
    EXPECT_EQ(TavlexHelper::SetErrorMsgHandlerFunc(Capture), ResultCode_OK);
    Tavlex_SetLogCallback(CaptureOther);
    TavlexHelper::LogMessage(Verbosity_Warning, "to the second");
    EXPECT_TRUE(gLines.empty());
    ASSERT_EQ(gOtherLines.size(), 1u);
    EXPECT_EQ(gOtherLines[0].text, "to the second");
}

TEST_F(Logging, ThreadNameHelperLogsItsDebugLine)
{
    TavlexHelper::SetCurrentThreadName("Host Listen Thread");
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0].level, Verbosity_Debug);
    EXPECT_EQ(gLines[0].text, "SetCurrentThreadName not implemented for this platform.");
}

TEST(LoggingWithoutSink, HasNoEffectAndDoesNotFail)
{
    // This test has no fixture, so it clears the sink itself; returning from LogMessage is the
    // whole check.
    Tavlex_SetLogCallback(nullptr);
    TavlexHelper::LogMessage(Verbosity_Error, "nobody hears %s", "this");
    SUCCEED();
}

} // namespace
