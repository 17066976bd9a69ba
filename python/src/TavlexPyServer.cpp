// TavlexPyServer.cpp - server descriptions as dicts, and discovery.
#include "TavlexPyServer.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TavlexCAPI.h"
#include "TavlexPyGil.h"
#include "TavlexPyText.h"

namespace tavlexpy {

namespace {

// Turns the library's C structs into Python dicts: fixed-size character fields become text,
// four-byte arrays become dotted strings or tuples. Discover broadcasts with the GIL released, and
// once it is held again builds one dict per answer through ServerToDict, adding the addresses and
// command port that are stored beside the description.
py::str Text(const char* field, size_t size) { return WireText(field, size); }

std::string Quad(const uint8_t* octets)
{
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

py::tuple Version(const uint8_t* v) { return py::make_tuple(v[0], v[1], v[2], v[3]); }

// Servers found at most, per discovery.
constexpr int kDiscoveryCapacity = 64;

} // namespace

py::dict ServerToDict(const sServerDescription& server)
{
    py::dict d;
    d["host_present"] = server.hostPresent;
    d["host_name"] = Text(server.hostName, sizeof server.hostName);
    d["host_address"] = Quad(server.hostIP);
    d["app"] = Text(server.hostApp, sizeof server.hostApp);
    d["app_version"] = Version(server.hostVersion);
    d["protocol_version"] = Version(server.protocolVersion);
    d["clock_frequency"] = server.clockFrequency;
    if (server.hasConnectionInfo) {
        d["data_port"] = server.dataPort;
        d["multicast"] = server.isMulticast;
        d["multicast_group"] = Quad(server.multicastGroup);
    } else {
        // The keys stay present with None, so a caller can index them whether or not the server
        // sent connection information.
        d["data_port"] = py::none();
        d["multicast"] = py::none();
        d["multicast_group"] = py::none();
    }
    return d;
}

py::list Discover(double wait)
{
    // Written as a negation so that NaN, which fails every comparison, is refused too. The upper
    // bound keeps the wait at 60000 milliseconds or less.
    if (!(wait >= 0.0) || wait > 60.0) {
        throw py::value_error("discover: wait must be 0 to 60 seconds");
    }
    std::vector<sTavlexDiscoveredServer> servers(kDiscoveryCapacity);
    // Passes the capacity in and is read back below as the number of servers found.
    int count = kDiscoveryCapacity;
    ResultCode result = ResultCode_OK;
    WithoutGil([&] {
        result = Tavlex_BroadcastServerDiscovery(servers.data(), &count,
                                                 static_cast<unsigned int>(std::lround(wait * 1000.0)));
    });
    if (result != ResultCode_OK) {
        throw std::runtime_error("discover: failed with result code " + std::to_string(result));
    }
    py::list found;
    // The smaller of the two bounds the loop: a count of 70 would still read only the 64 entries
    // that the vector has.
    for (int i = 0; i < std::min(count, kDiscoveryCapacity); ++i) {
        const sTavlexDiscoveredServer& s = servers[static_cast<size_t>(i)];
        py::dict d = ServerToDict(s.hostDescription);
        d["interface"] = Text(s.interfaceAddress, sizeof s.interfaceAddress);
        d["host"] = Text(s.hostAddress, sizeof s.hostAddress);
        d["command_port"] = s.commandPort;
        found.append(d);
    }
    return found;
}

} // namespace tavlexpy
