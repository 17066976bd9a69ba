// HostNameLookup.cpp - the reverse lookup of the server's name, on a thread of its own so that
// a slow name service never holds up the listener.
#include "engine/ClientCore.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"

using tavlex::DottedAddress;
using TavlexHelper::LogMessage;

namespace {

std::atomic<bool> gProcessExiting{false};

void NoteProcessExit() { gProcessExiting.store(true); }

} // namespace

namespace tavlex {

std::atomic<void (*)()>& HostNameLookupPause()
{
    static std::atomic<void (*)()> pause{nullptr};
    return pause;
}

bool ProcessExiting() { return gProcessExiting.load(); }

} // namespace tavlex

// One lookup at a time, and nobody waits for one: the listener starts it and goes on, and
// Exit abandons it. The thread owns the lookup's state through shared ownership and writes the
// name into the engine only while the lookup is not abandoned, under the lookup's lock, so a
// name service that never answers holds up neither the listener nor Disconnect. While a lookup
// runs a new host reply starts none (the running one already looks up the same server).
void ClientCore::GetHostName_ASync()
{
    if (!mLookUpHostNames || (mHostNameLookup && !mHostNameLookup->Finished()))
        return;
    uint8_t address[4];
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        std::memcpy(address, mServerDescription.hostIP, 4);
    }
    std::shared_ptr<tavlex::HostNameLookup> lookup;
    try {
        static const bool exitNoted = std::atexit(NoteProcessExit) == 0;
        (void)exitNoted;
        lookup = std::make_shared<tavlex::HostNameLookup>(address);
        std::thread([this, lookup] {
            if (void (*pause)() = tavlex::HostNameLookupPause().load())
                pause();
            char name[256];
            name[0] = '\0';
            const bool found = GetHostByAddr(lookup->Address(), name) == ResultCode_OK;
            const bool wanted = lookup->Finish([&] {
                if (!found)
                    return;
                std::lock_guard<std::mutex> lock(mServerMutex);
                // A result for a server that is no longer the current one is dropped.
                if (std::memcmp(mServerDescription.hostIP, lookup->Address(), 4) == 0)
                    std::memcpy(mServerDescription.hostName, name, sizeof name);
            });
            // Told only while someone still wants it, and never once the process is exiting:
            // this thread is not waited for, and the log function is the application's.
            if (!found && wanted && !tavlex::ProcessExiting()) {
                in_addr target;
                std::memcpy(&target.s_addr, lookup->Address(), 4);
                LogMessage(Verbosity_Error, "[Client] Unable to get host information for %s.",
                           DottedAddress(target).text);
            }
        }).detach();
    } catch (const std::exception& error) {
        // Out of memory or of threads: the name stays empty, the connection goes on.
        LogMessage(Verbosity_Error, "[Client] Unable to start the host name lookup: %s", error.what());
        return;
    }
    mHostNameLookup = std::move(lookup);
}

void ClientCore::AbandonHostNameLookup()
{
    if (mHostNameLookup) {
        mHostNameLookup->Abandon();
        mHostNameLookup.reset();
    }
}

int ClientCore::GetHostByAddr(const uint8_t address[4], char* name)
{
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    std::memcpy(&target.sin_addr.s_addr, address, 4);
    char found[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&target), sizeof target, found, sizeof found, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return ResultCode_Network; // the lookup thread tells it, when it may

    const size_t length = strnlen(found, 255);
    std::memcpy(name, found, length);
    name[length] = '\0';
    return ResultCode_OK;
}
