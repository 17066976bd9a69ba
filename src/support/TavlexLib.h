// TavlexLib.h - library-wide constants.
#ifndef TAVLEX_LIB_H
#define TAVLEX_LIB_H

#include <cstdint>

#include "TavlexTypes.h"

namespace tavlex {

constexpr uint16_t kDefaultCommandPort = TAVLEX_DEFAULT_COMMAND_PORT;
constexpr uint16_t kDefaultDataPort = TAVLEX_DEFAULT_DATA_PORT;
constexpr const char* kDefaultMulticastGroup = "239.255.42.99";
constexpr uint32_t kNoAddress = 0xFFFFFFFFu; // GetBestLocalAddress: no local address found

} // namespace tavlex

#endif // TAVLEX_LIB_H
