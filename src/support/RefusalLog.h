// RefusalLog.h - refusal lines that a hostile or broken stream cannot turn into a flood.
//
// Each kind of refused datagram or frame is logged at most kBurst times a second; past that
// its lines are counted, and once a second one line is logged, followed by a line with the
// number left out. An engine (and a discovery) owns one RefusalLog; a decoder called on its behalf
// logs through it too, while the engine has it installed on the calling thread.
#ifndef TAVLEX_REFUSAL_LOG_H
#define TAVLEX_REFUSAL_LOG_H

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "TavlexTypes.h"

namespace tavlex {

// The kinds of refusal, each limited on its own.
enum class Refusal : uint8_t {
    CommandShorterThanHeader,
    CommandPayloadBeyondDatagram,
    DataShorterThanHeader,
    DataPayloadBeyondDatagram,
    CommandForeignSender,
    DataForeignSender,
    ForeignHostInfo,
    ShortHostInfo,
    EchoSize,
    EchoNegativeRoundTrip,
    UnaskedReply,
    VersionUnknown,
    UndecodableFrame,
    DecoderError,
    OtherSource,
    UnknownMessage,
    DiscoveryMalformed,
    Count
};

// The limit of one kind, as a pure function of time (nanoseconds of a monotonic clock).
class RefusalLimiter {
public:
    static constexpr int kBurst = 5;
    static constexpr uint64_t kWindowNs = 1000000000;

    struct Verdict {
        bool log;         // write this line
        uint64_t leftOut; // lines of this kind left out since the last one written
    };
    Verdict Admit(uint64_t nowNs);

private:
    bool mStarted = false;
    uint64_t mWindowStart = 0;
    int mLines = 0;
    uint64_t mLeftOut = 0;
};

class RefusalLog {
public:
    // Logs one refusal line of `kind` (printf-style) unless its kind is over the limit; false
    // when the line was left out (counted for the next line written).
    bool Log(Refusal kind, Verbosity level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    bool LogV(Refusal kind, Verbosity level, const char* format, va_list args) __attribute__((format(printf, 4, 0)));

    // The log installed on this thread, or null.
    static RefusalLog* Current();

    // Installs a log on the calling thread for its lifetime (the engine around a decode).
    class Scope {
    public:
        explicit Scope(RefusalLog& log);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RefusalLog* mPrevious;
    };

private:
    std::mutex mMutex; // guards the limiters; never held while the line is logged
    RefusalLimiter mLimiters[static_cast<int>(Refusal::Count)];
};

// What the summary line calls a kind, in the plural.
const char* RefusalName(Refusal kind);

// For a decoder: logs a refused frame's line through the log installed on this thread (limited),
// or straight to the log function when none is.
void LogDecoderRefusal(const char* message);

} // namespace tavlex

#endif // TAVLEX_REFUSAL_LOG_H
