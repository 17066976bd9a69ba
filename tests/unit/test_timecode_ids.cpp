/*
 * Checks the helpers that unpack a version, a timecode and a packed id, through the exported C
 * functions and the TavlexHelper methods. Each table drives one function with values at its edges:
 * top bits set, a buffer one byte too small, null outputs. Outputs are filled beforehand with
 * values the function should replace, or leave alone where it refuses its arguments. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TavlexCAPI.h"
#include "TavlexHelper.h"
#include "../support/LogCapture.h"

namespace {

TEST(Version, IsThreeZeroZeroZeroAndNullIsIgnored)
{
    // The nines show that each byte is really written, including those whose expected value is 0.
    uint8_t version[4] = {9, 9, 9, 9};
    Tavlex_GetVersion(version);
    EXPECT_EQ(version[0], 3);
    EXPECT_EQ(version[1], 0);
    EXPECT_EQ(version[2], 0);
    EXPECT_EQ(version[3], 0);
    EXPECT_EQ(TavlexHelper::TavlexVersion(nullptr), ResultCode_OK);
    Tavlex_GetVersion(nullptr);
}

// Hours sit in the top byte, then minutes, seconds and frames: 0x17FF3B1D reads 23, 255, 59, 29,
// the 255 passing through unclamped. The subframe comes out through an int, so 0xFFFFFFFF reads as
// -1.
TEST(Timecode, DecodesEachFieldWithoutRangeChecks)
{
    struct Case {
        uint32_t timecode, subframe;
        int hours, minutes, seconds, frames, sub;
    };
    const Case cases[] = {
        {0x01020304u, 0, 1, 2, 3, 4, 0},
        {0xFF000000u, 0, 255, 0, 0, 0, 0},
        {0x17FF3B1Du, 7, 23, 255, 59, 29, 7},
        {0, 0xFFFFFFFFu, 0, 0, 0, 0, -1},
    };
    for (const Case& c : cases) {
        int h = -9, m = -9, s = -9, f = -9, sub = -9;
        EXPECT_EQ(Tavlex_DecodeTimecode(c.timecode, c.subframe, &h, &m, &s, &f, &sub), ResultCode_OK);
        EXPECT_EQ(h, c.hours);
        EXPECT_EQ(m, c.minutes);
        EXPECT_EQ(s, c.seconds);
        EXPECT_EQ(f, c.frames);
        EXPECT_EQ(sub, c.sub);
    }
    // All outputs are optional: with none given, both forms still succeed.
    EXPECT_TRUE(TavlexHelper::DecodeTimecode(0x01020304u, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(Tavlex_DecodeTimecode(0x01020304u, 0, nullptr, nullptr, nullptr, nullptr, nullptr), ResultCode_OK);
}

TEST(Timecode, StringifyAtTheBufferBoundary)
{
    struct Case {
        uint32_t timecode, subframe;
        int size;
        ResultCode result;
        const char* text;
    };
    // The size counts the terminator. "01:02:03:04.0" has 13 characters, so 14 bytes hold it and
    // 13 lose the last digit. The longest text has 26 characters and needs 27 bytes. A cut text is
    // still terminated, and the result tells the caller of the cut.
    const Case cases[] = {
        {0x01020304u, 0, 14, ResultCode_OK, "01:02:03:04.0"},
        {0x01020304u, 0, 13, ResultCode_InvalidArgument, "01:02:03:04."},
        {0x01020304u, 0, 1, ResultCode_InvalidArgument, ""},
        {0xFF000000u, 0, 64, ResultCode_OK, "255:00:00:00.0"},
        // The subframe is the unsigned word as sent: 2^31 and above are not printed negative.
        {0, 0xFFFFFFFFu, 64, ResultCode_OK, "00:00:00:00.4294967295"},
        {0x01020304u, 0x80000000u, 64, ResultCode_OK, "01:02:03:04.2147483648"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 27, ResultCode_OK, "255:255:255:255.4294967295"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 26, ResultCode_InvalidArgument, "255:255:255:255.429496729"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // With a zeroed buffer the text would end by itself; the fill makes the terminator the
        // function's own work.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(Tavlex_TimecodeStringify(c.timecode, c.subframe, buffer, c.size), c.result) << c.text;
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(Timecode, NoRoomOrNoBufferWritesNothing)
{
    // A size of 0 or less leaves no room even for the terminator, so the first byte must keep its
    // fill.
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(TavlexHelper::TimecodeStringify(0x01020304u, 0, buffer, 0), ResultCode_InvalidArgument);
    EXPECT_EQ(TavlexHelper::TimecodeStringify(0x01020304u, 0, buffer, -5), ResultCode_InvalidArgument);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(TavlexHelper::TimecodeStringify(0x01020304u, 0, nullptr, 14), ResultCode_InvalidArgument);
}

// The exported form refuses its arguments as every C function does: one Error line naming it,
// nothing written. A text that does not fit is no argument error: it is cut, without a line.
TEST(Timecode, RefusedArgumentsOfTheExportedFormAreLogged)
{
    struct Case {
        bool withBuffer;
        int size;
        const char* line; // null: no line
    };
    // With a null buffer and a size of 0 both arguments are wrong, and the one line is about the
    // buffer.
    const Case cases[] = {
        {false, 16, "Tavlex_TimecodeStringify: Buffer receiving the text cannot be null."},
        {false, 0, "Tavlex_TimecodeStringify: Buffer receiving the text cannot be null."},
        {true, 0, "Tavlex_TimecodeStringify: Buffer size must be at least 1."},
        {true, -3, "Tavlex_TimecodeStringify: Buffer size must be at least 1."},
        {true, 6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A new capture for each case keeps the line count free of earlier cases.
        enginetest::LogCapture log;
        char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
        EXPECT_EQ(Tavlex_TimecodeStringify(0x01020304u, 0, c.withBuffer ? buffer : nullptr, c.size),
                  ResultCode_InvalidArgument);
        const auto lines = log.Lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, Verbosity_Error);
            EXPECT_EQ(lines[0].text, c.line);
            EXPECT_EQ(buffer[0], '#');
        } else {
            EXPECT_TRUE(lines.empty());
            // Six bytes hold five characters and the terminator.
            EXPECT_STREQ(buffer, "01:02");
        }
    }
}

// The high 16 bits are read as signed and the low 16 as unsigned: 0x8000FFFF gives -32768 and
// 65535, not -1 for the low part.
TEST(PackedId, SignOfTheHighPartFollowsTheTopBit)
{
    struct Case {
        uint32_t id;
        int high, low;
    };
    const Case cases[] = {
        {5u * 65536u + 3u, 5, 3},
        {0xFFFF0001u, -1, 1},
        {0x8000FFFFu, -32768, 65535},
        {0x7FFF0000u, 32767, 0},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        int high = 12345, low = 12345;
        Tavlex_DecodeID(c.id, &high, &low);
        EXPECT_EQ(high, c.high) << std::hex << c.id;
        EXPECT_EQ(low, c.low) << std::hex << c.id;
    }
    // A null output is skipped without stopping the other from being written.
    int low = 0;
    TavlexHelper::DecodeID(7 * 65536 + 9, nullptr, &low);
    EXPECT_EQ(low, 9);
}

} // namespace
