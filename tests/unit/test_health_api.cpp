// The connection-health functions of the exported client family and the facade, on paths that
// open no socket: argument checks in order with their messages, outputs cleared before the work,
// a client that never connected, and the last-error text cut to a small buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TavlexCAPI.h"
#include "TavlexClient.h"
#include "../support/LogCapture.h"

namespace {

using enginetest::LogCapture;

// Owns one client for the length of a test and destroys it on every way out, a failed ASSERT
// included. The constructor uses EXPECT because a fatal gtest assertion returns from its function
// and cannot be used in a constructor.
struct ClientHandle {
    TavlexClientHandle_t handle = nullptr;
    ClientHandle() { EXPECT_EQ(Tavlex_Client_Create(&handle), ResultCode_OK); }
    ~ClientHandle() { Tavlex_Client_Destroy(handle); }
};

// Stands in where a non-null callback is needed; the tests look only at whether it is accepted.
void NoteState(ConnectionState, const char*, void*) {}

// Several cases break more than one argument at once, and the expected message names the check
// that must come first: the handle, then the pointer, then the size. Reordering the checks in a
// function changes its message and fails here.
TEST(HealthApi, ArgumentErrorsAreRefusedWithTheFirstFailedCheckOnly)
{
    ClientHandle client;
    sTavlexClientStatistics statistics;
    char buffer[16];
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture. Whatever they need, the
        // client and the buffer among them, has to come in through the parameters.
        ResultCode (*call)(TavlexClientHandle_t, sTavlexClientStatistics*, char*);
        bool withClient;
        const char* message;
    };
    const Case cases[] = {
        {"state callback, null handle",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             return Tavlex_Client_SetConnectionStateCallback(c, NoteState, nullptr);
         },
         false, "Tavlex_Client_SetConnectionStateCallback: Invalid client handle."},
        {"silence, null handle and bad time",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) { return Tavlex_Client_SetSilenceTime(c, 0); },
         false, "Tavlex_Client_SetSilenceTime: Invalid client handle."},
        {"silence below 10 ms",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) { return Tavlex_Client_SetSilenceTime(c, 9); },
         true, "Tavlex_Client_SetSilenceTime: Silence time must be from 10 to 3600000 milliseconds."},
        {"silence above an hour",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             return Tavlex_Client_SetSilenceTime(c, 3600001);
         },
         true, "Tavlex_Client_SetSilenceTime: Silence time must be from 10 to 3600000 milliseconds."},
        {"statistics, both null",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) { return Tavlex_Client_GetStatistics(c, nullptr); },
         false, "Tavlex_Client_GetStatistics: Invalid client handle."},
        {"statistics, record null",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) { return Tavlex_Client_GetStatistics(c, nullptr); },
         true, "Tavlex_Client_GetStatistics: Pointer receiving statistics cannot be null."},
        {"one statistic, all bad",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             // Handle, key and value pointer are all bad; only the handle may be reported.
             return Tavlex_Client_GetStatistic(c, static_cast<TavlexStatistic>(-1), nullptr);
         },
         false, "Tavlex_Client_GetStatistic: Invalid client handle."},
        {"one statistic, value null",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             // The key is a known one, which leaves the null pointer as the only fault.
             return Tavlex_Client_GetStatistic(c, TavlexStatistic_LargestGap, nullptr);
         },
         true, "Tavlex_Client_GetStatistic: Pointer receiving the value cannot be null."},
        {"one statistic, unknown key",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             // Starts at 7 to show that the output is set to 0 even when the call is refused, so a
             // caller who ignores the result does not read an old number.
             double value = 7;
             const ResultCode result = Tavlex_Client_GetStatistic(c, static_cast<TavlexStatistic>(1000), &value);
             EXPECT_EQ(value, 0.0);
             return result;
         },
         true, "Tavlex_Client_GetStatistic: Unknown statistic key 1000."},
        {"error text, all bad",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             return Tavlex_Client_GetLastErrorText(c, nullptr, 0);
         },
         false, "Tavlex_Client_GetLastErrorText: Invalid client handle."},
        {"error text, buffer null",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char*) {
             // The size of 0 is refused as well, as the next case shows, but the null buffer has
             // to be reported before it.
             return Tavlex_Client_GetLastErrorText(c, nullptr, 0);
         },
         true, "Tavlex_Client_GetLastErrorText: Buffer receiving the text cannot be null."},
        {"error text, size 0",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char* b) { return Tavlex_Client_GetLastErrorText(c, b, 0); },
         true, "Tavlex_Client_GetLastErrorText: Buffer size must be at least 1."},
        {"error text, negative size",
         [](TavlexClientHandle_t c, sTavlexClientStatistics*, char* b) {
             return Tavlex_Client_GetLastErrorText(c, b, -4);
         },
         true, "Tavlex_Client_GetLastErrorText: Buffer size must be at least 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.call(c.withClient ? client.handle : nullptr, &statistics, buffer), ResultCode_InvalidArgument);
        const std::vector<enginetest::LogLine> lines = log.Lines();
        // Exactly one line: checking must end at the first failure. This is an ASSERT because the
        // lines below index the first entry.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Verbosity_Error);
        EXPECT_EQ(lines[0].text, c.message);
    }
}

// Every call here must succeed although no connection was ever made: a client without one reports
// empty results and accepts its settings instead of returning an error.
TEST(HealthApi, ANeverConnectedClientHasZeroStatisticsNoStateAndNoReason)
{
    ClientHandle client;
    sTavlexClientStatistics statistics;
    // A field the function forgot to write would keep this pattern and fail the checks below.
    std::memset(&statistics, 0xA5, sizeof statistics); // whatever was there goes
    ASSERT_EQ(Tavlex_Client_GetStatistics(client.handle, &statistics), ResultCode_OK);
    // Not 0 like the counters: before any connection the state reads -1.
    EXPECT_EQ(statistics.state, -1);
    EXPECT_EQ(statistics.framesDelivered, 0u);
    EXPECT_EQ(statistics.refusedMalformed, 0u);
    EXPECT_EQ(statistics.frameAgeSamples, 0);
    EXPECT_EQ(statistics.framesPerSecond, 0.0);

    // Every key this library knows answers 0 before any connection, whatever *value held.
    for (const TavlexStatistic key :
         {TavlexStatistic_LargestGap, TavlexStatistic_LateFrames, TavlexStatistic_ServerRestarts,
          TavlexStatistic_RefusedTotal, TavlexStatistic_SuppressedLogLines}) {
        // Set again for each key, so an answer left over from the previous key cannot pass for a
        // new one.
        double value = -1;
        EXPECT_EQ(Tavlex_Client_GetStatistic(client.handle, key, &value), ResultCode_OK) << key;
        EXPECT_EQ(value, 0.0) << key;
    }

    char text[8] = "stale";
    EXPECT_EQ(Tavlex_Client_GetLastErrorText(client.handle, text, sizeof text), ResultCode_OK);
    EXPECT_STREQ(text, "");

    EXPECT_EQ(Tavlex_Client_SetConnectionStateCallback(client.handle, NoteState, &statistics), ResultCode_OK);
    // A null callback is accepted and not treated as a bad argument, unlike a null handle.
    EXPECT_EQ(Tavlex_Client_SetConnectionStateCallback(client.handle, nullptr, nullptr), ResultCode_OK);
    // Both ends of the range are allowed. With the refused 9 and 3600001 above, these two calls
    // fix the limits to the millisecond.
    EXPECT_EQ(Tavlex_Client_SetSilenceTime(client.handle, 10), ResultCode_OK);
    EXPECT_EQ(Tavlex_Client_SetSilenceTime(client.handle, 3600000), ResultCode_OK);
}

// The facade applies the same limits as the C functions and returns the same codes, but where each
// of those refusals logs an error, it stays silent and leaves the reporting to its caller.
TEST(HealthApi, FacadeRefusesWhatTheCFunctionsRefuseWithoutALine)
{
    TavlexClient client;
    // Created after the client, so only lines written by the calls below count. The check at the
    // end covers all of them together.
    LogCapture log;
    EXPECT_EQ(client.SetSilenceTime(9), ResultCode_InvalidArgument);
    EXPECT_EQ(client.SetSilenceTime(3600001), ResultCode_InvalidArgument);
    EXPECT_EQ(client.SetSilenceTime(250), ResultCode_OK);
    EXPECT_EQ(client.GetStatistics(nullptr), ResultCode_InvalidArgument);
    EXPECT_EQ(client.GetStatistic(TavlexStatistic_LateFrames, nullptr), ResultCode_InvalidArgument);
    // Any nonzero start will do: an unknown key must clear the value to 0 here too, as in the C
    // function.
    double value = 3;
    EXPECT_EQ(client.GetStatistic(static_cast<TavlexStatistic>(99), &value), ResultCode_InvalidArgument);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(client.GetStatistic(TavlexStatistic_LargestGap, &value), ResultCode_OK);
    EXPECT_EQ(client.SetConnectionStateCallback(NoteState), ResultCode_OK);
    EXPECT_EQ(client.GetLastErrorText(), "");
    EXPECT_TRUE(log.Lines().empty());
}

} // namespace
