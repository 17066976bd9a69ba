// Which sender's frames the data channel takes, from fixed times: the server's address first,
// another only after a second without the server's.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/SourcePreference.h"

using tavlex::SourcePreference;
using Verdict = SourcePreference::Verdict;

TEST(SourcePreference, ServerFirstOtherAddressOnlyAfterASecondOfSilenceAndOnlyOnceItAnsweredAsTheServer)
{
    constexpr uint32_t kServer = 1, kOther = 2, kThird = 3;
    constexpr uint64_t kMs = 1000000;
    struct Step {
        uint64_t at; // ms
        uint32_t sender;
        uint32_t answered; // the address that answered as the server
        Verdict verdict;
    };
    const Step steps[] = {
        {0, kOther, 0, Verdict::Unasked},          // nothing heard from the server yet: ask the other
        {5, kOther, kOther, Verdict::Fallback},    // it answered as the server: taken
        {10, kServer, kOther, Verdict::FromServer}, {11, kOther, kOther, Verdict::Dropped}, // the server streams
        {1009, kThird, kOther, Verdict::Dropped},  // still within its second
        {1010, kThird, kOther, Verdict::Unasked},  // a second of silence, but it has not answered
        {1010, kOther, kOther, Verdict::Fallback}, // the one that answered is taken
        {1500, kOther, kOther, Verdict::Fallback}, {1600, kServer, kOther, Verdict::FromServer}, // the server back
        {1601, kOther, kOther, Verdict::Dropped},
    };
    SourcePreference preference;
    for (const Step& step : steps)
        EXPECT_EQ(preference.Judge(step.sender, kServer, step.answered, 0, step.at * kMs), step.verdict)
            << step.at << " ms";
    preference.Reset(); // a new connection starts without the old server's time
    EXPECT_EQ(preference.Judge(kOther, kServer, kOther, 0, 1602 * kMs), Verdict::Fallback);
}

// At most one ask every half second whatever the address: the source of a datagram is the
// sender's to choose, so addresses taking turns must not turn each frame into an ask.
TEST(SourcePreference, OtherAddressesAreAskedAtMostTwiceASecondInAll)
{
    constexpr uint64_t kMs = 1000000;
    struct Case {
        const char* name;
        uint32_t addresses[4];
    };
    const Case cases[] = {
        {"one address", {2, 2, 2, 2}},
        {"two taking turns", {2, 3, 2, 3}},
        {"a new one each frame", {2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SourcePreference preference;
        // 120 frames a second for two seconds, from the case's addresses in turn.
        int asks = 0;
        for (int frame = 0; frame < 240; ++frame) {
            const uint64_t now = static_cast<uint64_t>(frame) * 1000 * kMs / 120;
            EXPECT_EQ(preference.Judge(c.addresses[frame % 4], 1, 0, 0, now), Verdict::Unasked) << c.name;
            if (preference.AskNow(now))
                ++asks;
        }
        EXPECT_EQ(asks, 4) << c.name; // at 0, 0.5, 1.0 and 1.5 s
    }
    SourcePreference preference;
    EXPECT_TRUE(preference.AskNow(0));
    EXPECT_FALSE(preference.AskNow(499 * kMs));
    EXPECT_TRUE(preference.AskNow(500 * kMs));
    EXPECT_FALSE(preference.AskNow(501 * kMs));
    preference.Reset(); // a new connection asks at once
    EXPECT_TRUE(preference.AskNow(502 * kMs));
}

TEST(SourcePreference, EachOtherAddressIsNamedOnce)
{
    tavlex::NamedAddresses named;
    EXPECT_TRUE(named.FirstTime(7));
    EXPECT_FALSE(named.FirstTime(7));
    EXPECT_TRUE(named.FirstTime(8));
    named.Reset();
    EXPECT_TRUE(named.FirstTime(7));
}

// The list holds eight addresses; a ninth is never named (and never written past the list).
TEST(SourcePreference, ANinthAddressIsNotNamed)
{
    tavlex::NamedAddresses named;
    for (uint32_t address = 1; address <= 8; ++address)
        EXPECT_TRUE(named.FirstTime(address)) << address;
    EXPECT_FALSE(named.FirstTime(9));
    EXPECT_FALSE(named.FirstTime(9));
    for (uint32_t address = 1; address <= 8; ++address)
        EXPECT_FALSE(named.FirstTime(address)) << address;
}

// Another address that answered as the server is taken only when its first frame continues the
// numbering of the frames delivered: forward by no more than the silence can explain, or back by
// no more than a late frame.
TEST(SourcePreference, AnotherAddressIsTakenOnlyWhenItsNumberingContinuesTheServers)
{
    constexpr uint32_t kServer = 1, kOther = 2;
    constexpr uint64_t kMs = 1000000;
    struct Case {
        const char* name;
        int32_t first; // the other address's first number; the server's last is 1000 at 100 Hz
        uint64_t at;   // ms; the server's last frame was at 1000 ms
        Verdict verdict;
    };
    const Case cases[] = {
        {"the next number", 1001, 2100, Verdict::Fallback},
        {"what the silence explains", 1110, 2100, Verdict::Fallback},
        {"within the margin", 1000 + 220 + 120, 2100, Verdict::Fallback},
        {"beyond the margin", 1000 + 220 + 121, 2100, Verdict::Unrelated},
        {"a late frame's step back", 984, 2100, Verdict::Fallback},
        {"a step back beyond a late frame", 983, 2100, Verdict::Unrelated},
        {"another numbering far back", 600, 2100, Verdict::Unrelated},
        {"across the wrap", INT32_MIN, 2100, Verdict::Unrelated},
    };
    for (const Case& c : cases) {
        SourcePreference preference;
        for (int32_t n = 901; n <= 1000; ++n) { // 100 frames at 100 Hz, the last at 1000 ms
            const uint64_t now = static_cast<uint64_t>(n - 900) * 10 * kMs;
            ASSERT_EQ(preference.Judge(kServer, kServer, 0, n, now), Verdict::FromServer);
            preference.Delivered(n, now);
        }
        EXPECT_EQ(preference.Judge(kOther, kServer, kOther, c.first, c.at * kMs), c.verdict) << c.name;
        EXPECT_EQ(preference.TellUnrelated(), c.verdict == Verdict::Unrelated) << c.name;
        EXPECT_FALSE(preference.TellUnrelated()) << c.name; // told once
        // The verdict holds for the address's later frames, whatever their numbers.
        EXPECT_EQ(preference.Judge(kOther, kServer, kOther, c.first + 1, c.at * kMs + kMs), c.verdict) << c.name;
    }
    // The numbering wraps from INT_MAX to INT_MIN: the next number goes on.
    SourcePreference wrapping;
    wrapping.Delivered(INT32_MAX - 1, 0);
    wrapping.Delivered(INT32_MAX, 10 * kMs);
    EXPECT_EQ(wrapping.Judge(kOther, kServer, kOther, INT32_MIN, 1100 * kMs), Verdict::Fallback);
    // One frame shows no rate: only a step back is judged.
    SourcePreference single;
    single.Delivered(1000, 0);
    EXPECT_EQ(single.Judge(kOther, kServer, kOther, 100000, 1100 * kMs), Verdict::Fallback);
    SourcePreference singleBack;
    singleBack.Delivered(1000, 0);
    EXPECT_EQ(singleBack.Judge(kOther, kServer, kOther, 600, 1100 * kMs), Verdict::Unrelated);
}
