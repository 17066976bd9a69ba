// C3dReader.h - a C3D reader for the tests, written apart from the writer: it reads a file as
// another program would, and says which of the structural rules readers rely on it breaks.
#ifndef TAVLEX_TESTS_C3D_READER_H
#define TAVLEX_TESTS_C3D_READER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace c3dtest {

struct Parameter {
    int type = 0; // -1 char, 1 byte, 2 int16, 4 float
    std::vector<int> dims;
    std::vector<uint8_t> data;
    int Int(size_t i = 0) const;             // int16 as signed
    unsigned Word(size_t i = 0) const;       // int16 as unsigned
    float Float(size_t i = 0) const;
    std::vector<std::string> Strings() const; // char [width, count], trailing spaces cut
    size_t Count() const;                     // elements
};

struct C3d {
    // Header words (1-based numbering as in the format description).
    int parameterBlock = 0, key = 0, points = 0, analogPerFrame = 0, firstFrame = 0, lastFrame = 0;
    int dataStart = 0, samplesPerFrame = 0, eventKey = 0;
    float scale = 0, rate = 0;
    int parameterBlocks = 0, processor = 0;
    std::map<std::string, Parameter> parameters; // "GROUP:NAME"
    // From the parameters:
    uint32_t frames = 0;
    std::vector<std::string> pointLabels, analogLabels;
    std::vector<float> data; // the frames, every float in file order
    size_t frameFloats = 0;
    int channels = 0;

    const Parameter* Find(const std::string& name) const;
    // Point p of frame f (0-based): x, y, z, fourth word.
    const float* Point(size_t f, size_t p) const { return &data[f * frameFloats + p * 4]; }
    float Analog(size_t f, int sample, int channel) const
    {
        return data[f * frameFloats + static_cast<size_t>(points) * 4 + static_cast<size_t>(sample * channels + channel)];
    }
};

// Reads the file; `problems` lists each broken rule in words (empty for a sound file).
bool ReadC3d(const std::string& path, C3d& file, std::vector<std::string>& problems);

} // namespace c3dtest

#endif // TAVLEX_TESTS_C3D_READER_H
