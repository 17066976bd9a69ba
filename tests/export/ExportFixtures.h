// ExportFixtures.h - frames and descriptions of the simulated scene, through the library's own
// decoders (as a recording gives them), and temporary files, for the export tests.
#ifndef TAVLEX_TESTS_EXPORT_FIXTURES_H
#define TAVLEX_TESTS_EXPORT_FIXTURES_H

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "TavlexClient.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

namespace exporttest {

struct TempPath {
    explicit TempPath(const char* suffix = "")
    {
        char pattern[] = "/tmp/tavlex-export-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        base = pattern;
        path = base + suffix;
    }
    ~TempPath()
    {
        std::remove(path.c_str());
        std::remove(base.c_str());
    }
    std::string base, path;
};

// The scene's descriptions as the library decodes them (null on failure; freed by the holder).
struct Descriptions {
    sDataDescriptions* list = nullptr;
    ~Descriptions() { TavlexClient::FreeDescriptions(list); }
};

inline const uint8_t* Version()
{
    static const uint8_t version[4] = {3, 1, 0, 0};
    return version;
}

inline bool Describe(const tavlexsim::SimWorld& world, Descriptions& out)
{
    const std::vector<uint8_t> bytes = tavlexsim::EncodeDescriptions(world.Descriptions(), {3, 1});
    return TavlexClient::DecodeDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), Version(), &out.list) ==
           ResultCode_OK;
}

// Frame `index` of the world, decoded; released when the holder goes.
struct Frame {
    std::unique_ptr<sFrameOfMocapData> record{new sFrameOfMocapData()};
    Frame() { std::memset(static_cast<void*>(record.get()), 0, sizeof *record); }
    ~Frame() { TavlexClient::FreeFrame(record.get()); }
    bool Decode(const tavlexsim::SimFrame& frame)
    {
        TavlexClient::FreeFrame(record.get());
        std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
        const std::vector<uint8_t> bytes = tavlexsim::EncodeFrame(frame, {3, 1});
        return TavlexClient::DecodeFrame(bytes.data(), static_cast<int>(bytes.size()), Version(), record.get()) ==
               ResultCode_OK;
    }
};

} // namespace exporttest

#endif // TAVLEX_TESTS_EXPORT_FIXTURES_H
