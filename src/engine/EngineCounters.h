// EngineCounters.h - what an engine counts as it runs: what it took in and what it refused, by
// reason. Each engine owns one set; its threads add, anyone may read at any time.
#ifndef TAVLEX_ENGINE_COUNTERS_H
#define TAVLEX_ENGINE_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace tavlex {

// A count that several threads add to and others read: relaxed, since no other memory is
// published through it, so counting costs one uncontended atomic add.
class Counter {
public:
    void Add(uint64_t n = 1) { mValue.fetch_add(n, std::memory_order_relaxed); }
    uint64_t load() const { return mValue.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> mValue{0};
};

struct EngineCounters {
    // ---- Refused datagrams, by reason ----
    Counter malformed;   // shorter than the header, payload beyond the datagram, or a host
                         // information shorter than its short form
    Counter wrongSender; // not from the connected server (either channel, host information too)
    Counter badEchoSize; // echo response of a size other than 16

    // ---- Replies and frames set aside ----
    Counter unaskedReplies;     // a reply kind that no waiting exchange asked for
    Counter otherSourceFrames;  // streamed frames dropped because the server's own address streams too
    Counter versionUnknown;     // frames or description sets that came before the server's version
    Counter undecodableFrames;  // streamed or requested frames the decoder refused
    Counter suppressedLogLines; // refusal lines left out so that a hostile stream cannot flood the log

    // ---- Taken in ----
    Counter framesDelivered;  // streamed frames decoded and handed to the frame callback (or to none)
    Counter commandDatagrams; // datagrams received on the command socket
    Counter dataDatagrams;    // datagrams received on the data socket
    Counter receiveWakeups;   // readiness waits that found a socket readable; each drains it
    Counter receiveCalls;     // receive system calls, each taking a batch of what is queued
};

} // namespace tavlex

#endif // TAVLEX_ENGINE_COUNTERS_H
