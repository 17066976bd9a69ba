// OutputFormats.h - frames and descriptions as JSON (JsonFormat.cpp), as CSV rows of rigid body
// poses (CsvFormat.cpp) and as readable text (TextFormat.cpp). Built on the public headers only.
#ifndef TAVLEX_TOOL_OUTPUT_FORMATS_H
#define TAVLEX_TOOL_OUTPUT_FORMATS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "TavlexClient.h"

namespace tavlextool {

using Json = nlohmann::ordered_json;

// A count from a record, kept within the capacity of its array.
template <typename T>
int BoundedCount(T count, int capacity)
{
    return std::max(0, std::min(static_cast<int>(count), capacity));
}

// A fixed-size name field, read no further than its size.
inline std::string FieldText(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// ---- JSON -----------------------------------------------------------------------------------------
// Every section of a frame.
Json FrameToJson(const sFrameOfMocapData& frame);
Json DescriptionsToJson(const sDataDescriptions& descriptions);
Json ServerToJson(const sServerDescription& server);

// ---- Text -----------------------------------------------------------------------------------------
// A readable tree of the descriptions.
std::string DescriptionsToText(const sDataDescriptions& descriptions);
std::string TimecodeText(uint32_t timecode, uint32_t subframe);

// ---- CSV ------------------------------------------------------------------------------------------
// Rigid body poses: one header row, then one row per rigid body per frame.
std::string CsvHeader();
std::string CsvRows(const sFrameOfMocapData& frame, const std::map<int, std::string>& names);

// Rigid body id -> name, from the rigid body descriptions.
std::map<int, std::string> RigidBodyNames(const sDataDescriptions* descriptions);

} // namespace tavlextool

#endif // TAVLEX_TOOL_OUTPUT_FORMATS_H
