// AddressText.h - IPv4 addresses and version numbers as the tool reads and prints them.
#ifndef TAVLEX_TOOL_ADDRESS_TEXT_H
#define TAVLEX_TOOL_ADDRESS_TEXT_H

#include <cstdint>
#include <string>

namespace tavlextool {

bool IsDottedQuad(const std::string& text);
std::string DottedQuad(const uint8_t octets[4]);
// "3.1.0.0" (parts 4) or "3.1" (parts 2).
std::string VersionText(const uint8_t version[4], int parts = 4);

} // namespace tavlextool

#endif // TAVLEX_TOOL_ADDRESS_TEXT_H
