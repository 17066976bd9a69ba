/* Proves that the discovery family links and works from C: argument errors, a synchronous
 * probe that finds the simulated server on the default command port, and a background
 * discovery that reports it and is freed. Runs through the namespace launcher (with-sim starts
 * the servers) and refuses to run where any interface but loopback exists, since discovery
 * broadcasts on every interface. Exits nonzero on the first mismatch. */
#define _DEFAULT_SOURCE
#include <net/if.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "TavlexCAPI.h"
#include "TavlexTypes.h"

static int gErrors;

static void OnLog(Verbosity level, const char* message)
{
    (void)message;
    if (level == Verbosity_Error)
        ++gErrors;
}

static atomic_int gReported;

static void OnServer(const sTavlexDiscoveredServer* server, void* context)
{
    if (context == &gReported && strcmp(server->hostAddress, "127.0.0.1") == 0 && server->commandPort == 1510)
        atomic_fetch_add(&gReported, 1);
}

static int OnlyLoopback(void)
{
    struct if_nameindex* names = if_nameindex();
    struct if_nameindex* name;
    int only = names != NULL;
    for (name = names; names && name->if_index != 0; ++name)
        only = only && strcmp(name->if_name, "lo") == 0;
    if (names)
        if_freenameindex(names);
    return only;
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                  \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

int main(int argc, char** argv)
{
    sTavlexDiscoveredServer servers[2];
    int count = 0;
    int i;
    TavlexDiscovery_t handle = NULL;
    const struct timespec tick = {0, 10 * 1000 * 1000};

    (void)argc;
    (void)argv;

    CHECK(OnlyLoopback());
    Tavlex_SetLogCallback(OnLog);

    CHECK(Tavlex_BroadcastServerDiscovery(NULL, &count, 0) == ResultCode_InvalidArgument);
    CHECK(Tavlex_BroadcastServerDiscovery(servers, &count, 0) == ResultCode_InvalidArgument);
    CHECK(Tavlex_CreateAsyncServerDiscovery(&handle, NULL, NULL) == ResultCode_InvalidArgument);
    CHECK(Tavlex_FreeAsyncServerDiscovery(NULL) == ResultCode_InvalidArgument);
    CHECK(gErrors == 4);

    /* The server on 1510 answers; the one on another port is never asked. */
    count = 2;
    memset(servers, 0, sizeof servers);
    CHECK(Tavlex_BroadcastServerDiscovery(servers, &count, 200) == ResultCode_OK);
    CHECK(count == 1);
    CHECK(strcmp(servers[0].interfaceAddress, "127.0.0.1") == 0);
    CHECK(strcmp(servers[0].hostAddress, "127.0.0.1") == 0);
    CHECK(servers[0].commandPort == 1510);
    CHECK(servers[0].hostDescription.hostPresent);

    CHECK(Tavlex_CreateAsyncServerDiscovery(&handle, OnServer, &gReported) == ResultCode_OK);
    CHECK(handle != NULL);
    for (i = 0; i < 200 && atomic_load(&gReported) == 0; ++i)
        nanosleep(&tick, NULL);
    CHECK(Tavlex_FreeAsyncServerDiscovery(handle) == ResultCode_OK);
    CHECK(atomic_load(&gReported) == 1);
    CHECK(Tavlex_FreeAsyncServerDiscovery(handle) == ResultCode_InvalidArgument);
    CHECK(gErrors == 5); /* only the refused second free */

    Tavlex_SetLogCallback(NULL);
    puts("discovery family from C: ok");
    return 0;
}
