// DottedAddress.h - an IPv4 address as dotted text for the engine's log lines, and the four
// octets of a record as the one 32-bit value a socket address holds.
#ifndef TAVLEX_DOTTED_ADDRESS_H
#define TAVLEX_DOTTED_ADDRESS_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace tavlex {

struct DottedAddress {
    char text[INET_ADDRSTRLEN];
    explicit DottedAddress(in_addr address)
    {
        if (!inet_ntop(AF_INET, &address, text, sizeof text))
            text[0] = '\0';
    }
    explicit DottedAddress(uint32_t address)
    {
        in_addr a;
        a.s_addr = address;
        if (!inet_ntop(AF_INET, &a, text, sizeof text))
            text[0] = '\0';
    }
};

// Four octets in network order as one value comparable with sin_addr.s_addr.
inline uint32_t AddressValue(const uint8_t octets[4])
{
    uint32_t value;
    std::memcpy(&value, octets, 4);
    return value;
}

} // namespace tavlex

#endif // TAVLEX_DOTTED_ADDRESS_H
