// CsvFormat.cpp - rigid body poses as CSV rows, and the rigid body names they carry.
#include <cstdio>

#include "OutputFormats.h"

namespace tavlextool {

namespace {

// Text without a comma, quote or newline passes unchanged. Otherwise it is wrapped in quotes and
// inner quotes are doubled, so a"b becomes "a""b".
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

} // namespace

// Null descriptions give an empty map, and CsvRows then leaves the name column blank. If two rigid
// bodies share an id, the later one's name stays.
std::map<int, std::string> RigidBodyNames(const sDataDescriptions* descriptions)
{
    std::map<int, std::string> names;
    if (descriptions == nullptr) {
        return names;
    }
    for (int i = 0; i < BoundedCount(descriptions->count, TAVLEX_MAX_DESCRIPTIONS); ++i) {
        const sDataDescription& entry = descriptions->descriptions[i];
        // The type must be checked before the cast, because `data` is untyped and only this type
        // makes it a rigid body description.
        if (entry.type == DescriptionType_RigidBody && entry.data != nullptr) {
            const auto& rb = *static_cast<const sRigidBodyDescription*>(entry.data);
            names[rb.id] = FieldText(rb.name, sizeof rb.name);
        }
    }
    return names;
}

std::string CsvHeader()
{
    // These eleven columns must keep the order of the format string in CsvRows; change both
    // together.
    return "frameNumber,timestamp,id,name,x,y,z,qx,qy,qz,qw\n";
}

std::string CsvRows(const sFrameOfMocapData& frame, const std::map<int, std::string>& names)
{
    std::string rows;
    char line[512];
    for (int i = 0; i < BoundedCount(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES); ++i) {
        const sRigidBodyData& b = frame.rigidBodies[i];
        // An id missing from `names` still gets its row, with an empty name field.
        const auto name = names.find(b.id);
        // %.9g gives back every float exactly.
        std::snprintf(line, sizeof line, "%d,%.17g,%d,%s,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", frame.frameNumber,
                      frame.timestamp, b.id, name == names.end() ? "" : CsvField(name->second).c_str(), b.x, b.y,
                      b.z, b.qx, b.qy, b.qz, b.qw);
        rows += line;
    }
    return rows;
}

} // namespace tavlextool
