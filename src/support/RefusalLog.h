// RefusalLog.h - refusal lines, and lines about what the server sends, that a hostile or
// broken stream cannot turn into a flood.
//
// Each kind of line is logged at most kBurst times a second; past that its lines are counted,
// and once a second one line is logged. The number left out is told in a line of its own when
// the second it was counted in has ended: with the next line of its kind, or by Flush, which
// the threads that receive call each time they wake, so that a count is never held back until
// a line of its kind comes again, perhaps an hour later, or never. An engine (and a discovery)
// owns one RefusalLog; a decoder called on its behalf logs through it too, while the engine
// has it installed on the calling thread.
#ifndef TAVLEX_REFUSAL_LOG_H
#define TAVLEX_REFUSAL_LOG_H

#include <atomic>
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
    ServerChanged, // not refusals: lines about what the server itself sends, limited alike
    ServerMessage,
    ServerPing,
    Count
};

// The limit of one kind, as a pure function of time (nanoseconds of a monotonic clock).
class RefusalLimiter {
public:
    static constexpr int kBurst = 5;
    static constexpr uint64_t kWindowNs = 1000000000;

    struct Verdict {
        bool log;         // write this line (Expire: tell the count)
        uint64_t leftOut; // lines of this kind left out in the second that has ended
        uint64_t spanNs;  // from the start of that second to now (0 when leftOut is 0)
    };
    Verdict Admit(uint64_t nowNs);
    // The count of lines left out in a second that has ended by nowNs, told once; leftOut 0
    // when there is none to tell.
    Verdict Expire(uint64_t nowNs);
    bool Holding() const { return mLeftOut > 0; }

private:
    bool mStarted = false;
    bool mExpired = false; // the last second's count was told by Expire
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

    // Tells the counts of lines left out in a second that has ended; any thread, cheap while
    // nothing is left out (one relaxed load). No lock is held while the lines are logged.
    void Flush();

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
    std::mutex mMutex; // guards the limiters and levels; never held while a line is logged
    RefusalLimiter mLimiters[static_cast<int>(Refusal::Count)];
    Verbosity mLevels[static_cast<int>(Refusal::Count)] = {};
    std::atomic<bool> mHolding{false}; // some limiter holds a count not yet told
};

// What the summary line calls a kind, in the plural.
const char* RefusalName(Refusal kind);

// The line that tells `leftOut` lines of `kind` left out over `spanNs`, at `level`.
void LogLeftOut(Verbosity level, Refusal kind, uint64_t leftOut, uint64_t spanNs);

// For a decoder: logs a refused frame's line through the log installed on this thread (limited),
// or straight to the log function when none is.
void LogDecoderRefusal(const char* message);
// The message of the last refusal a decoder logged on this thread (a text of the decoder's,
// which lives for the program), or null; cleared by taking it.
const char* TakeLastDecoderRefusal();

} // namespace tavlex

#endif // TAVLEX_REFUSAL_LOG_H
