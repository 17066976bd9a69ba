// Refusal lines cannot flood the log: the per-kind limit from fixed times, and an engine fed a
// hostile stream.
#include <gtest/gtest.h>

#include <vector>

#include "../support/EngineProbe.h"
#include "../support/LogCapture.h"
#include "FrameBytes.h"
#include "support/RefusalLog.h"
#include "wire/TavlexPacket.h"

using enginetest::Sender;
using tavlex::RefusalLimiter;

namespace {

constexpr uint64_t kMs = 1000000;

} // namespace

TEST(RefusalLimiter, AFewLinesASecondThenOneASecondWithTheNumberLeftOut)
{
    struct Step {
        uint64_t at;      // ms
        bool log;         // line written
        uint64_t leftOut; // count reported with it
    };
    const Step steps[] = {
        {0, true, 0},     {1, true, 0},     {2, true, 0},    {3, true, 0}, {4, true, 0}, // the burst
        {5, false, 0},    {6, false, 0},    {999, false, 0},                             // counted
        {1000, true, 3},                    // a second on: one line, 3 left out
        {1001, false, 0}, {1500, false, 0}, // still flooding: one a second
        {2000, true, 2},                    //
        {5000, true, 0},  {5001, true, 0},  // quiet again: the burst is back
    };
    RefusalLimiter limiter;
    for (const Step& step : steps) {
        const RefusalLimiter::Verdict verdict = limiter.Admit(step.at * kMs);
        EXPECT_EQ(verdict.log, step.log) << step.at << " ms";
        EXPECT_EQ(verdict.leftOut, step.leftOut) << step.at << " ms";
    }
}

// A hostile stream of one kind of refusal (malformed datagrams, and frames the decoder refuses)
// gives a few lines, not one per item; every item is still counted.
TEST(RefusalLog, HostileStreamGivesAFewLinesAndCountsTheRest)
{
    enginetest::LogCapture log;
    auto engine = std::make_unique<enginetest::EngineProbe>();
    engine->SetHost("127.0.0.1", 3, 1);
    const int items = 1000;
    for (int i = 0; i < items; ++i)
        engine->InjectData(tavlex::TVX_FRAME, std::vector<uint8_t>(16, 0), Sender("127.0.0.1", 1511), 20, 200);
    tavlextest::TFrame frame;
    std::vector<uint8_t> bad = tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    tavlex::StoreU32(bad.data() + 4, 0x7FFFFFFF); // a marker set count out of every range
    for (int i = 0; i < items; ++i)
        engine->InjectData(tavlex::TVX_FRAME, bad, Sender("127.0.0.1", 1511));

    const tavlex::EngineCounters& counters = engine->Internal_Counters();
    EXPECT_EQ(counters.malformed.load(), uint64_t(items));
    EXPECT_EQ(counters.undecodableFrames.load(), uint64_t(items));
    // Within about a second: the burst of each kind, perhaps a second's line and its summary.
    EXPECT_LE(log.CountPrefix("[Client] Dropped data channel datagram", Verbosity_Debug), 6u);
    EXPECT_LE(log.CountPrefix("[Client] model count out of range error.", Verbosity_Error), 6u);
    EXPECT_LE(log.CountPrefix("[Client] Error unpacking frame of data", Verbosity_Debug), 6u);
    EXPECT_GE(counters.suppressedLogLines.load(), uint64_t(2 * items - 12));
}
