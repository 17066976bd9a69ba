// C3dFile.h - the header and the parameter section of a C3D file (Intel byte order, float
// data), made from the facts of one export. Pure: facts in, bytes out.
//
// The file is 512-byte blocks: the header in block 1, the parameters from block 2, the frames
// from POINT:DATA_START. Every value the header holds is also a parameter, and both are made here
// from the same facts, so they cannot disagree.
#ifndef TAVLEX_C3D_FILE_H
#define TAVLEX_C3D_FILE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavlexexport {

constexpr size_t kC3dBlockBytes = 512;
// Frames past this count do not fit the header's 16-bit last frame: the header then says 65535
// and the true count goes in POINT:LONG_FRAMES, a float POINT:FRAMES and TRIAL:ACTUAL_END_FIELD.
constexpr uint32_t kC3dHeaderFrameLimit = 65535;
constexpr int kC3dMaxParameterBlocks = 255; // the parameter section's length is one byte

struct C3dPoint {
    std::string label, description;
};
struct C3dChannel {
    std::string label, description, units;
};
struct C3dPlate {
    std::array<std::array<float, 3>, 4> cornersMm{}; // lab axes (z up)
    std::array<float, 3> originMm{};                 // plate axes
    std::array<int, 6> channels{};                   // 1-based ANALOG channel numbers of Fx..Mz
};

struct C3dFacts {
    std::vector<C3dPoint> points;
    std::vector<C3dChannel> channels;
    std::vector<C3dPlate> plates;
    uint32_t frames = 0;
    float frameRate = 0;       // POINT:RATE
    int analogSamplesPerFrame = 1; // ANALOG:RATE = frameRate x this
    float pointScale = -1;      // negative: float data
    std::string software = "tavlex export";
};

// The parameter section's size in blocks for these facts, whatever their frame count and rate
// (the section is laid out so that only values change once the frames are known).
int C3dParameterBlocks(const C3dFacts& facts);
// The first data block: 2 + C3dParameterBlocks.
int C3dDataStart(const C3dFacts& facts);
// Block 1.
std::vector<uint8_t> C3dHeader(const C3dFacts& facts);
// Blocks 2 .. DATA_START - 1.
std::vector<uint8_t> C3dParameters(const C3dFacts& facts);

// The fourth word of a point: -1 for an invalid point, else the residual in units of
// |POINT:SCALE| (1..255 for a measured residual; 0: "processed", no residual known).
float C3dResidualWord(double residualMm, double pointScale);

} // namespace tavlexexport

#endif // TAVLEX_C3D_FILE_H
