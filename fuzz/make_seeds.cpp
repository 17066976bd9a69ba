// make_seeds DIR - writes the seed corpora of the fuzz targets, made by the simulated server's
// encoder: DIR/fuzz_frame/ and DIR/fuzz_descriptions/, one file per protocol generation and
// scene. Each file is two version bytes (see FuzzInput.h) followed by the payload.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "FuzzInput.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

namespace {

bool Write(const std::string& path, tavlexsim::ProtocolVersion v, const std::vector<uint8_t>& payload)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    // MajorOf/MinorOf take the value modulo 5 and 10: the version bytes go out as they are.
    const uint8_t head[tavlexfuzz::kVersionBytes] = {v.major, v.minor};
    const bool ok = std::fwrite(head, 1, sizeof head, file) == sizeof head &&
                    std::fwrite(payload.data(), 1, payload.size(), file) == payload.size();
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string frames = dir + "/fuzz_frame";
    const std::string descriptions = dir + "/fuzz_descriptions";
    mkdir(dir.c_str(), 0755);
    mkdir(frames.c_str(), 0755);
    mkdir(descriptions.c_str(), 0755);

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
    const tavlexsim::SimWorld worlds[] = {tavlexsim::SimWorld(small),
                                          tavlexsim::SimWorld(tavlexsim::ReferenceSceneR())};
    const tavlexsim::ProtocolVersion versions[] = {{1, 0}, {2, 0}, {2, 1}, {2, 3}, {2, 6},
                                                   {2, 7}, {2, 9}, {3, 0}, {3, 1}};
    int written = 0;
    for (size_t w = 0; w < 2; ++w) {
        for (const tavlexsim::ProtocolVersion v : versions) {
            const std::string tag = std::to_string(w) + "_" + std::to_string(v.major) + "_" + std::to_string(v.minor);
            const std::vector<uint8_t> frame = tavlexsim::EncodeFrame(worlds[w].FrameAt(3), v);
            const std::vector<uint8_t> list = tavlexsim::EncodeDescriptions(worlds[w].Descriptions(), v);
            if (frame.empty() || list.empty() || !Write(frames + "/" + tag, v, frame) ||
                !Write(descriptions + "/" + tag, v, list)) {
                std::fprintf(stderr, "make_seeds: cannot write %s\n", tag.c_str());
                return 1;
            }
            written += 2;
        }
    }
    // Sequences for the frame fuzzer: small, large, small, large frames into one record, so
    // that arrays grow, are kept while smaller frames pass, and are reused.
    for (const tavlexsim::ProtocolVersion v : versions) {
        std::vector<uint8_t> sequence;
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint8_t> frame = tavlexsim::EncodeFrame(worlds[i % 2].FrameAt(static_cast<uint64_t>(i)), v);
            if (i > 0)
                sequence.insert(sequence.end(), tavlexfuzz::kPayloadSeparator,
                                tavlexfuzz::kPayloadSeparator + tavlexfuzz::kSeparatorBytes);
            sequence.insert(sequence.end(), frame.begin(), frame.end());
        }
        const std::string tag = "sequence_" + std::to_string(v.major) + "_" + std::to_string(v.minor);
        if (!Write(frames + "/" + tag, v, sequence)) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", tag.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("make_seeds: %d seeds in %s\n", written, dir.c_str());
    return 0;
}
