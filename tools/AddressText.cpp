// AddressText.cpp - addresses and versions as text.
#include "AddressText.h"

#include <arpa/inet.h>

#include <cstdio>

namespace tavlextool {

bool IsDottedQuad(const std::string& text)
{
    // inet_pton takes four decimal parts only, so a host name or a short form such as "127.1" is
    // refused.
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string DottedQuad(const uint8_t octets[4])
{
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

std::string VersionText(const uint8_t version[4], int parts)
{
    std::string text;
    for (int i = 0; i < parts; ++i) {
        text += (i ? "." : "") + std::to_string(version[i]);
    }
    return text;
}

} // namespace tavlextool
