// LocalInterfaces.cpp - local addresses from getifaddrs, the route from a connected UDP socket.
#include "LocalInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AddressText.h"

namespace tavlextool {

// Checks a local IPv4 address or interface name against the kernel's own lists, and finds which
// local address would be used toward a host. LocalAddressProblem combines the two checks into a
// message for the user, where an empty string means no objection. RouteSourceToward stands apart
// and also answers with an empty string when it has no result.
bool IsAddressOfThisMachine(const std::string& address)
{
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return true; // cannot tell: let the connect say what is wrong
    }
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface may have no address at all, and other families appear in the same list; the
        // cast below holds only for AF_INET.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
        }
    }
    freeifaddrs(list);
    return found;
}

bool IsInterfaceName(const std::string& name)
{
    // IF_NAMESIZE counts the terminating null, so a name must be strictly shorter.
    return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

std::string RouteSourceToward(const std::string& host, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric address is accepted; a host name is not resolved and gives an empty result.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        return std::string();
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string();
    }
    // Connecting a UDP socket only asks the routing table; no datagram leaves.
    std::string source;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Connecting makes the kernel choose a source address, which getsockname then reads back; if
    // either fails, the source stays empty.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        source = text;
    }
    close(fd);
    return source;
}

std::string LocalAddressProblem(const std::string& local)
{
    const std::string hint = "not an address of this machine — see `ip -4 addr`";
    if (IsDottedQuad(local)) {
        // The wildcard address belongs to no interface, so it is let through before the lookup.
        if (local == "0.0.0.0" || IsAddressOfThisMachine(local)) {
            return std::string();
        }
        return "local interface \"" + local + "\" is " + hint;
    }
    if (IsInterfaceName(local)) {
        return "local interface \"" + local + "\" is an interface name, " + hint;
    }
    // Text that is neither a dotted quad nor an interface name draws no objection here.
    return std::string();
}

} // namespace tavlextool
