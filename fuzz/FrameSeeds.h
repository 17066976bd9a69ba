// FrameSeeds.h - the scenes and protocol versions the seed corpora are made from, and the seeds
// of the frame fuzzer themselves, made by the simulated server's encoder: make_seeds writes them
// to files; the decode-path test decodes the same inputs without any file.
#ifndef TAVLEX_FUZZ_FRAME_SEEDS_H
#define TAVLEX_FUZZ_FRAME_SEEDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

namespace tavlexfuzz {

// A small scene with every section, and reference frame R's.
inline std::vector<tavlexsim::SimWorld> SeedWorlds()
{
    tavlexsim::SimWorldConfig small;
    small.markerSets = 2;
    small.markersPerSet = 2;
    small.otherMarkers = 1;
    small.rigidBodies = 2;
    small.markersPerRigidBody = 2;
    small.skeletons = 1;
    small.bonesPerSkeleton = 3;
    small.labeledMarkers = 2;
    small.forcePlates = 1;
    small.devices = 1;
    small.channels = 2;
    small.valuesPerChannel = 2;
    std::vector<tavlexsim::SimWorld> worlds;
    worlds.emplace_back(small);
    worlds.emplace_back(tavlexsim::ReferenceSceneR());
    return worlds;
}

// One version of each protocol generation.
inline std::vector<tavlexsim::ProtocolVersion> SeedVersions()
{
    return {{1, 0}, {2, 0}, {2, 1}, {2, 3}, {2, 6}, {2, 7}, {2, 9}, {3, 0}, {3, 1}};
}

struct FrameSeed {
    std::string name;
    std::vector<uint8_t> bytes; // an input as fuzz_frame reads it (FuzzInput.h)
};

// Per scene and version one frame; per version a sequence of small, large, small and large
// frames into one record, so that arrays grow, are kept while smaller frames pass, and are
// reused. The version bytes go out as they are (MajorOf and MinorOf leave them unchanged).
inline std::vector<FrameSeed> FrameSeeds()
{
    const std::vector<tavlexsim::SimWorld> worlds = SeedWorlds();
    std::vector<FrameSeed> seeds;
    for (size_t w = 0; w < worlds.size(); ++w) {
        for (const tavlexsim::ProtocolVersion v : SeedVersions()) {
            FrameSeed seed{std::to_string(w) + "_" + std::to_string(v.major) + "_" + std::to_string(v.minor),
                           {v.major, v.minor}};
            const std::vector<uint8_t> frame = tavlexsim::EncodeFrame(worlds[w].FrameAt(3), v);
            seed.bytes.insert(seed.bytes.end(), frame.begin(), frame.end());
            seeds.push_back(seed);
        }
    }
    for (const tavlexsim::ProtocolVersion v : SeedVersions()) {
        FrameSeed seed{"sequence_" + std::to_string(v.major) + "_" + std::to_string(v.minor), {v.major, v.minor}};
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint8_t> frame =
                tavlexsim::EncodeFrame(worlds[i % 2].FrameAt(static_cast<uint64_t>(i)), v);
            if (i > 0)
                seed.bytes.insert(seed.bytes.end(), kPayloadSeparator, kPayloadSeparator + kSeparatorBytes);
            seed.bytes.insert(seed.bytes.end(), frame.begin(), frame.end());
        }
        seeds.push_back(seed);
    }
    return seeds;
}

} // namespace tavlexfuzz

#endif // TAVLEX_FUZZ_FRAME_SEEDS_H
