// FuzzInput.h - how a fuzz input is laid out: two bytes that choose the protocol version
// (major 0..4, minor 0..9, so every generation and the unexpected major 0 are reached), then
// the payload. The frame fuzzer reads the payload as a sequence of payloads joined by a
// separator, decoded one after the other into one record.
#ifndef TAVLEX_FUZZ_INPUT_H
#define TAVLEX_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace tavlexfuzz {

constexpr size_t kVersionBytes = 2;
inline uint8_t MajorOf(uint8_t b) { return static_cast<uint8_t>(b % 5); }
inline uint8_t MinorOf(uint8_t b) { return static_cast<uint8_t>(b % 10); }

constexpr uint8_t kPayloadSeparator[] = {'N', 'E', 'X', 'T'};
constexpr size_t kSeparatorBytes = sizeof kPayloadSeparator;
constexpr int kMaxPayloads = 16;

} // namespace tavlexfuzz

#endif // TAVLEX_FUZZ_INPUT_H
