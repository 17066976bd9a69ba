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
        EXPECT_EQ(preference.Judge(step.sender, kServer, step.answered, step.at * kMs), step.verdict)
            << step.at << " ms";
    preference.Reset(); // a new connection starts without the old server's time
    EXPECT_EQ(preference.Judge(kOther, kServer, kOther, 1602 * kMs), Verdict::Fallback);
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
            EXPECT_EQ(preference.Judge(c.addresses[frame % 4], 1, 0, now), Verdict::Unasked) << c.name;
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
