// TavlexSimAddressText.h - an IPv4 address (network order) as dotted text, for the simulated
// server's log lines and errors.
#ifndef TAVLEX_SIM_ADDRESS_TEXT_H
#define TAVLEX_SIM_ADDRESS_TEXT_H

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace tavlexsim {

inline std::string AddressText(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {0};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace tavlexsim

#endif // TAVLEX_SIM_ADDRESS_TEXT_H
