/* Connects to a tracking server through the exported C functions, prints the rigid bodies of
 * each frame, and disconnects after a number of frames or seconds.
 *   rigid_bodies_c [SERVER [LOCAL [FRAMES [SECONDS]]]]   (defaults 127.0.0.1, chosen, 10, 10) */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "TavlexCAPI.h"

static atomic_int gFrames;

/* Runs on a library thread; the frame is valid only during the call. */
static void OnFrame(sFrameOfMocapData* frame, void* context)
{
    int count = 0;
    (void)context;
    Tavlex_Frame_GetRigidBodyCount(frame, &count);
    printf("frame %d: %d rigid bodies\n", frame->frameNumber, count);
    for (int i = 0; i < count; ++i) {
        sRigidBodyData body;
        if (Tavlex_Frame_GetRigidBody(frame, i, &body) == ResultCode_OK) {
            printf("  id %d  pos %.3f %.3f %.3f\n", body.id, body.x, body.y, body.z);
        }
    }
    fflush(stdout);
    atomic_fetch_add(&gFrames, 1);
}

int main(int argc, char** argv)
{
    sTavlexClientConnectParams params;
    memset(&params, 0, sizeof params); /* zero and null fields give the defaults */
    params.hostAddress = argc > 1 ? argv[1] : "127.0.0.1";
    params.interfaceAddress = argc > 2 ? argv[2] : NULL;
    const int wantedFrames = argc > 3 ? atoi(argv[3]) : 10;
    const int seconds = argc > 4 ? atoi(argv[4]) : 10;

    TavlexClientHandle_t client = NULL;
    if (Tavlex_Client_Create(&client) != ResultCode_OK) {
        return 1;
    }
    Tavlex_Client_SetFrameReceivedCallback(client, OnFrame);
    ResultCode result = Tavlex_Client_Connect(client, &params);
    if (result != ResultCode_OK) {
        /* The result says what kind of failure; the text says which step failed and what to do. */
        char reason[512];
        Tavlex_Client_GetLastErrorText(client, reason, (int)sizeof reason);
        fprintf(stderr, "could not connect to %s (result %d): %s\n", params.hostAddress, (int)result, reason);
        Tavlex_Client_Destroy(client);
        return 1;
    }
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; atomic_load(&gFrames) < wantedFrames && waited < seconds * 100; ++waited) {
        nanosleep(&pause, NULL);
    }
    Tavlex_Client_Disconnect(client);
    Tavlex_Client_Destroy(client);
    printf("received %d frames\n", atomic_load(&gFrames));
    return atomic_load(&gFrames) >= wantedFrames ? 0 : 1;
}
