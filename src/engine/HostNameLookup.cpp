// HostNameLookup.cpp - the reverse lookup of the server's name, on a thread of its own so that
// a slow name service never holds up the listener.
#include "engine/ClientCore.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"

using tavlex::DottedAddress;
using TavlexHelper::LogMessage;

// One lookup at a time, and the listener never waits for one: while a lookup runs, a new
// host reply starts none (the running one already looks up the same server).
void ClientCore::GetHostName_ASync()
{
    if (mHostNameLookupRunning)
        return;
    JoinHostNameThread(false);
    uint8_t address[4];
    {
        std::lock_guard<std::mutex> lock(mServerMutex);
        std::memcpy(address, mServerDescription.hostIP, 4);
    }
    mHostNameLookupRunning = true;
    mHostNameThread = std::thread([this, a0 = address[0], a1 = address[1], a2 = address[2], a3 = address[3]] {
        const uint8_t octets[4] = {a0, a1, a2, a3};
        char name[256];
        name[0] = '\0';
        if (GetHostByAddr(octets, name) == ResultCode_OK) {
            std::lock_guard<std::mutex> lock(mServerMutex);
            if (std::memcmp(mServerDescription.hostIP, octets, 4) == 0)
                std::memcpy(mServerDescription.hostName, name, sizeof name);
        }
        mHostNameLookupRunning = false;
    });
}

void ClientCore::JoinHostNameThread(bool wait)
{
    if (!mHostNameThread.joinable())
        return;
    if (wait || !mHostNameLookupRunning)
        mHostNameThread.join();
}

int ClientCore::GetHostByAddr(const uint8_t address[4], char* name)
{
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    std::memcpy(&target.sin_addr.s_addr, address, 4);
    char found[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&target), sizeof target, found, sizeof found, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to get host information for %s.",
                   DottedAddress(target.sin_addr).text);
        return ResultCode_Network;
    }
    const size_t length = strnlen(found, 255);
    std::memcpy(name, found, length);
    name[length] = '\0';
    return ResultCode_OK;
}
