// The reverse lookup of the server's name never holds up Disconnect: against a name server
// that never answers (a mount namespace whose resolver points at a socket in this private
// network namespace that reads nothing), Exit returns while the lookup still hangs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../support/EngineProbe.h"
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
