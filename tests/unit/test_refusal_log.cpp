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

// A count is told once its second has ended: by Expire (the receiving threads call it as they
// wake), or with the next line, which then says how long the count spans.
TEST(RefusalLimiter, ACountIsToldWhenItsSecondEndsAndSaysItsSpan)
{
    struct Step {
        uint64_t at;      // ms
        bool expire;      // Expire, else Admit
        bool log;         // line written (Expire: count told)
        uint64_t leftOut; // count told
        uint64_t spanMs;
    };
    const Step steps[] = {
        {0, false, true, 0, 0},    {1, false, true, 0, 0},     {2, false, true, 0, 0},
        {3, false, true, 0, 0},    {4, false, true, 0, 0},     // the burst
        {5, false, false, 0, 0},   {6, false, false, 0, 0},    // counted
        {999, true, false, 0, 0},  // the second has not ended
        {1100, true, true, 2, 1100}, // it has: told once
        {1200, true, false, 0, 0},
        {1300, false, true, 0, 0}, {1301, false, false, 0, 0}, // still flooding: one line a second
        {3600000, false, true, 1, 3598700}, // never flushed: the next line tells it, over its span
        {3600001, false, true, 0, 0},       // quiet again: the burst is back
    };
    RefusalLimiter limiter;
    for (const Step& step : steps) {
        const RefusalLimiter::Verdict verdict = step.expire ? limiter.Expire(step.at * kMs) : limiter.Admit(step.at * kMs);
        EXPECT_EQ(verdict.log, step.log) << step.at << " ms";
        EXPECT_EQ(verdict.leftOut, step.leftOut) << step.at << " ms";
        EXPECT_EQ(verdict.spanNs, step.spanMs * kMs) << step.at << " ms";
    }

    enginetest::LogCapture log;
    tavlex::LogLeftOut(Verbosity_Debug, tavlex::Refusal::OtherSource, 7, 1100 * kMs);
    tavlex::LogLeftOut(Verbosity_Info, tavlex::Refusal::ServerChanged, 9, 3598700 * kMs);
    EXPECT_TRUE(log.Has("[Client] Left out of the log in the last second: 7 more frames from a second source",
                        Verbosity_Debug));
    EXPECT_TRUE(log.Has("[Client] Left out of the log in the last 3599 seconds: 9 more lines about changes of the "
                        "server",
                        Verbosity_Info));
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

// Lines about what the server itself sends are limited like refusals: a server that keeps
// changing its host information, or sends message strings without end, gives a few lines a
// second, and a message string shows its first 256 characters, not 64 KB.
TEST(RefusalLog, LinesAboutWhatTheServerSendsAreLimited)
{
    enginetest::LogCapture log;
    auto engine = std::make_unique<enginetest::EngineProbe>();
    engine->SetHost("127.0.0.1", 3, 1);
    engine->StartHealth("test");
    sServerDescription before = engine->Description(), after = before;
    for (int i = 0; i < 200; ++i) {
        after.clockFrequency = before.clockFrequency + 1;
        engine->NoteHostInformation(before, after);
        before = after;
    }
    EXPECT_GE(log.CountPrefix("[Client] Server changed: clock", Verbosity_Info), 1u);
    EXPECT_LE(log.CountPrefix("[Client] Server changed: clock", Verbosity_Info), 6u);

    const std::string longText(60000, 'm');
    std::vector<uint8_t> message(longText.begin(), longText.end());
    message.push_back(0);
    for (int i = 0; i < 200; ++i) {
        engine->InjectCommand(tavlex::TVX_MESSAGESTRING, message, Sender("127.0.0.1", 1510));
        engine->InjectData(tavlex::TVX_MESSAGESTRING, message, Sender("127.0.0.1", 1511));
    }
    const std::vector<enginetest::LogLine> lines = log.Lines();
    size_t received = 0, data = 0;
    for (const enginetest::LogLine& line : lines) {
        const bool command = line.text.rfind("[Client] Received message: ", 0) == 0;
        const bool stream = line.text.rfind("[Client] MESSAGESTRING: ", 0) == 0;
        received += command ? 1 : 0;
        data += stream ? 1 : 0;
        if (command || stream) {
            EXPECT_EQ(line.text.find(std::string(257, 'm')), std::string::npos);
            EXPECT_NE(line.text.find(std::string(256, 'm') + "... (cut from 60001 bytes)"), std::string::npos);
        }
    }
    EXPECT_GE(received, 1u);
    EXPECT_LE(received, 6u);
    EXPECT_GE(data, 1u);
    EXPECT_LE(data, 6u);
    EXPECT_GE(engine->Internal_Counters().suppressedLogLines.load(), 3u * 200 - 18);
    engine->Exit();
}
