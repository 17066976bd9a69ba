/* The connection-health functions from C: the statistics record has the layout the header pins
 * (the header's own assertions compile here as C11 too), and the functions link and answer a
 * client that never connected. Exits nonzero on the first mismatch. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "TavlexCAPI.h"

/* Takes one client through creation, set-up, statistics reads and destruction without ever asking
   it to connect. The valid calls come first and must leave gErrors at 0; four refused calls follow
   and must bring it to 4. OnLog does the counting, so it is registered before the client exists.
   The counter is never reset, so a call added to either group can change the totals checked after
   it. */
static int gErrors;

static void OnLog(Verbosity level, const char* message)
{
    (void)message;
    if (level == Verbosity_Error)
        ++gErrors;
}

/* Ignores everything it is given: the test is that a C function can be registered, and no check
   depends on it being called. */
static void OnState(ConnectionState state, const char* reason, void* context)
{
    (void)state;
    (void)reason;
    (void)context;
}

/* Returns 1 from the enclosing function, which in main becomes the exit status, so a failed check
   also skips the Destroy at the end. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                  \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

int main(void)
{
    TavlexClientHandle_t client = NULL;
    sTavlexClientStatistics statistics;
    char text[TAVLEX_MAX_ERROR_TEXT];
    double value = 0;

    CHECK(sizeof(sTavlexClientStatistics) == 176);
    CHECK(offsetof(sTavlexClientStatistics, hostInfoRequests) == 104);
    CHECK(offsetof(sTavlexClientStatistics, lastFrameNumber) == 160);
    CHECK(offsetof(sTavlexClientStatistics, frameAgeSamples) == 172);
    CHECK(sizeof(ConnectionState) == 4 && ConnectionState_Disconnected == 5);
    CHECK(sizeof(TavlexStatistic) == 4 && TavlexStatistic_SuppressedLogLines == 4);

    Tavlex_SetLogCallback(OnLog);
    CHECK(Tavlex_Client_Create(&client) == ResultCode_OK);
    CHECK(Tavlex_Client_SetConnectionStateCallback(client, OnState, &statistics) == ResultCode_OK);
    CHECK(Tavlex_Client_SetSilenceTime(client, 500) == ResultCode_OK);
    /* With every byte at 0xFF, framesDelivered can read 0 only if the call wrote it. */
    memset(&statistics, 0xFF, sizeof statistics);
    CHECK(Tavlex_Client_GetStatistics(client, &statistics) == ResultCode_OK);
    CHECK(statistics.state == -1 && statistics.framesDelivered == 0);
    /* The -1 here and the "old" text below serve the same end: the expected 0 and empty string
       cannot be left over from before the call. */
    value = -1;
    CHECK(Tavlex_Client_GetStatistic(client, TavlexStatistic_LargestGap, &value) == ResultCode_OK && value == 0);
    value = -1;
    CHECK(Tavlex_Client_GetStatistic(client, TavlexStatistic_SuppressedLogLines, &value) == ResultCode_OK &&
          value == 0);
    strcpy(text, "old");
    CHECK(Tavlex_Client_GetLastErrorText(client, text, (int)sizeof text) == ResultCode_OK);
    CHECK(text[0] == '\0');
    CHECK(gErrors == 0);

    CHECK(Tavlex_Client_GetStatistics(NULL, &statistics) == ResultCode_InvalidArgument);
    CHECK(Tavlex_Client_GetLastErrorText(client, text, 0) == ResultCode_InvalidArgument);
    /* 5 is refused although 500 was accepted above, so the argument has a lower limit between
       them. */
    CHECK(Tavlex_Client_SetSilenceTime(client, 5) == ResultCode_InvalidArgument);
    CHECK(Tavlex_Client_GetStatistic(client, (TavlexStatistic)1000, &value) == ResultCode_InvalidArgument);
    /* One error line for each of the four refused calls above. */
    CHECK(gErrors == 4);

    CHECK(Tavlex_Client_Destroy(client) == ResultCode_OK);
    Tavlex_SetLogCallback(NULL);
    puts("C connection health: ok");
    return 0;
}
