// LocalInterfaces.h - what this machine's interfaces say about a local address and the route
// toward a server (read from the kernel; nothing is sent).
#ifndef TAVLEX_TOOL_LOCAL_INTERFACES_H
#define TAVLEX_TOOL_LOCAL_INTERFACES_H

#include <string>

namespace tavlextool {

// True when `address` (a dotted quad) is an IPv4 address of one of this machine's interfaces.
bool IsAddressOfThisMachine(const std::string& address);
// True when `name` names a network interface ("eth0", "lo").
bool IsInterfaceName(const std::string& name);
// The local address the routing table picks toward `host`, or empty when there is no route.
std::string RouteSourceToward(const std::string& host, int port);
// Why `local` cannot serve as the --local address; empty when it can. An interface name or an
// address this machine lacks gets "... is not an address of this machine — see `ip -4 addr`".
std::string LocalAddressProblem(const std::string& local);

} // namespace tavlextool

#endif // TAVLEX_TOOL_LOCAL_INTERFACES_H
