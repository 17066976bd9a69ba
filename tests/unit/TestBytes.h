// TestBytes.h - a small little-endian byte builder for hand-written payload tables, and a log
// capture for checking messages.
#ifndef TAVLEX_TEST_BYTES_H
#define TAVLEX_TEST_BYTES_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "TavlexHelper.h"

namespace tavlextest {

// Builds payloads byte by byte in little-endian order, whatever the host's own order, and gathers
// the log lines a test provokes. Each put returns the same builder, so a table of fields reads as
// one chain; signed and floating values are turned into bits and go through the unsigned puts. The
// log capture keeps its lines in one static list, so two captures must not overlap: they would
// share that list, and the first to end removes the handler for both.
struct Bytes {
    std::vector<uint8_t> b;

    Bytes& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    // Lowest byte first: 0x1234 is appended as 34 12.
    Bytes& u16(uint16_t v)
    {
        for (int i = 0; i < 2; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Bytes& u64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& f32(float v)
    {
        uint32_t bits;
        // Copies the bit pattern rather than converting the number: 1.0f is 0x3F800000 and is
        // appended as 00 00 80 3F.
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Bytes& f64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return u64(bits);
    }
    Bytes& f32s(std::initializer_list<float> values)
    {
        for (float v : values)
            f32(v);
        return *this;
    }
    // The ending zero is part of the field, so "ab" takes three bytes and an empty string one.
    Bytes& str(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Bytes& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& append(const Bytes& other)
    {
        b.insert(b.end(), other.b.begin(), other.b.end());
        return *this;
    }
    const uint8_t* data() const { return b.data(); }
    int size() const { return static_cast<int>(b.size()); }
};

// Collects every log line of the process while alive (one at a time; tests run serially).
class LogCapture {
public:
    LogCapture()
    {
        // Emptied before the handler is set, so lines of an earlier capture are not counted in
        // this one.
        lines().clear();
        TavlexHelper::SetErrorMsgHandlerFunc(&Sink);
    }
    ~LogCapture() { TavlexHelper::SetErrorMsgHandlerFunc(nullptr); }
    struct Line {
        Verbosity level;
        std::string text;
    };
    static std::vector<Line>& lines()
    {
        static std::vector<Line> all;
        return all;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Line& l : lines())
            out.push_back(l.text);
        return out;
    }
    // Also true when nothing was logged, so a test that expects an error must check the count too.
    bool allErrors() const
    {
        for (const Line& l : lines())
            if (l.level != Verbosity_Error)
                return false;
        return true;
    }
    void clear() { lines().clear(); }

private:
    static void Sink(Verbosity level, const char* text) { lines().push_back({level, text}); }
};

} // namespace tavlextest

#endif // TAVLEX_TEST_BYTES_H
