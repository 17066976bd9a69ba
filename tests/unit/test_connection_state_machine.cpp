// The connection state machine with fixed times: the states told, in order, for a connect, a
// pause and resume, restarts seen by a silence, by numbers stepping back and by frames that no
// longer decode, a server that does not answer, and a disconnect; when frames are held back and
// when the host information is asked for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/ConnectionStateMachine.h"
#include "engine/FrameStatistics.h"

namespace {

using tavlex::ConnectionStateMachine;

constexpr uint64_t kMs = 1000000u;
constexpr uint64_t kStart = 1000 * kMs;

// Drives a machine as the engine does: frames 10 ms apart through the frame statistics (which
// tell a numbering that stepped back), ticks every 10 ms, and counts every ask.
struct Drive {
    ConnectionStateMachine machine;
    tavlex::FrameStatistics statistics;
    uint64_t now = kStart;
    uint64_t lastFrame = 0;
    int32_t number = 0;
    int asks = 0;
    int held = 0;

    bool answerAsks = false; // the server answers each ask at once, with nothing changed

    void Tick()
    {
        if (machine.Tick(now, lastFrame)) {
            ++asks;
            if (answerAsks)
                machine.HostInformationAnswered(now, "");
        }
    }
    void Frames(int count, int32_t firstNumber = -1)
    {
        if (firstNumber >= 0)
            number = firstNumber;
        for (int i = 0; i < count; ++i) {
            now += 10 * kMs;
            Tick();
            const bool take = machine.FrameArrived(now);
            Tick(); // the health thread is woken when a frame starts an ask
            if (!take) {
                ++held;
                Next();
                continue;
            }
            if (statistics.OnFrame(number, 0, now))
                machine.FrameNumberSteppedBack(now, statistics.RestartFrom(), statistics.RestartTo());
            machine.FrameDelivered(now, number);
            lastFrame = now;
            Next();
        }
    }
    // The numbers wrap from INT_MAX to INT_MIN, as a server's do.
    void Next() { number = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }
    void Undecodable(int count)
    {
        for (int i = 0; i < count; ++i) {
            now += 10 * kMs;
            Tick();
            if (machine.FrameArrived(now))
                machine.FrameUndecodable(now, "protocol 3.1: [Client] Packet data bytes exceeded.");
            else
                ++held;
            Tick();
        }
    }
    void Wait(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            now += 10 * kMs;
            Tick();
        }
    }
};

std::vector<ConnectionState> States(const std::vector<tavlex::StateChange>& changes)
{
    std::vector<ConnectionState> states;
    for (const auto& change : changes)
        states.push_back(change.state);
    return states;
}

TEST(ConnectionStateMachine, TellsEachStateInOrderForEveryKindOfEvent)
{
    using S = ConnectionState;
    struct Case {
        const char* name;
        std::function<void(Drive&)> script;
        std::vector<ConnectionState> expected;
        int asks; // requests for the host information
        bool someHeld;
    };
    const Case cases[] = {
        {"connect and stream", [](Drive& d) { d.Frames(50); }, {S::ConnectionState_Connected, S::ConnectionState_Streaming}, 0, false},
        {"no frame at all", [](Drive& d) { d.Wait(1500); }, {S::ConnectionState_Connected, S::ConnectionState_Silent}, 0, false},
        {"pause and resume",
         [](Drive& d) {
             d.Frames(20);
             d.Wait(1500);
             d.Frames(1); // held: the host information is asked
             d.machine.HostInformationAnswered(d.now, "");
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Silent, S::ConnectionState_Resumed},
         1, true},
        // The other address is taken once the server's has been silent for a second, the
        // silence time too: the health thread may tick between the switch and its frame's
        // delivery, with the last frame still the server's of a second ago.
        {"frames from another address once the server's fell silent",
         [](Drive& d) {
             d.Frames(20);
             d.Wait(990);
             d.now += 15 * kMs;
             d.machine.SourceChanged(d.now, "frames from 127.0.0.2 in place of 127.0.0.1");
             d.Tick();
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_ServerChanged,
          S::ConnectionState_Resumed},
         0, false},
        {"restart on another version after a silence",
         [](Drive& d) {
             d.Frames(20);
             d.Wait(1500);
             d.Frames(1, 0);
             d.machine.HostInformationAnswered(d.now, "protocol 3.1 -> 2.5");
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Silent,
          S::ConnectionState_ServerChanged, S::ConnectionState_Resumed},
         1, true},
        {"restart on the same version without a silence",
         [](Drive& d) {
             d.Frames(100, 700);
             d.Frames(1, 1); // 799 -> 1
             d.Frames(3);    // the numbering goes on from 1: a restart, and the ask goes out
             d.machine.HostInformationAnswered(d.now, "");
             d.Frames(3);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Resumed}, 1, false},
        {"a frame late by 36 is a late frame, no restart",
         [](Drive& d) {
             d.Frames(50, 700);
             d.Frames(1, 714);
             d.Frames(20, 750);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming}, 0, false},
        {"numbers that wrap from INT_MAX to INT_MIN are no restart",
         [](Drive& d) { d.Frames(40, 2147483647 - 20); },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming}, 0, false},
        {"frames reordered a little are no restart",
         [](Drive& d) {
             d.Frames(30, 100);
             d.Frames(1, 120); // back by 10
             d.Frames(10, 131);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming}, 0, false},
        {"restart on another version seen by frames that fail to decode",
         [](Drive& d) {
             d.Frames(20);
             d.Undecodable(3);
             d.machine.HostInformationAnswered(d.now, "protocol 3.1 -> 2.5");
             d.Frames(5, 0);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_ServerChanged,
          S::ConnectionState_Resumed},
         1, false},
        {"broken frames from the same server are asked about once in a while only",
         [](Drive& d) {
             d.Frames(20);
             d.Undecodable(3);
             d.machine.HostInformationAnswered(d.now, "");
             d.Undecodable(50); // within the quiet time: no new ask
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming}, 1, false},
        {"a stream that never decodes is one Silent, asked about once per quiet time",
         [](Drive& d) {
             d.answerAsks = true;
             d.Frames(20);
             d.Undecodable(600); // 6 s
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Silent,
          S::ConnectionState_Resumed},
         3, true},
        {"a stream that never decodes from the start",
         [](Drive& d) {
             d.answerAsks = true;
             d.Undecodable(600);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Silent}, 3, true},
        {"unasked change while streaming: frames after it are told",
         [](Drive& d) {
             d.Frames(20);
             d.machine.HostInformationAnswered(d.now, "clock 1000000 -> 2000000 Hz");
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_ServerChanged,
          S::ConnectionState_Resumed},
         0, false},
        {"a change answered after frames resumed is followed by one more Resumed",
         [](Drive& d) {
             d.Frames(20);
             d.Wait(1500);
             d.Frames(60); // held, then read as before: Resumed
             d.machine.HostInformationAnswered(d.now, "protocol 3.1 -> 3.0");
             d.Frames(5);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Silent,
          S::ConnectionState_Resumed, S::ConnectionState_ServerChanged, S::ConnectionState_Resumed},
         5, true},
        {"a server that does not answer is asked five times, then read as before",
         [](Drive& d) {
             d.Frames(20);
             d.Wait(1500);
             d.Frames(60);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Silent, S::ConnectionState_Resumed},
         5, true},
        {"disconnect",
         [](Drive& d) {
             d.Frames(5);
             d.machine.Disconnected("Disconnect was called");
             d.Frames(5);
             d.Wait(2000);
         },
         {S::ConnectionState_Connected, S::ConnectionState_Streaming, S::ConnectionState_Disconnected}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d;
        d.machine.Connected(d.now, "connected");
        c.script(d);
        EXPECT_EQ(States(d.machine.TakeChanges()), c.expected);
        EXPECT_EQ(d.asks, c.asks);
        EXPECT_EQ(d.held > 0, c.someHeld);
    }
}

TEST(ConnectionStateMachine, ReasonsSayWhatHappened)
{
    Drive d;
    d.machine.Connected(d.now, "connected to 127.0.0.1:1510");
    d.Frames(1, 42);
    d.Wait(1200);
    d.Frames(1);
    d.machine.HostInformationAnswered(d.now, "protocol 3.1 -> 2.5");
    d.Frames(1);
    const auto changes = d.machine.TakeChanges();
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes[0].reason, "connected to 127.0.0.1:1510");
    EXPECT_EQ(changes[1].reason.rfind("first frame 42 after ", 0), 0u) << changes[1].reason;
    EXPECT_EQ(changes[2].reason, "no frame for 1.0 s");
    EXPECT_EQ(changes[3].reason, "protocol 3.1 -> 2.5");
    EXPECT_EQ(changes[4].reason.rfind("frames again after 1.2 s of silence", 0), 0u) << changes[4].reason;
}

// Frames that arrive and do not decode are told once, with why.
TEST(ConnectionStateMachine, AStreamThatDoesNotDecodeIsToldOnceWithWhy)
{
    Drive d;
    d.machine.Connected(d.now, "connected");
    d.Frames(5, 10);
    d.Undecodable(300);
    const auto changes = d.machine.TakeChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].state, ConnectionState_Silent);
    EXPECT_EQ(changes[2].reason,
              "frames arrive but do not decode (protocol 3.1: [Client] Packet data bytes exceeded.): no frame for 1.0 s");
    EXPECT_EQ(d.machine.State(), ConnectionState_Silent);
}

TEST(ConnectionStateMachine, SilenceTimeIsKeptAcrossConnectsAndHeldFramesGoOnAfterTheHoldTime)
{
    Drive d;
    d.machine.SetSilenceNs(200 * kMs);
    d.machine.Connected(d.now, "first");
    d.machine.Disconnected("bye");
    d.machine.Connected(d.now, "second");
    EXPECT_EQ(d.machine.SilenceNs(), 200 * kMs);
    d.Frames(3);
    d.Wait(250);
    EXPECT_EQ(d.machine.State(), ConnectionState_Silent);
    // No answer: frames are held for at most the hold time, then read as before.
    d.Frames(1);
    EXPECT_TRUE(d.machine.Holding());
    d.Wait(ConnectionStateMachine::kHoldNs / kMs);
    EXPECT_FALSE(d.machine.Holding());
    d.Frames(1);
    EXPECT_EQ(d.machine.State(), ConnectionState_Resumed);
    // Until the numbering went on for a few frames, a step back it makes is no new restart.
    d.Frames(tavlex::FrameStatistics::kRestartConfirmFrames);
    EXPECT_FALSE(d.machine.NeedsAttention());
}

} // namespace
