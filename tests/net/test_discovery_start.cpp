// A background discovery that cannot start is a failure, not a handle that never reports: no
// thread to be had, or no interface to probe. This program's pthread_create refuses while a
// test arms it, as at a thread limit. Every case runs in a namespace of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "DiscoveryTestSupport.h"
#include "PrivateNetwork.h"
#include "TavlexCAPI.h"

using namespace tavlextest;

namespace {
std::atomic<bool> gRefuseThreads{false};
} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    if (gRefuseThreads.load())
        return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

namespace {

void Ignore(const sTavlexDiscoveredServer*, void*) {}

struct Case {
    const char* what;
    ResultCode result;
    const char* line;
};

void ExpectRefusedStart(const Case& c)
{
    LogCapture log;
    TavlexDiscovery_t handle = reinterpret_cast<TavlexDiscovery_t>(&log); // not null before
    EXPECT_EQ(Tavlex_CreateAsyncServerDiscovery(&handle, &Ignore, nullptr), c.result);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(log.Count(Verbosity_Error, c.line), 1) << c.what;
}

TEST(DiscoveryStart, NoThreadIsInternalAndLeavesNoHandle)
{
    ASSERT_TRUE(OnlyLoopbackInterface()) << "run through tests/netns-run";
    gRefuseThreads = true;
    ExpectRefusedStart({"no thread", ResultCode_Internal,
                        "Tavlex_CreateAsyncServerDiscovery: The discovery thread could not be started."});
    gRefuseThreads = false;
    // Threads back: a discovery starts and frees as usual.
    TavlexDiscovery_t handle = nullptr;
    ASSERT_EQ(Tavlex_CreateAsyncServerDiscovery(&handle, &Ignore, nullptr), ResultCode_OK);
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(handle), ResultCode_OK);
}

TEST(DiscoveryStart, NoInterfaceIsNetworkAndLeavesNoHandle)
{
    ASSERT_TRUE(OnlyLoopbackInterface()) << "run through tests/netns-run";
    // This case's own namespace: with loopback down no interface is running.
    ASSERT_EQ(RunProgram({"ip", "link", "set", "lo", "down"}), 0);
    ExpectRefusedStart({"no interface", ResultCode_Network,
                        "Tavlex_CreateAsyncServerDiscovery: No IPv4 interface could be used for discovery (none is "
                        "up and running, or no socket could be opened on one)."});
    ASSERT_EQ(RunProgram({"ip", "link", "set", "lo", "up"}), 0);
}

} // namespace
