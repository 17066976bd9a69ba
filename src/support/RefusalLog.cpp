// RefusalLog.cpp - the per-kind limit and the line with the number left out.
#include "support/RefusalLog.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <time.h>

#include "TavlexHelper.h"

namespace tavlex {

namespace {

thread_local RefusalLog* tCurrent = nullptr;

uint64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

RefusalLimiter::Verdict RefusalLimiter::Admit(uint64_t nowNs)
{
    if (!mStarted || nowNs - mWindowStart >= kWindowNs) {
        mStarted = true;
        mWindowStart = nowNs;
        const uint64_t carried = mLeftOut;
        mLeftOut = 0;
        // After lines were left out the kind is still flooding: one line a second, with the count.
        mLines = carried > 0 ? kBurst : 1;
        return {true, carried};
    }
    if (mLines < kBurst) {
        ++mLines;
        return {true, 0};
    }
    ++mLeftOut;
    return {false, 0};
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
        verdict = mLimiters[static_cast<int>(kind)].Admit(MonotonicNs());
    }
    if (!verdict.log)
        return false;
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    TavlexHelper::LogMessage(level, "%s", text);
    if (verdict.leftOut > 0)
        TavlexHelper::LogMessage(level, "[Client] Left out of the log in the last second: %" PRIu64 " more %s",
                                 verdict.leftOut, RefusalName(kind));
    return true;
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
    case Refusal::Count:
        break;
    }
    return "refusals";
}

RefusalLog* RefusalLog::Current() { return tCurrent; }

RefusalLog::Scope::Scope(RefusalLog& log) : mPrevious(tCurrent) { tCurrent = &log; }

RefusalLog::Scope::~Scope() { tCurrent = mPrevious; }

void LogDecoderRefusal(const char* message)
{
    if (RefusalLog* log = RefusalLog::Current())
        log->Log(Refusal::DecoderError, Verbosity_Error, "%s", message);
    else
        TavlexHelper::LogMessage(Verbosity_Error, "%s", message);
}

} // namespace tavlex
