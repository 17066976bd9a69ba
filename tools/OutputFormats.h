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
#include "TavlexFrameSections.h"

namespace tavlextool {

using Json = nlohmann::ordered_json;

// A count from a record, kept within the capacity of its array.
using tavlex::BoundedCount;

// A fixed-size name field, read no further than its size.
inline std::string FieldText(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// ---- JSON -----------------------------------------------------------------------------------------
// Text from the wire made fit for JSON, which must be UTF-8: valid UTF-8 stays as it is, and every
// other byte is spelled as the four characters \xHH, so a name with byte 0x80 still shows which
// byte it held (a replacement character would hide it); a backslash of the text is doubled, so
// that the text "\x80" and the byte 0x80 never read the same.
std::string WireText(const char* text, size_t size);
// The JSON text of `value` (one line when indent < 0). Never throws on bad UTF-8: anything that
// escaped WireText is replaced, since a throw in a frame callback would end the tool.
std::string JsonText(const Json& value, int indent = -1);

// Every section of a frame.
Json FrameToJson(const sFrameOfMocapData& frame);
Json DescriptionsToJson(const sDataDescriptions& descriptions);
Json ServerToJson(const sServerDescription& server);

// ---- Text -----------------------------------------------------------------------------------------
// A readable tree of the descriptions.
std::string DescriptionsToText(const sDataDescriptions& descriptions);
std::string TimecodeText(uint32_t timecode, uint32_t subframe);
// How the server says it streams: "multicast 239.255.42.99:1511" or "unicast, data port 1511";
// empty when its host information does not tell (the short form of older servers).
std::string StreamingText(const sServerDescription& server);

// ---- CSV ------------------------------------------------------------------------------------------
// Rigid body poses: one header row, then one row per rigid body per frame.
std::string CsvHeader();
std::string CsvRows(const sFrameOfMocapData& frame, const std::map<int, std::string>& names);

// Rigid body id -> name, from the rigid body descriptions.
std::map<int, std::string> RigidBodyNames(const sDataDescriptions* descriptions);

} // namespace tavlextool

#endif // TAVLEX_TOOL_OUTPUT_FORMATS_H
