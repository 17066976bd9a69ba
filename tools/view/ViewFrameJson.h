// ViewFrameJson.h - what `tavlex view` sends to the browser page: a frame reduced to what the
// scene draws, and the scene (server, up axis, names, skeleton links, plate outlines), as JSON.
//
// A frame is first copied into a ViewFrame on the library's data thread (a plain copy into
// vectors whose capacity is kept, so the callback stays short and allocates nothing once warm)
// and turned into JSON only for the frames that actually go to the page.
#ifndef TAVLEX_TOOL_VIEW_FRAME_JSON_H
#define TAVLEX_TOOL_VIEW_FRAME_JSON_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TavlexTypes.h"

namespace tavlexview {

using Json = nlohmann::ordered_json;

struct ViewPose {
    int32_t id = 0;
    std::array<float, 3> position{};
    std::array<float, 4> orientation{0.0f, 0.0f, 0.0f, 1.0f}; // qx, qy, qz, qw
};

struct ViewSkeleton {
    int32_t id = 0;
    std::vector<ViewPose> bones; // ids are the bone's id within its skeleton
};

struct ViewPlate {
    int32_t id = 0;
    std::vector<float> channels; // the newest value of each channel, in channel order
};

struct ViewFrame {
    int32_t frameNumber = 0;
    double timestamp = 0.0;
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    std::vector<ViewPose> rigidBodies;
    std::vector<ViewSkeleton> skeletons;
    std::vector<float> labeledMarkers; // x, y, z, x, y, z, ...
    std::vector<int32_t> labeledMarkerIds;
    std::vector<float> otherMarkers; // x, y, z, ...
    std::vector<ViewPlate> forcePlates;
};

// Copies what the page draws from `frame` into `view`, keeping the vectors' capacity. Counts are
// clamped to the record's capacities and sections whose array is missing are empty.
void CopyViewFrame(const sFrameOfMocapData& frame, ViewFrame& view);

// {"frameNumber", "timestamp", "timecode", "rigidBodies": [{"id", "position", "orientation"}],
//  "skeletons": [{"id", "bones": [...]}], "labeledMarkers": [x, y, z, ...], "labeledMarkerIds",
//  "otherMarkers", "forcePlates": [{"id", "channels"}]}. A coordinate that is not finite is null.
Json ViewFrameToJson(const ViewFrame& view);

enum class UpAxis { Y, Z };
const char* UpAxisName(UpAxis axis);

// The up axis from the force plates' corners: plates lie on the floor, so the axis along which
// their corners do not vary is up. Y when there are no plates or they do not tell.
UpAxis UpAxisFromPlates(const sDataDescriptions* descriptions);

// {"server": {"application", "version", "protocol", "address"}, "upAxis": "y"|"z",
//  "rigidBodies": [{"id", "name", "parentId"}], "skeletons": [{"id", "name", "bones": [{"id",
//  "name", "parentId"}]}], "forcePlates": [{"id", "label", "corners": [[x, y, z] x 4],
//  "channelNames"}], "markerSets": [names]}. `descriptions` may be null (none received).
Json ViewSceneToJson(const sServerDescription& server, const sDataDescriptions* descriptions, UpAxis up);

// One Server-Sent Event: "event: NAME\ndata: TEXT\n\n". `data` holds no line break (JSON dumped
// without indentation), so it is one data line.
std::string SseEvent(const std::string& name, const std::string& data);

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_FRAME_JSON_H
