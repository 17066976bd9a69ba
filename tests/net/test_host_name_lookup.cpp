// The reverse lookup of the server's name never holds up Disconnect: against a name server
// that never answers (a mount namespace whose resolver points at a socket in this private
// network namespace that reads nothing), Exit returns while the lookup still hangs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/EngineProbe.h"
#include "../support/LogCapture.h"
#include "../support/FinishesWithin.h"
#include "TavlexSimServer.h"

using namespace std::chrono_literals;

namespace {

std::string TimingFile(pid_t parent) { return "/tmp/tavlex-disconnect-us-" + std::to_string(parent); }

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// This process alone sees /etc/resolv.conf, nsswitch.conf and hosts replaced: names come from
// a server at 127.0.0.53 only, which waits 10 s per query.
bool UseAResolverThatNeverAnswers()
{
    char directory[] = "/tmp/tavlex-resolver-XXXXXX";
    if (!mkdtemp(directory))
        return false;
    const std::string base = directory;
    if (!WriteFile(base + "/resolv.conf", "nameserver 127.0.0.53\noptions timeout:10 attempts:1\n") ||
        !WriteFile(base + "/nsswitch.conf", "hosts: dns\n") || !WriteFile(base + "/hosts", ""))
        return false;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* name : {"resolv.conf", "nsswitch.conf", "hosts"}) {
        const std::string target = std::string("/etc/") + name;
        if (mount((base + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

bool DisconnectWhileTheLookupHangs()
{
    if (!UseAResolverThatNeverAnswers())
        return false;
    // The name server: a socket that takes the queries and never answers.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = enginetest::Ip("127.0.0.53");
    if (silent < 0 || bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        return false;

    tavlexsim::SimServerOptions options;
    options.frameRate = 100;
    tavlexsim::SimServer server(options);
    if (!server.Start())
        return false;
    auto engine = std::make_unique<enginetest::EngineProbe>();
    if (engine->Initialize("127.0.0.1", "127.0.0.1", server.CommandPort(), options.dataPort, nullptr) != ResultCode_OK)
        return false;
    const std::shared_ptr<tavlex::HostNameLookup> lookup = engine->Lookup();
    if (!lookup || lookup->Finished())
        return false; // the lookup must be in flight, waiting for the silent server

    const auto start = std::chrono::steady_clock::now();
    const int result = engine->Exit();
    const auto took = std::chrono::steady_clock::now() - start;
    const bool stillHanging = !lookup->Finished();
    WriteFile(TimingFile(getppid()),
              std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    engine.reset();
    server.Stop();
    return result == ResultCode_OK && stillHanging;
}

} // namespace

TEST(HostNameLookup, DisconnectDoesNotWaitForANameServerThatNeverAnswers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root in the private namespaces to replace the resolver configuration";
    EXPECT_FINISHES_WITHIN(30, DisconnectWhileTheLookupHangs);
    std::ifstream timing(TimingFile(getpid()));
    long long microseconds = -1;
    if (timing >> microseconds) {
        // A measurement for the record (the target is 50 ms), not a threshold.
        RecordProperty("disconnect_microseconds", std::to_string(microseconds));
        std::printf("Disconnect took %.3f ms while the lookup hung\n", static_cast<double>(microseconds) / 1000.0);
    }
    std::remove(TimingFile(getpid()).c_str());
}

namespace {

std::atomic<bool> gLookupMayGo{false};
std::atomic<bool> gLookupPaused{false};

// Holds the lookup thread (at most 5 s) before it asks the name service.
void HoldTheLookup()
{
    gLookupPaused = true;
    for (int i = 0; i < 500 && !gLookupMayGo; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A host reply from `address` that starts a lookup of its name.
std::shared_ptr<tavlex::HostNameLookup> StartLookup(enginetest::EngineProbe& engine, const char* address)
{
    engine.SetHost(address, 3, 1, 0, false);
    std::vector<uint8_t> hostInfo(279, 0);
    hostInfo[260] = 3;
    engine.AskForHostInformation();
    engine.InjectCommand(tavlex::TVX_HOSTINFO, hostInfo, enginetest::Sender(address, 1510));
    return engine.Lookup();
}

} // namespace

// A lookup that fails after its engine disconnected says nothing: nobody wants its result, and
// the thread is not waited for (before, it logged its failure whenever it came, also while the
// program was ending).
TEST(HostNameLookup, AFailedLookupNobodyWantsAnyMoreIsNotLogged)
{
    enginetest::LogCapture log;
    const std::string failed = "[Client] Unable to get host information for 127.0.0.2.";
    {
        // Wanted: the failure is told (and shows that 127.0.0.2 has no name here).
        enginetest::EngineProbe engine;
        const std::shared_ptr<tavlex::HostNameLookup> lookup = StartLookup(engine, "127.0.0.2");
        ASSERT_NE(lookup, nullptr);
        ASSERT_TRUE(lookup->WaitFinished(std::chrono::seconds(20)));
        // The thread holds the lookup until it has said all it says (the engine holds it too).
        ASSERT_TRUE(enginetest::WaitUntil([&] { return lookup.use_count() == 2; }, 5000ms));
        if (!log.Has(failed, Verbosity_Error))
            GTEST_SKIP() << "127.0.0.2 has a name on this machine";
    }
    log.Clear();
    gLookupMayGo = false;
    gLookupPaused = false;
    tavlex::HostNameLookupPause() = &HoldTheLookup;
    {
        enginetest::EngineProbe engine;
        const std::shared_ptr<tavlex::HostNameLookup> lookup = StartLookup(engine, "127.0.0.2");
        ASSERT_NE(lookup, nullptr);
        ASSERT_TRUE(enginetest::WaitUntil([] { return gLookupPaused.load(); }, 5000ms));
        engine.Exit(); // abandons it
        gLookupMayGo = true;
        ASSERT_TRUE(lookup->WaitFinished(std::chrono::seconds(20)));
        ASSERT_TRUE(enginetest::WaitUntil([&] { return lookup.use_count() == 1; }, 5000ms));
    }
    tavlex::HostNameLookupPause() = nullptr;
    EXPECT_FALSE(log.Has(failed, Verbosity_Error));
}
