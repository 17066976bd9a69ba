// Which sender's frames the data channel takes, from fixed times: the server's address first,
// another only after a second without the server's.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/SourcePreference.h"

using tavlex::SourcePreference;
using Verdict = SourcePreference::Verdict;

TEST(SourcePreference, ServerFirstOtherAddressOnlyAfterASecondOfSilence)
{
    constexpr uint32_t kServer = 1, kOther = 2, kThird = 3;
    constexpr uint64_t kMs = 1000000;
    struct Step {
        uint64_t at; // ms
        uint32_t sender;
        Verdict verdict;
    };
    const Step steps[] = {
        {0, kOther, Verdict::Fallback},                                     // nothing heard from the server yet
        {10, kServer, Verdict::FromServer}, {11, kOther, Verdict::Dropped}, // the server streams: the other is dropped
        {1009, kThird, Verdict::Dropped},                                   // still within its second
        {1010, kOther, Verdict::Fallback},                                  // a second of silence: taken
        {1500, kOther, Verdict::Fallback},  {1600, kServer, Verdict::FromServer}, // the server back: preferred at once
        {1601, kOther, Verdict::Dropped},
    };
    SourcePreference preference;
    for (const Step& step : steps)
        EXPECT_EQ(preference.Judge(step.sender, kServer, step.at * kMs), step.verdict) << step.at << " ms";
    preference.Reset(); // a new connection starts without the old server's time
    EXPECT_EQ(preference.Judge(kOther, kServer, 1602 * kMs), Verdict::Fallback);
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
