// C3dFile.cpp - C3D header and parameter records.
#include "C3dFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavlexexport {

namespace {

// Builds in memory the header block and the parameter section that open a C3D file, both from one
// C3dFacts. Records lists the groups and parameters in a fixed order, and ParameterSection turns
// each into bytes at the end of one growing vector. C3dParameterBlocks measures the section by
// building it; the header's data start and POINT:DATA_START both rest on that measure, so the two
// agree when the header and the parameters are made from the same facts. A change of labels,
// channels or plates can move the data start.
constexpr uint8_t kKey = 0x50;          // second byte of the header, and of the parameter header
constexpr uint8_t kProcessorIntel = 84; // Intel byte order, IEEE floats
constexpr size_t kMaxPerParameter = 255; // one dimension's largest count
// A record's offset to the next is a signed 16-bit word: with the largest name, dimensions and
// description around it, its data may take this many bytes.
constexpr size_t kMaxRecordData = 32767 - 262;

// Low byte first, whatever the host's order. The value is taken modulo 65536: 40000 becomes 40 9C,
// and a negative number its two's complement.
void Put16(std::vector<uint8_t>& out, int value)
{
    const auto v = static_cast<uint16_t>(value);
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutFloat(std::vector<uint8_t>& out, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
}

// Overwrites two bytes in place; the vector must already reach past `at + 1`.
void Store16(std::vector<uint8_t>& out, size_t at, int value)
{
    const auto v = static_cast<uint16_t>(value);
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void StoreFloat(std::vector<uint8_t>& out, size_t at, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

// The value is the type byte of the record, and its magnitude is the size of one element in bytes.
enum Type : int8_t { Char = -1, Int16 = 2, Float = 4 };

// Each record is a name length, a group id, the name, an offset word and a body. Records are
// linked by those offset words, so the bytes must be appended strictly in that order.
class ParameterSection {
public:
    void Group(int id, const std::string& name, const std::string& description)
    {
        // A negative id marks a group record; the group's parameters carry the same number as a
        // positive one.
        Start(-id, name);
        const std::string d = description.substr(0, 255);
        // The offset counts from its own first byte: 2 for the word, 1 for the length byte, then
        // the text. A description of 20 characters gives 23.
        Put16(mBytes, static_cast<int>(3 + d.size()));
        mBytes.push_back(static_cast<uint8_t>(d.size()));
        mBytes.insert(mBytes.end(), d.begin(), d.end());
    }
    // `data` must hold the product of `dims` times the element size; nothing here compares them.
    // Empty `dims` means a single value.
    void Parameter(int group, const std::string& name, Type type, const std::vector<int>& dims,
                   const std::vector<uint8_t>& data, const std::string& description)
    {
        Start(group, name);
        const std::string d = description.substr(0, 255);
        // Word, type, dimension count, dimensions, data, description length, description. A single
        // int16 with a 30-character description gives 2+1+1+0+2+1+30 = 37. With two dimensions and
        // a full description, all but the data comes to 262, the amount kMaxRecordData sets aside.
        Put16(mBytes, static_cast<int>(2 + 1 + 1 + dims.size() + data.size() + 1 + d.size()));
        mBytes.push_back(static_cast<uint8_t>(type));
        mBytes.push_back(static_cast<uint8_t>(dims.size()));
        for (int dim : dims) {
            // One byte per dimension, which is why the longer lists are split at 255.
            mBytes.push_back(static_cast<uint8_t>(dim));
        }
        mBytes.insert(mBytes.end(), data.begin(), data.end());
        mBytes.push_back(static_cast<uint8_t>(d.size()));
        mBytes.insert(mBytes.end(), d.begin(), d.end());
    }
    void Int(int group, const std::string& name, int value, const std::string& description)
    {
        std::vector<uint8_t> data;
        Put16(data, value);
        Parameter(group, name, Int16, {}, data, description);
    }
    void Ints(int group, const std::string& name, const std::vector<int>& values, const std::string& description)
    {
        std::vector<uint8_t> data;
        for (int v : values) {
            Put16(data, v);
        }
        Parameter(group, name, Int16, {static_cast<int>(values.size())}, data, description);
    }
    void Real(int group, const std::string& name, float value, const std::string& description)
    {
        std::vector<uint8_t> data;
        PutFloat(data, value);
        Parameter(group, name, Float, {}, data, description);
    }
    void Text(int group, const std::string& name, const std::string& text, const std::string& description)
    {
        // The length becomes a one-byte dimension, so longer text is cut.
        const std::string t = text.substr(0, 255);
        Parameter(group, name, Char, {static_cast<int>(t.size())}, std::vector<uint8_t>(t.begin(), t.end()),
                  description);
    }
    // Strings of one width (the longest, spaces after the shorter), 255 to a parameter, fewer
    // where 255 of them would not fit one record (wider than 127): NAME, then NAME2, NAME3, ...
    // for the rest. With none, one parameter of no strings.
    void Texts(int group, const std::string& name, const std::vector<std::string>& texts, size_t width,
               const std::string& description)
    {
        // 32505 data bytes are available: width 127 still allows 255 strings, width 128 allows
        // 253, width 255 allows 127. The inner max keeps a width of 0 from dividing by zero.
        const size_t perPart = std::min(kMaxPerParameter, kMaxRecordData / std::max<size_t>(width, 1));
        // `part == 0` lets an empty list through once. 300 short strings make two parts, 0-254 and
        // 255-299; exactly 255 make one, with no empty second part.
        for (size_t part = 0; part == 0 || part * perPart < texts.size(); ++part) {
            const size_t begin = part * perPart;
            const size_t end = std::min(texts.size(), begin + perPart);
            std::vector<uint8_t> data;
            for (size_t i = begin; i < end; ++i) {
                // Cutting and padding give each string exactly `width` bytes, so a reader finds
                // string i of a part at i * width.
                std::string t = texts[i].substr(0, width);
                t.resize(width, ' ');
                data.insert(data.end(), t.begin(), t.end());
            }
            Parameter(group, part == 0 ? name : name + std::to_string(part + 1), Char,
                      {static_cast<int>(width), static_cast<int>(end - begin)}, data, description);
        }
    }
    // Numbers, 255 to a parameter, as Texts splits strings.
    void Floats(int group, const std::string& name, const std::vector<float>& values, const std::string& description)
    {
        // No width calculation is needed: 255 floats take 1020 bytes, far below kMaxRecordData.
        for (size_t part = 0; part == 0 || part * kMaxPerParameter < values.size(); ++part) {
            const size_t begin = part * kMaxPerParameter;
            const size_t end = std::min(values.size(), begin + kMaxPerParameter);
            std::vector<uint8_t> data;
            for (size_t i = begin; i < end; ++i) {
                PutFloat(data, values[i]);
            }
            Parameter(group, part == 0 ? name : name + std::to_string(part + 1), Float,
                      {static_cast<int>(end - begin)}, data, description);
        }
    }
    void Int16s(int group, const std::string& name, const std::vector<int>& values, const std::string& description)
    {
        for (size_t part = 0; part == 0 || part * kMaxPerParameter < values.size(); ++part) {
            const size_t begin = part * kMaxPerParameter;
            const size_t end = std::min(values.size(), begin + kMaxPerParameter);
            Ints(group, part == 0 ? name : name + std::to_string(part + 1),
                 std::vector<int>(values.begin() + static_cast<long>(begin), values.begin() + static_cast<long>(end)),
                 description);
        }
    }
    // The last record points nowhere: its offset word is 0, the end of the section.
    std::vector<uint8_t> Finish()
    {
        // 0 means that no record was begun; a real offset word has at least the two leading bytes
        // before it. Records added after this call would lie behind the end mark, where a reader
        // following the offsets does not get.
        if (mLastOffset > 0) {
            Store16(mBytes, mLastOffset, 0);
        }
        return mBytes;
    }

private:
    // Writes what groups and parameters share and notes where the offset word goes. The caller
    // must append that word next, or mLastOffset points at something else.
    void Start(int group, const std::string& name)
    {
        mBytes.push_back(static_cast<uint8_t>(name.size()));
        mBytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(group)));
        mBytes.insert(mBytes.end(), name.begin(), name.end());
        mLastOffset = mBytes.size();
    }
    std::vector<uint8_t> mBytes;
    size_t mLastOffset = 0;
};

// From 1 to 255: an empty list still gets a valid width, and the result fits a dimension byte. "A"
// and "LASI" give 4, so "A" is stored with three spaces.
size_t Width(const std::vector<std::string>& texts)
{
    size_t width = 1;
    for (const std::string& t : texts) {
        width = std::max(width, std::min<size_t>(t.size(), 255));
    }
    return width;
}

enum GroupId { kPoint = 1, kAnalog = 2, kForcePlatform = 3, kTrial = 4, kManufacturer = 5 };

// The records, without the 4-byte section header. `longForm` lays POINT:FRAMES out as a float
// (the form past kC3dHeaderFrameLimit frames); the data start changes no size.
std::vector<uint8_t> Records(const C3dFacts& f, bool longForm, int dataStart)
{
    ParameterSection s;
    const uint32_t frames = f.frames;
    const int channels = static_cast<int>(f.channels.size());

    s.Group(kPoint, "POINT", "3-D point parameters");
    s.Int(kPoint, "USED", static_cast<int>(f.points.size()), "Number of points in each frame");
    s.Real(kPoint, "SCALE", f.pointScale, "Negative: float data; magnitude: largest coordinate / 32000");
    s.Real(kPoint, "RATE", f.frameRate, "Frames per second");
    s.Int(kPoint, "DATA_START", dataStart, "First block of the frames");
    if (longForm) {
        s.Real(kPoint, "FRAMES", static_cast<float>(frames), "Number of frames");
    } else {
        s.Int(kPoint, "FRAMES", static_cast<int>(frames), "Number of frames");
    }
    s.Real(kPoint, "LONG_FRAMES", static_cast<float>(frames), "Number of frames, past 65535 too");
    s.Text(kPoint, "UNITS", "mm", "Units of the coordinates");
    std::vector<std::string> labels, descriptions;
    // Both lists follow the order of the points, so entry i of each belongs to point i. Their
    // widths differ, so they may split into parts at different counts.
    for (const C3dPoint& p : f.points) {
        labels.push_back(p.label);
        descriptions.push_back(p.description);
    }
    s.Texts(kPoint, "LABELS", labels, Width(labels), "Point labels");
    s.Texts(kPoint, "DESCRIPTIONS", descriptions, Width(descriptions), "Point descriptions");
    s.Text(kPoint, "X_SCREEN", "+X", "Screen x axis");
    s.Text(kPoint, "Y_SCREEN", "+Z", "Screen y axis: z is up");

    s.Group(kAnalog, "ANALOG", "Analog channels");
    s.Int(kAnalog, "USED", channels, "Number of analog channels");
    // The lists are reused; without clearing, the channels would come after the points' labels.
    labels.clear();
    descriptions.clear();
    std::vector<std::string> units;
    for (const C3dChannel& c : f.channels) {
        labels.push_back(c.label);
        descriptions.push_back(c.description);
        units.push_back(c.units);
    }
    s.Texts(kAnalog, "LABELS", labels, Width(labels), "Channel labels");
    s.Texts(kAnalog, "DESCRIPTIONS", descriptions, Width(descriptions), "Channel descriptions");
    s.Real(kAnalog, "GEN_SCALE", 1.0f, "General scale");
    // With a scale of 1, an offset of 0 and GEN_SCALE 1, a reader's scaling leaves the stored
    // samples unchanged.
    s.Floats(kAnalog, "SCALE", std::vector<float>(f.channels.size(), 1.0f), "Scale of each channel");
    s.Int16s(kAnalog, "OFFSET", std::vector<int>(f.channels.size(), 0), "Offset of each channel");
    s.Texts(kAnalog, "UNITS", units, Width(units), "Units of each channel");
    s.Real(kAnalog, "RATE", f.frameRate * static_cast<float>(f.analogSamplesPerFrame),
           "Samples per second: a whole multiple of POINT:RATE");
    s.Text(kAnalog, "FORMAT", "SIGNED", "Analog values are signed");
    s.Int(kAnalog, "BITS", 16, "Converter resolution");

    s.Group(kForcePlatform, "FORCE_PLATFORM", "Force plates");
    const int plates = static_cast<int>(f.plates.size());
    s.Int(kForcePlatform, "USED", plates, "Number of force plates");
    s.Ints(kForcePlatform, "TYPE", std::vector<int>(f.plates.size(), 2), "Type 2: Fx, Fy, Fz, Mx, My, Mz");
    s.Ints(kForcePlatform, "ZERO", {0, 0}, "Frames of the baseline: none (the server's values are zeroed)");
    std::vector<uint8_t> corners, origin, channel;
    for (const C3dPlate& p : f.plates) {
        // The order of appending must match the dimensions below, first one fastest: x, y, z, then
        // the corner, then the plate. Two plates give 3 * 4 * 2 = 24 floats.
        for (const auto& corner : p.cornersMm) {
            for (float v : corner) {
                PutFloat(corners, v);
            }
        }
        for (float v : p.originMm) {
            PutFloat(origin, v);
        }
        for (int c : p.channels) {
            Put16(channel, c);
        }
    }
    s.Parameter(kForcePlatform, "CORNERS", Float, {3, 4, plates}, corners, "Corners in the lab, mm");
    s.Parameter(kForcePlatform, "ORIGIN", Float, {3, plates}, origin,
                "From the plate's origin to the centre of its surface, plate axes, mm");
    s.Parameter(kForcePlatform, "CHANNEL", Int16, {6, plates}, channel, "ANALOG channels of Fx, Fy, Fz, Mx, My, Mz");

    s.Group(kTrial, "TRIAL", "Trial");
    s.Ints(kTrial, "ACTUAL_START_FIELD", {1, 0}, "First frame: low word, high word");
    // Frames count from 1, so the last frame's number is the count. 70000 is split into 4464 and
    // 1, as 65536 + 4464.
    s.Ints(kTrial, "ACTUAL_END_FIELD", {static_cast<int>(frames & 0xFFFF), static_cast<int>(frames >> 16)},
           "Last frame: low word, high word");
    s.Real(kTrial, "CAMERA_RATE", f.frameRate, "Frames per second");

    s.Group(kManufacturer, "MANUFACTURER", "Writer of the file");
    s.Text(kManufacturer, "COMPANY", "Tavlex", "");
    s.Text(kManufacturer, "SOFTWARE", f.software, "");
    return s.Finish();
}

} // namespace

int C3dParameterBlocks(const C3dFacts& facts)
{
    // The long form is the larger (a float where the short one has an int16).
    C3dFacts probe = facts;
    // The count changes no size once the long form is fixed, so the result is the same however
    // many frames there are.
    probe.frames = 0;
    const size_t bytes = 4 + Records(probe, true, 0).size();
    // Rounds up to whole blocks: with 512-byte blocks, 512 bytes take one and 513 take two.
    return static_cast<int>((bytes + kC3dBlockBytes - 1) / kC3dBlockBytes);
}

// Blocks are numbered from 1: the header is block 1 and the parameters start at 2. With 5
// parameter blocks they fill 2 to 6, and the frames start at 7.
int C3dDataStart(const C3dFacts& facts) { return 2 + C3dParameterBlocks(facts); }

std::vector<uint8_t> C3dHeader(const C3dFacts& f)
{
    std::vector<uint8_t> h(kC3dBlockBytes, 0);
    h[0] = 2; // the parameters start in block 2
    h[1] = kKey;
    const int channels = static_cast<int>(f.channels.size());
    Store16(h, 2, static_cast<int>(f.points.size()));
    // Analog values in one frame over all channels: 8 channels at 10 samples give 80.
    Store16(h, 4, channels * f.analogSamplesPerFrame);
    Store16(h, 6, 1);
    // The last frame, held at the limit for longer recordings; POINT:LONG_FRAMES and
    // TRIAL:ACTUAL_END_FIELD carry the full count.
    Store16(h, 8, static_cast<int>(std::min(f.frames, kC3dHeaderFrameLimit)));
    Store16(h, 10, 0); // no interpolation
    StoreFloat(h, 12, f.pointScale);
    Store16(h, 16, C3dDataStart(f));
    Store16(h, 18, f.analogSamplesPerFrame);
    StoreFloat(h, 20, f.frameRate);
    Store16(h, 298, 12345); // events have 4-character labels
    Store16(h, 300, 0);     // and there are none
    return h;
}

std::vector<uint8_t> C3dParameters(const C3dFacts& facts)
{
    const int blocks = C3dParameterBlocks(facts);
    std::vector<uint8_t> out = {1, kKey, static_cast<uint8_t>(blocks), kProcessorIntel};
    // The form follows the real frame count here. The short one is two bytes smaller than what was
    // measured, so it fits in `blocks` as well. `2 + blocks` equals C3dDataStart without building
    // the records again.
    const std::vector<uint8_t> records = Records(facts, facts.frames > kC3dHeaderFrameLimit, 2 + blocks);
    out.insert(out.end(), records.begin(), records.end());
    // Fills the last block with zeros, so that the frames begin on a block boundary.
    out.resize(static_cast<size_t>(blocks) * kC3dBlockBytes, 0);
    return out;
}

float C3dResidualWord(double residualMm, double pointScale)
{
    // A negative residual is C3D's mark for a point that was not measured.
    if (residualMm < 0) {
        return -1.0f;
    }
    if (residualMm == 0) {
        return 0.0f;
    }
    // A measured residual never reads as 0, which means "processed".
    const double units = std::round(residualMm / std::fabs(pointScale));
    // In units of the scale's magnitude, as its sign just marks float data. At a scale of -0.1,
    // 0.73 mm gives 7, 0.01 mm rounds to 0 and is raised to 1, and 40 mm gives 400, held at 255,
    // the most one byte can carry.
    return static_cast<float>(std::max(1.0, std::min(255.0, units)));
}

} // namespace tavlexexport
