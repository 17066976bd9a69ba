// PrivateNetwork.h - test hosts beyond loopback, made inside the test's own network namespace:
// a peer namespace held by a forked child, and veth pairs into it. Nothing here touches a
// namespace that the test did not make; killing the child removes the peer namespace with its
// end of every pair (and so the pair).
#ifndef TAVLEX_TESTS_PRIVATE_NETWORK_H
#define TAVLEX_TESTS_PRIVATE_NETWORK_H

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavlextest {

// True when the namespace this thread is in has no interface but loopback: the only place a
// test may start discovery, which broadcasts on every interface it finds.
inline bool OnlyLoopbackInterface()
{
    struct if_nameindex* names = if_nameindex();
    if (!names)
        return false;
    bool onlyLoopback = true;
    for (const struct if_nameindex* name = names; name->if_index != 0; ++name)
        onlyLoopback = onlyLoopback && std::strcmp(name->if_name, "lo") == 0;
    if_freenameindex(names);
    return onlyLoopback;
}

// Runs a program with arguments and returns its exit status (-1 when it could not be run).
// The child inherits the calling thread's network namespace.
inline int RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::string program = args.at(0);
    if (program == "ip") {
        for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (access(path, X_OK) == 0) {
                program = path;
                break;
            }
        }
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (at most `limit`) until every named interface of this namespace reports itself running.
inline bool WaitUntilRunning(const std::vector<std::string>& interfaces,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < 1000; ++round) {
        ifaddrs* list = nullptr;
        size_t running = 0;
        if (getifaddrs(&list) == 0) {
            for (const std::string& wanted : interfaces) {
                for (const ifaddrs* item = list; item; item = item->ifa_next) {
                    if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET && item->ifa_name &&
                        wanted == item->ifa_name && (item->ifa_flags & IFF_RUNNING)) {
                        ++running;
                        break;
                    }
                }
            }
            freeifaddrs(list);
        }
        if (running == interfaces.size())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A network namespace of its own, held open by a forked child that does nothing but wait.
class PeerNamespace {
public:
    PeerNamespace()
    {
        int ready[2];
        int control[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(control, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            // The child: only async-signal-safe calls until it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            close(ready[0]);
            close(control[1]);
            const char status = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t written = write(ready[1], &status, 1);
            char byte;
            while (read(control[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(control[0]);
        mControl = control[1];
        if (mPid < 0) {
            close(ready[0]);
            return;
        }
        pollfd wait{ready[0], POLLIN, 0};
        char status = 'n';
        if (poll(&wait, 1, 5000) == 1 && read(ready[0], &status, 1) == 1 && status == 'y') {
            const std::string path = "/proc/" + std::to_string(mPid) + "/ns/net";
            mNamespace = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        close(ready[0]);
        if (mNamespace >= 0)
            mOk = RunInside({"ip", "link", "set", "lo", "up"}) == 0;
    }

    ~PeerNamespace()
    {
        if (mControl >= 0)
            close(mControl);
        if (mNamespace >= 0)
            close(mNamespace);
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            int status = 0;
            while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // The namespace goes away in the background, taking the pairs with it; wait (bounded)
        // so that the next test in the same process starts with loopback only again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < deadline; ++round) {
            bool gone = true;
            for (const std::string& name : mLinks)
                gone = gone && if_nametoindex(name.c_str()) == 0;
            if (gone)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool ok() const { return mOk; }
    pid_t pid() const { return mPid; }

    // Runs f on this thread inside the peer namespace; sockets opened there stay there, and so
    // do threads started there. False when the namespace could not be entered or left.
    template <typename F> bool Enter(F&& f)
    {
        const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (self < 0)
            return false;
        if (setns(mNamespace, CLONE_NEWNET) != 0) {
            close(self);
            return false;
        }
        f();
        const bool back = setns(self, CLONE_NEWNET) == 0;
        close(self);
        return back;
    }

    int RunInside(const std::vector<std::string>& args)
    {
        int result = -1;
        if (!Enter([&] { result = RunProgram(args); }))
            return -1;
        return result;
    }

    // A veth pair: `ours` here with address `ourCidr`, `theirs` in the peer with `theirCidr`,
    // both up. Addresses only from the documentation ranges 198.51.100.0/24 and 203.0.113.0/24.
    bool Link(const std::string& ours, const std::string& ourCidr, const std::string& theirs,
              const std::string& theirCidr)
    {
        if (!DocumentationRange(ourCidr) || !DocumentationRange(theirCidr))
            return false;
        // Our end gets an index of its own choosing, unlike any in the fresh peer namespace: with
        // equal indexes at both ends the kernel reports the link running only after a delay.
        static int nextIndex = 40;
        mLinks.push_back(ours);
        return RunProgram({"ip", "link", "add", ours, "index", std::to_string(nextIndex++), "type", "veth", "peer",
                           "name", theirs, "netns", std::to_string(mPid)}) == 0 &&
               RunProgram({"ip", "addr", "add", ourCidr, "dev", ours}) == 0 &&
               RunInside({"ip", "addr", "add", theirCidr, "dev", theirs}) == 0 &&
               RunInside({"ip", "link", "set", theirs, "up"}) == 0 &&
               RunProgram({"ip", "link", "set", ours, "up"}) == 0;
    }

    static bool DocumentationRange(const std::string& cidr)
    {
        return cidr.rfind("198.51.100.", 0) == 0 || cidr.rfind("203.0.113.", 0) == 0;
    }

private:
    pid_t mPid = -1;
    int mControl = -1;
    int mNamespace = -1;
    bool mOk = false;
    std::vector<std::string> mLinks; // our ends of the pairs
};

} // namespace tavlextest

#endif // TAVLEX_TESTS_PRIVATE_NETWORK_H
