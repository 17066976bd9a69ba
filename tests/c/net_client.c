/* A client application written in C against the exported functions only: connects to a
 * multicast and then to a unicast server, receives frames through the frame function, asks
 * for the descriptions, and disconnects. Arguments: server address, multicast server's command
 * port, unicast server's command port. Exits nonzero on the first mismatch. */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "TavlexCAPI.h"
#include "TavlexTypes.h"

static atomic_int gFrames;
static atomic_int gWrongContext;
static atomic_int gLastFrameNumber;

static void OnLog(Verbosity level, const char* message)
{
    if (level >= Verbosity_Warning)
        fprintf(stderr, "[%d] %s\n", (int)level, message);
}

static void OnFrame(sFrameOfMocapData* frame, void* context)
{
    if (context != NULL)
        atomic_fetch_add(&gWrongContext, 1);
    atomic_store(&gLastFrameNumber, frame->frameNumber);
    atomic_fetch_add(&gFrames, 1);
}

/* Frames that reached the function given with a context, with that context. */
static atomic_int gContextFrames;
static int gContext;

static void OnFrameWithContext(sFrameOfMocapData* frame, void* context)
{
    (void)frame;
    if (context == &gContext)
        atomic_fetch_add(&gContextFrames, 1);
    else
        atomic_fetch_add(&gWrongContext, 1);
}

/* Waits until `count` frames arrived in all, for at most 3 s. */
static int WaitForFrames(int count)
{
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 300 && atomic_load(&gFrames) < count; ++i)
        nanosleep(&step, NULL);
    return atomic_load(&gFrames) >= count;
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

static int ReceiveFramesAndDescriptions(TavlexClientHandle_t client, const char* kind)
{
    sDataDescriptions* descriptions = NULL;
    const int before = atomic_load(&gFrames);
    CHECK(WaitForFrames(before + 10));
    CHECK(Tavlex_Client_GetDataDescriptionList(client, &descriptions) == ResultCode_OK);
    CHECK(descriptions != NULL && descriptions->count > 0);
    printf("%s: %d frames so far (last %d), %d descriptions\n", kind, atomic_load(&gFrames),
           atomic_load(&gLastFrameNumber), descriptions->count);
    CHECK(Tavlex_FreeDescriptions(descriptions) == ResultCode_OK);
    return 0;
}

int main(int argc, char** argv)
{
    TavlexClientHandle_t client = NULL;
    sTavlexClientConnectParams params;

    if (argc != 4) {
        fprintf(stderr, "usage: %s SERVER-ADDRESS MULTICAST-COMMAND-PORT UNICAST-COMMAND-PORT\n", argv[0]);
        return 2;
    }
    Tavlex_SetLogCallback(OnLog);
    CHECK(Tavlex_Client_Create(&client) == ResultCode_OK);
    CHECK(client != NULL);
    CHECK(Tavlex_Client_SetFrameReceivedCallback(client, OnFrame) == ResultCode_OK);

    /* All zero or null gives the defaults; the addresses are given. */
    memset(&params, 0, sizeof params);
    params.connectionType = ConnectionType_Multicast;
    params.hostAddress = argv[1];
    params.interfaceAddress = argv[1];
    params.commandPort = (uint16_t)atoi(argv[2]);
    CHECK(Tavlex_Client_Connect(client, &params) == ResultCode_OK);
    CHECK(ReceiveFramesAndDescriptions(client, "multicast") == 0);
    CHECK(Tavlex_Client_Disconnect(client) == ResultCode_OK);
    CHECK(Tavlex_Client_Disconnect(client) == ResultCode_InvalidOperation);

    /* The same client switches to unicast; the frame function stays in place. */
    params.connectionType = ConnectionType_Unicast;
    params.commandPort = (uint16_t)atoi(argv[3]);
    CHECK(Tavlex_Client_Connect(client, &params) == ResultCode_OK);
    CHECK(ReceiveFramesAndDescriptions(client, "unicast") == 0);

    CHECK(atomic_load(&gWrongContext) == 0);

    /* A frame function given with a context receives that context with every frame. */
    CHECK(Tavlex_Client_SetFrameReceivedCallbackWithContext(client, OnFrameWithContext, &gContext) == ResultCode_OK);
    {
        const struct timespec step = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 300 && atomic_load(&gContextFrames) < 5; ++i)
            nanosleep(&step, NULL);
    }
    CHECK(atomic_load(&gContextFrames) >= 5);
    CHECK(atomic_load(&gWrongContext) == 0);

    /* Destroying a connected client disconnects it first. */
    CHECK(Tavlex_Client_Destroy(client) == ResultCode_OK);
    /* The handle is refused from then on, not used. */
    CHECK(Tavlex_Client_Disconnect(client) == ResultCode_InvalidArgument);
    CHECK(Tavlex_Client_Destroy(client) == ResultCode_InvalidArgument);
    Tavlex_SetLogCallback(NULL);
    return 0;
}
