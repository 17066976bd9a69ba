// C3dReader.cpp - reading C3D files for the tests.
#include "C3dReader.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace c3dtest {

namespace {

// Reads a whole C3D file into memory, decodes header, parameter section and frames into a C3d, and
// cross-checks the values the format stores more than once. Findings are collected as text in
// `problems`; reading goes on after a mismatch and stops early only where the layout can no longer
// be followed. Parameters are gathered first and filed under "GROUP:NAME", because the later
// checks look them up by that key. The byte readers at the top take little-endian values and do no
// bounds checks, so callers must know that the bytes exist.
unsigned U16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// The cast to int16_t restores the sign: bytes FF FF are 65535 from U16 and -1 here.
int S16(const std::vector<uint8_t>& b, size_t at) { return static_cast<int16_t>(U16(b, at)); }
float F32(const std::vector<uint8_t>& b, size_t at)
{
    // The top byte is widened before the shift because a byte of 128 or more, shifted by 24, does
    // not fit a signed int.
    uint32_t bits = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    float f;
    // Copying the bits avoids the undefined behaviour of reading an integer through a float
    // pointer.
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

// The index counts elements, not bytes. Int and Word read the same two bytes as signed and
// unsigned; the caller picks the accessor that fits `type`, as nothing here checks it.
int Parameter::Int(size_t i) const { return S16(data, i * 2); }
unsigned Parameter::Word(size_t i) const { return U16(data, i * 2); }
float Parameter::Float(size_t i) const { return F32(data, i * 4); }
size_t Parameter::Count() const
{
    // Starting from 1 makes a parameter without dimensions a single value; a dimension of 0 makes
    // the count 0.
    size_t n = 1;
    for (int d : dims) {
        n *= static_cast<size_t>(d);
    }
    return n;
}
// Splits a char array into its entries: the first dimension is the width of each, the second their
// number. With dims [4, 2], "A   BC  " gives "A" and "BC". Another type, or no dimensions, gives
// an empty list.
std::vector<std::string> Parameter::Strings() const
{
    std::vector<std::string> out;
    if (type != -1 || dims.empty()) {
        return out;
    }
    const size_t width = static_cast<size_t>(dims[0]);
    const size_t count = dims.size() > 1 ? static_cast<size_t>(dims[1]) : 1;
    for (size_t i = 0; i < count && width > 0; ++i) {
        std::string s(data.begin() + static_cast<long>(i * width), data.begin() + static_cast<long>((i + 1) * width));
        // Entries are padded with spaces to the common width, so only trailing spaces go.
        while (!s.empty() && s.back() == ' ') {
            s.pop_back();
        }
        out.push_back(s);
    }
    return out;
}

const Parameter* C3d::Find(const std::string& name) const
{
    const auto it = parameters.find(name);
    return it == parameters.end() ? nullptr : &it->second;
}

// Expects a fresh `c` and an empty `problems`: parameters left from an earlier read would be
// reported as duplicates, and an old problem would make the result false.
bool ReadC3d(const std::string& path, C3d& c, std::vector<std::string>& problems)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto problem = [&](const std::string& text) { problems.push_back(text); };
    // A file that cannot be opened reads as empty and ends here too.
    if (b.size() < 1024) {
        problem("shorter than a header and a parameter block");
        return false;
    }
    if (b.size() % 512 != 0) {
        problem("not a whole number of 512-byte blocks");
    }
    c.parameterBlock = b[0];
    c.key = b[1];
    c.points = static_cast<int>(U16(b, 2));
    c.analogPerFrame = static_cast<int>(U16(b, 4));
    c.firstFrame = static_cast<int>(U16(b, 6));
    c.lastFrame = static_cast<int>(U16(b, 8));
    c.scale = F32(b, 12);
    c.dataStart = static_cast<int>(U16(b, 16));
    c.samplesPerFrame = static_cast<int>(U16(b, 18));
    c.rate = F32(b, 20);
    c.eventKey = static_cast<int>(U16(b, 298));
    if (c.key != 0x50) {
        problem("header byte 2 is not 0x50");
    }
    if (c.parameterBlock < 2) {
        problem("parameter block pointer below 2");
        return false;
    }
    // Block numbers in the file count from 1, so block 2 starts at byte 512.
    const size_t start = static_cast<size_t>(c.parameterBlock - 1) * 512;
    if (start + 4 > b.size()) {
        problem("parameter block past the end");
        return false;
    }
    c.parameterBlocks = b[start + 2];
    c.processor = b[start + 3];
    if (c.processor != 84) {
        problem("processor type is not Intel (84)");
    }
    const size_t end = start + static_cast<size_t>(c.parameterBlocks) * 512;
    if (end > b.size()) {
        problem("parameter section past the end of the file");
        return false;
    }
    // Groups and parameters.
    std::map<int, std::string> groups;
    struct Pending {
        int group;
        std::string name;
        Parameter p;
    };
    // Parameters wait here until all records are read, since a parameter may stand before the
    // group it belongs to.
    std::vector<Pending> pending;
    size_t at = start + 4;
    // The cap ends the walk when a bad offset leads back to an earlier record and the chain would
    // loop.
    for (int records = 0; records < 100000; ++records) {
        if (at + 2 > end) {
            problem("parameter records run past the section");
            break;
        }
        // The format marks a locked record by a negative name length, so only the magnitude
        // counts. A length of 0 ends the records.
        const int nameLength = std::abs(static_cast<int8_t>(b[at]));
        const int id = static_cast<int8_t>(b[at + 1]);
        if (nameLength == 0) {
            break;
        }
        if (at + 2 + static_cast<size_t>(nameLength) + 2 > end) {
            problem("a record's name runs past the section");
            break;
        }
        std::string name(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(at + 2 + nameLength));
        const size_t offsetAt = at + 2 + static_cast<size_t>(nameLength);
        const int offset = S16(b, offsetAt);
        size_t p = offsetAt + 2;
        // A negative id defines a group and a positive one names the group a parameter belongs to,
        // so id -3 defines the group that parameters with id 3 refer to.
        if (id < 0) {
            if (groups.count(-id)) {
                problem("group id " + std::to_string(-id) + " defined twice");
            }
            groups[-id] = name;
            if (p + 1 > end || p + 1 + b[p] > end) {
                problem("group " + name + " runs past the section");
                break;
            }
            // Steps over the description: one length byte, then that many characters.
            p += 1 + b[p];
        } else {
            Pending item{id, name, {}};
            if (p + 2 > end) {
                problem(name + " runs past the section");
                break;
            }
            item.p.type = static_cast<int8_t>(b[p]);
            const int dimCount = b[p + 1];
            p += 2;
            if (item.p.type != -1 && item.p.type != 1 && item.p.type != 2 && item.p.type != 4) {
                problem(name + ": type " + std::to_string(item.p.type));
            }
            if (dimCount > 7 || p + static_cast<size_t>(dimCount) > end) {
                problem(name + ": bad dimensions");
                break;
            }
            for (int d = 0; d < dimCount; ++d) {
                item.p.dims.push_back(b[p + static_cast<size_t>(d)]);
            }
            p += static_cast<size_t>(dimCount);
            // The magnitude of the type is the element size in bytes, -1 being characters. A float
            // array [3, 4, 2] takes 24 * 4 = 96 bytes.
            const size_t bytes = item.p.Count() * static_cast<size_t>(std::abs(item.p.type));
            // The extra byte is the description length, which is read right after the data.
            if (p + bytes + 1 > end) {
                problem(name + ": data past the section");
                break;
            }
            item.p.data.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + bytes));
            p += bytes;
            p += 1 + b[p];
            pending.push_back(item);
        }
        // An offset of 0 marks the last record. The test comes after the record was stored, so
        // that record is kept.
        if (offset == 0) {
            break;
        }
        // The offset counts from its own position. For a group POINT without description whose
        // offset field is at 523, the record ends before 526, so the offset must be 3.
        if (offsetAt + static_cast<size_t>(offset) != p) {
            problem("record " + name + ": next-record offset " + std::to_string(offset) + " does not point past it");
        }
        // The stored offset is followed even after a mismatch, as another reader of the file would
        // do.
        at = offsetAt + static_cast<size_t>(offset);
    }
    for (Pending& item : pending) {
        const auto g = groups.find(item.group);
        if (g == groups.end()) {
            problem(item.name + " belongs to no group");
            continue;
        }
        const std::string key = g->second + ":" + item.name;
        if (c.parameters.count(key)) {
            problem(key + " twice");
        }
        // When a key comes twice, the later record replaces the earlier one.
        c.parameters[key] = item.p;
    }

    // Returns null for a missing parameter and for one of the wrong type, so a caller with a
    // non-null result can use the accessor of the type it asked for.
    auto need = [&](const std::string& name, int type) -> const Parameter* {
        const Parameter* p = c.Find(name);
        if (p == nullptr) {
            problem(name + " missing");
        } else if (p->type != type) {
            problem(name + " has type " + std::to_string(p->type) + ", not " + std::to_string(type));
            return nullptr;
        }
        return p;
    };
    // Label lists: NAME, NAME2, ...; each part one width; together `count` entries.
    auto labels = [&](const std::string& name, size_t count) {
        std::vector<std::string> all;
        // Stops at the first missing part: with NAME and NAME3 but no NAME2, only NAME is read and
        // the count check below reports the shortage.
        for (int part = 1; part < 100; ++part) {
            const Parameter* p = c.Find(part == 1 ? name : name + std::to_string(part));
            if (p == nullptr) {
                break;
            }
            if (p->type != -1 || p->dims.size() != 2) {
                problem(name + " is not a char array of two dimensions");
                break;
            }
            if (p->dims[1] > 255) {
                problem(name + " holds more than 255");
            }
            const std::vector<std::string> s = p->Strings();
            all.insert(all.end(), s.begin(), s.end());
        }
        // A missing list shows up here as 0 labels, so it passes when no entries are expected.
        if (all.size() != count) {
            problem(name + " holds " + std::to_string(all.size()) + " labels for " + std::to_string(count));
        }
        return all;
    };

    const Parameter* used = need("POINT:USED", 2);
    const Parameter* dataStart = need("POINT:DATA_START", 2);
    const Parameter* scale = need("POINT:SCALE", 4);
    const Parameter* rate = need("POINT:RATE", 4);
    const Parameter* frames = c.Find("POINT:FRAMES");
    need("POINT:UNITS", -1);
    if (used && static_cast<int>(used->Word()) != c.points) {
        problem("header points differ from POINT:USED");
    }
    if (dataStart && static_cast<int>(dataStart->Word()) != c.dataStart) {
        problem("header data start differs from POINT:DATA_START");
    }
    // Both are 1-based block numbers. Three parameter blocks from block 2 fill blocks 2 to 4, so
    // the data may start at 5 at the earliest.
    if (c.dataStart < c.parameterBlock + c.parameterBlocks) {
        problem("data start inside the parameter section");
    }
    if (scale && scale->Float() != c.scale) {
        problem("header scale differs from POINT:SCALE");
    }
    // A negative scale is how the format marks frames stored as floats, the only kind decoded
    // below. Written as a negation, the test also catches NaN.
    if (!(c.scale < 0)) {
        problem("POINT:SCALE not negative (float data)");
    }
    if (rate && rate->Float() != c.rate) {
        problem("header rate differs from POINT:RATE");
    }
    if (frames == nullptr) {
        problem("POINT:FRAMES missing");
    } else if (frames->type == 2) {
        // Read unsigned, so that one 16-bit word can count up to 65535 frames.
        c.frames = frames->Word();
    } else if (frames->type == 4) {
        c.frames = static_cast<uint32_t>(frames->Float());
    } else {
        problem("POINT:FRAMES neither int16 nor float");
    }
    // Both ends are included: frames 1 to 500 make 500.
    const uint32_t headerFrames = static_cast<uint32_t>(c.lastFrame - c.firstFrame + 1);
    if (c.frames <= 65535) {
        if (headerFrames != c.frames) {
            problem("header frames differ from POINT:FRAMES");
        }
        if (frames && frames->type != 2) {
            problem("POINT:FRAMES is not int16 for a short file");
        }
    } else {
        // The header's frame numbers are 16 bits wide, so for a long file the last one stays at
        // the maximum and the true count is checked against the parameters below.
        if (c.lastFrame != 65535) {
            problem("header last frame of a long file is not 65535");
        }
        const Parameter* longFrames = need("POINT:LONG_FRAMES", 4);
        if (longFrames && static_cast<uint32_t>(longFrames->Float()) != c.frames) {
            problem("POINT:LONG_FRAMES differs from POINT:FRAMES");
        }
        const Parameter* endField = need("TRIAL:ACTUAL_END_FIELD", 2);
        const Parameter* startField = need("TRIAL:ACTUAL_START_FIELD", 2);
        if (endField && startField && endField->Count() == 2 && startField->Count() == 2) {
            // The low word comes first. With 70000 frames starting at 1, the start is (1, 0) and
            // the end is (4464, 1), since 65536 + 4464 = 70000.
            const uint32_t first = startField->Word(0) + (startField->Word(1) << 16);
            const uint32_t last = endField->Word(0) + (endField->Word(1) << 16);
            if (last - first + 1 != c.frames) {
                problem("TRIAL:ACTUAL_START_FIELD/END_FIELD differ from POINT:FRAMES");
            }
        } else {
            problem("TRIAL fields are not two words");
        }
    }
    c.pointLabels = labels("POINT:LABELS", static_cast<size_t>(c.points));
    // A set drops duplicates, so a smaller set means that a label repeats.
    if (std::set<std::string>(c.pointLabels.begin(), c.pointLabels.end()).size() != c.pointLabels.size()) {
        problem("point labels repeat");
    }

    // Analog: every parameter present even without channels.
    const Parameter* analogUsed = need("ANALOG:USED", 2);
    const Parameter* analogRate = need("ANALOG:RATE", 4);
    const Parameter* genScale = need("ANALOG:GEN_SCALE", 4);
    const Parameter* analogScale = need("ANALOG:SCALE", 4);
    const Parameter* analogOffset = need("ANALOG:OFFSET", 2);
    need("ANALOG:UNITS", -1);
    need("ANALOG:FORMAT", -1);
    need("ANALOG:BITS", 2);
    c.channels = analogUsed ? analogUsed->Int() : 0;
    c.analogLabels = labels("ANALOG:LABELS", static_cast<size_t>(c.channels));
    if (analogRate && rate) {
        const double ratio = analogRate->Float() / rate->Float();
        // With points at 120 and analog at 1200 the ratio is 10, which must also be the header's
        // samples per frame. The tolerance allows for rounding in the stored floats.
        if (std::fabs(ratio - std::round(ratio)) > 1e-6 || ratio < 1) {
            problem("ANALOG:RATE is not a whole multiple of POINT:RATE");
        } else if (static_cast<int>(std::round(ratio)) != c.samplesPerFrame) {
            problem("header samples per frame differ from ANALOG:RATE / POINT:RATE");
        }
    }
    // The header counts values, not channels: 6 channels at 10 samples per frame give 60.
    if (c.analogPerFrame != c.channels * c.samplesPerFrame) {
        problem("header analog values per frame differ from ANALOG:USED x samples per frame");
    }
    if (genScale && genScale->Float() != 1.0f) {
        problem("ANALOG:GEN_SCALE is not 1");
    }
    // A dimension is a single byte, so a one-dimensional list ends at 255 values even when there
    // are more channels.
    if (analogScale && static_cast<int>(analogScale->Count()) != std::min(c.channels, 255)) {
        problem("ANALOG:SCALE does not hold one value per channel");
    }
    if (analogOffset && static_cast<int>(analogOffset->Count()) != std::min(c.channels, 255)) {
        problem("ANALOG:OFFSET does not hold one value per channel");
    }

    // Force plates: channels 1-based and within ANALOG:USED.
    const Parameter* plates = need("FORCE_PLATFORM:USED", 2);
    const int plateCount = plates ? plates->Int() : 0;
    const Parameter* type = need("FORCE_PLATFORM:TYPE", 2);
    const Parameter* channel = need("FORCE_PLATFORM:CHANNEL", 2);
    const Parameter* corners = need("FORCE_PLATFORM:CORNERS", 4);
    const Parameter* origin = need("FORCE_PLATFORM:ORIGIN", 4);
    need("FORCE_PLATFORM:ZERO", 2);
    if (type && static_cast<int>(type->Count()) != plateCount) {
        problem("FORCE_PLATFORM:TYPE count");
    }
    if (channel) {
        if (channel->dims.size() != 2 || channel->dims[0] != 6 || channel->dims[1] != plateCount) {
            problem("FORCE_PLATFORM:CHANNEL is not [6, plates]");
        } else {
            // Without plates the dimensions are [6, 0], the count is 0 and no channel is checked.
            for (size_t i = 0; i < channel->Count(); ++i) {
                if (channel->Int(i) < 1 || channel->Int(i) > c.channels) {
                    problem("FORCE_PLATFORM:CHANNEL " + std::to_string(channel->Int(i)) + " outside 1.." +
                            std::to_string(c.channels));
                }
            }
        }
    }
    // Three coordinates for each of four corners, per plate.
    if (corners && (corners->dims.size() != 3 || corners->dims[0] != 3 || corners->dims[1] != 4 ||
                    corners->dims[2] != plateCount)) {
        problem("FORCE_PLATFORM:CORNERS is not [3, 4, plates]");
    }
    if (origin && (origin->dims.size() != 2 || origin->dims[0] != 3 || origin->dims[1] != plateCount)) {
        problem("FORCE_PLATFORM:ORIGIN is not [3, plates]");
    }

    // The frames.
    c.frameFloats = static_cast<size_t>(c.points) * 4 + static_cast<size_t>(c.channels * c.samplesPerFrame);
    const size_t dataAt = static_cast<size_t>(c.dataStart - 1) * 512;
    const size_t bytes = c.frameFloats * 4 * c.frames;
    // Checked before the resize, so a short file leaves c.data untouched. The result is false here
    // because a problem was just added.
    if (dataAt + bytes > b.size()) {
        problem("the file ends before its last frame");
        return problems.empty();
    }
    c.data.resize(c.frameFloats * c.frames);
    for (size_t i = 0; i < c.data.size(); ++i) {
        c.data[i] = F32(b, dataAt + i * 4);
    }
    return problems.empty();
}

} // namespace c3dtest
