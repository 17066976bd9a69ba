// RefusalLog.cpp - the per-kind limit and the line with the number left out.
#include "support/RefusalLog.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <time.h>

#include "TavlexHelper.h"

namespace tavlex {

namespace {

// Limits how often each kind of line reaches the log and reports how many were dropped. A line
// passes through LogV, where the limiter of its kind decides under the mutex, and the text is then
// formatted and written with the lock released. A dropped line only raises a count, which is told
// either after the next admitted line of that kind or by Flush, whichever comes first. Two
// thread-local pointers let code without a RefusalLog at hand take part: one names the log
// installed on the thread, the other keeps the last decoder message.
thread_local RefusalLog* tCurrent = nullptr;

uint64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

// Eight lines in the first second give five written and three counted. A ninth at 1.2 s is
// written, carries the 3, and opens a window with its allowance already spent; at 2.5 s it would
// still carry the 3 but get a fresh burst.
RefusalLimiter::Verdict RefusalLimiter::Admit(uint64_t nowNs)
{
    if (!mStarted || nowNs - mWindowStart >= kWindowNs) {
        const uint64_t carried = mLeftOut;
        // Meaningless before the first line, when mWindowStart is still 0; mStarted keeps it out
        // of the flooding test, and carried is 0 then.
        const uint64_t span = nowNs - mWindowStart;
        // After lines were left out in the second just ended the kind is still flooding: one
        // line a second. After a quiet second the burst is back.
        const bool flooding = mStarted && (carried > 0 || mExpired) && span < 2 * kWindowNs;
        mStarted = true;
        mExpired = false;
        mWindowStart = nowNs;
        mLeftOut = 0;
        mLines = flooding ? kBurst : 1;
        return {true, carried, carried > 0 ? span : 0};
    }
    if (mLines < kBurst) {
        ++mLines;
        return {true, 0, 0};
    }
    ++mLeftOut;
    return {false, 0, 0};
}

// Leaves mWindowStart alone, so the next Admit still opens a new window; mExpired tells it that
// lines were dropped although the count is already back to 0.
RefusalLimiter::Verdict RefusalLimiter::Expire(uint64_t nowNs)
{
    if (!mStarted || mLeftOut == 0 || nowNs - mWindowStart < kWindowNs)
        return {false, 0, 0};
    const Verdict told{true, mLeftOut, nowNs - mWindowStart};
    mLeftOut = 0;
    mExpired = true;
    return told;
}

bool RefusalLog::Log(Refusal kind, Verbosity level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool written = LogV(kind, level, format, args);
    va_end(args);
    return written;
}

bool RefusalLog::LogV(Refusal kind, Verbosity level, const char* format, va_list args)
{
    RefusalLimiter::Verdict verdict;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The clock is read under the lock, so times reach the limiter in order; an earlier time
        // than mWindowStart would wrap the unsigned subtraction and end the window at once.
        verdict = mLimiters[static_cast<int>(kind)].Admit(MonotonicNs());
        // Kept for Flush, which has no line of its own to take a level from.
        mLevels[static_cast<int>(kind)] = level;
        if (!verdict.log)
            mHolding.store(true, std::memory_order_relaxed);
    }
    if (!verdict.log)
        return false;
    // Formatted only once admitted, so a dropped line costs no formatting. Longer text is cut to
    // fit.
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    TavlexHelper::LogMessage(level, "%s", text);
    if (verdict.leftOut > 0)
        LogLeftOut(level, kind, verdict.leftOut, verdict.spanNs);
    return true;
}

void RefusalLog::Flush()
{
    // A relaxed load may miss a count just added; the flag stays set, so a later Flush finds it.
    if (!mHolding.load(std::memory_order_relaxed))
        return;
    struct Told {
        Refusal kind;
        Verbosity level;
        RefusalLimiter::Verdict verdict;
    };
    // One slot per kind is enough, since each limiter is asked once per pass.
    Told told[static_cast<int>(Refusal::Count)];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const uint64_t now = MonotonicNs();
        bool holding = false;
        for (int i = 0; i < static_cast<int>(Refusal::Count); ++i) {
            const RefusalLimiter::Verdict verdict = mLimiters[i].Expire(now);
            if (verdict.leftOut > 0)
                told[count++] = {static_cast<Refusal>(i), mLevels[i], verdict};
            // Still true for a count whose second has not ended, so the flag stays up for a later
            // call.
            holding = holding || mLimiters[i].Holding();
        }
        mHolding.store(holding, std::memory_order_relaxed);
    }
    for (int i = 0; i < count; ++i)
        LogLeftOut(told[i].level, told[i].kind, told[i].verdict.leftOut, told[i].verdict.spanNs);
}

void LogLeftOut(Verbosity level, Refusal kind, uint64_t leftOut, uint64_t spanNs)
{
    // Told within about a second of the second it was counted in, it says so; a count told
    // later (a log that nobody flushed) says how long it spans.
    const uint64_t seconds = (spanNs + RefusalLimiter::kWindowNs / 2) / RefusalLimiter::kWindowNs;
    // The span is rounded to the nearest second: 1.4 s reads as the last second, 1.5 s as 2
    // seconds.
    if (seconds <= 1)
        TavlexHelper::LogMessage(level, "[Client] Left out of the log in the last second: %" PRIu64 " more %s",
                                 leftOut, RefusalName(kind));
    else
        TavlexHelper::LogMessage(level,
                                 "[Client] Left out of the log in the last %" PRIu64 " seconds: %" PRIu64 " more %s",
                                 seconds, leftOut, RefusalName(kind));
}

const char* RefusalName(Refusal kind)
{
    switch (kind) {
    case Refusal::CommandShorterThanHeader:
        return "command-channel datagrams shorter than the header";
    case Refusal::CommandPayloadBeyondDatagram:
        return "command-channel datagrams announcing more payload than arrived";
    case Refusal::DataShorterThanHeader:
        return "data-channel datagrams shorter than the header";
    case Refusal::DataPayloadBeyondDatagram:
        return "data-channel datagrams announcing more payload than arrived";
    case Refusal::CommandForeignSender:
        return "command-channel messages from another address";
    case Refusal::DataForeignSender:
        return "data-channel datagrams from another address";
    case Refusal::ForeignHostInfo:
        return "host information from another address";
    case Refusal::ShortHostInfo:
        return "host information too short";
    case Refusal::EchoSize:
        return "echo responses of a wrong size";
    case Refusal::EchoNegativeRoundTrip:
        return "echo responses with a negative round trip";
    case Refusal::UnaskedReply:
        return "replies nobody waits for";
    case Refusal::VersionUnknown:
        return "frames or descriptions before the server's version was known";
    case Refusal::UndecodableFrame:
        return "frames that could not be decoded";
    case Refusal::DecoderError:
        return "decoder refusals";
    case Refusal::OtherSource:
        return "frames from a second source";
    case Refusal::UnknownMessage:
        return "messages of an unknown kind";
    case Refusal::DiscoveryMalformed:
        return "malformed answers to discovery";
    case Refusal::ServerChanged:
        return "lines about changes of the server";
    case Refusal::ServerMessage:
        return "message strings of the server";
    case Refusal::ServerPing:
        return "pings of the server";
    case Refusal::Count:
        break;
    }
    return "refusals";
}

RefusalLog* RefusalLog::Current() { return tCurrent; }

// Scopes may nest: each puts back the log it found. The log is held by address and must outlive
// the scope.
RefusalLog::Scope::Scope(RefusalLog& log) : mPrevious(tCurrent) { tCurrent = &log; }

RefusalLog::Scope::~Scope() { tCurrent = mPrevious; }

namespace {

thread_local const char* tLastDecoderRefusal = nullptr;

} // namespace

const char* TakeLastDecoderRefusal()
{
    // Cleared on reading, so an old message is not mistaken for that of a later frame.
    const char* message = tLastDecoderRefusal;
    tLastDecoderRefusal = nullptr;
    return message;
}

void LogDecoderRefusal(const char* message)
{
    // Recorded before the limiter is asked, so the message can be taken even when its line is
    // dropped. Only the pointer is kept, not the text.
    tLastDecoderRefusal = message;
    if (RefusalLog* log = RefusalLog::Current())
        log->Log(Refusal::DecoderError, Verbosity_Error, "%s", message);
    else
        TavlexHelper::LogMessage(Verbosity_Error, "%s", message);
}

} // namespace tavlex
