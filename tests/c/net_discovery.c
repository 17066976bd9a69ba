/* Proves that the discovery family links and works from C: argument errors, a synchronous
 * probe with nobody answering, and a background discovery made and freed. Runs through the
 * namespace launcher and refuses to run where any interface but loopback exists, since
 * discovery broadcasts on every interface. Exits nonzero on the first mismatch. */
#define _DEFAULT_SOURCE
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "TavlexCAPI.h"
#include "TavlexTypes.h"

static int gErrors;

static void OnLog(Verbosity level, const char* message)
{
    (void)message;
    if (level == Verbosity_Error)
        ++gErrors;
}

static void OnServer(const sTavlexDiscoveredServer* server, void* context)
{
    (void)server;
    (void)context;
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

int main(void)
{
    sTavlexDiscoveredServer servers[2];
    int count = 0;
    TavlexDiscovery_t handle = NULL;

    CHECK(OnlyLoopback());
    Tavlex_SetLogCallback(OnLog);

    CHECK(Tavlex_BroadcastServerDiscovery(NULL, &count, 0) == ResultCode_InvalidArgument);
    CHECK(Tavlex_BroadcastServerDiscovery(servers, &count, 0) == ResultCode_InvalidArgument);
    CHECK(Tavlex_CreateAsyncServerDiscovery(&handle, NULL, NULL) == ResultCode_InvalidArgument);
    CHECK(Tavlex_FreeAsyncServerDiscovery(NULL) == ResultCode_InvalidArgument);
    CHECK(gErrors == 4);

    count = 2;
    memset(servers, 0, sizeof servers);
    CHECK(Tavlex_BroadcastServerDiscovery(servers, &count, 10) == ResultCode_OK);
    CHECK(count == 0);

    CHECK(Tavlex_CreateAsyncServerDiscovery(&handle, OnServer, NULL) == ResultCode_OK);
    CHECK(handle != NULL);
    CHECK(Tavlex_FreeAsyncServerDiscovery(handle) == ResultCode_OK);
    CHECK(gErrors == 4);

    Tavlex_SetLogCallback(NULL);
    puts("discovery family from C: ok");
    return 0;
}
