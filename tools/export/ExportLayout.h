// ExportLayout.h - what an export file holds, taken once from the descriptions: the points (every
// marker of every marker set, then each rigid body's origin), the analog channels (force plates,
// then other devices), the force plates' geometry and the skeletons' bone trees, all with the
// names the files carry. The writers (C3D, BVH, CSV) share it and read frames through it.
#ifndef TAVLEX_EXPORT_LAYOUT_H
#define TAVLEX_EXPORT_LAYOUT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "TavlexTypes.h"

namespace tavlexexport {

// The up axis of the recorded data. The files are written in their own conventions: C3D and CSV
// with z up, BVH with y up; this says how to turn the recording's axes into those.
enum class UpAxis { Y, Z };

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
struct Quat {
    double x = 0, y = 0, z = 0, w = 1;
};

// A proper rotation between the recording's axes and a file's: positions and the vector part of
// quaternions move alike, so handedness and rotations stay what they were.
struct AxisTurn {
    // Each output axis as (source axis index, sign).
    int from[3] = {0, 1, 2};
    double sign[3] = {1, 1, 1};
    Vec3 Apply(double x, double y, double z) const;
    Quat Apply(const Quat& q) const;
};
// Recording axes to z up: a y-up recording is turned +90 degrees about x (y becomes z).
AxisTurn ToZUp(UpAxis recorded);
// Recording axes to y up: a z-up recording is turned -90 degrees about x (z becomes y).
AxisTurn ToYUp(UpAxis recorded);

// One point of the C3D file and the CSV: marker `index` of the marker set `setName`, or the
// origin of the rigid body `bodyId`.
struct PointSource {
    enum Kind { Marker, BodyOrigin } kind = Marker;
    std::string setName; // as the frames name it
    int index = 0;
    int32_t bodyId = 0;
    std::string label;       // "Set:Marker" or the body's name, printable ASCII, unique
    std::string description; // what it is, in words
};

// One analog channel: channel `channel` of the plate (or device) with identifier `ownerId`.
struct AnalogSource {
    bool plate = true;
    int32_t ownerId = 0;
    int channel = 0;
    std::string label; // "Plate:Channel", printable ASCII, unique
    std::string description;
    std::string units; // "N", "N.mm" or empty (values as the server sends them)
    double factor = 1; // wire value -> file value (1000 for moments: N.m on the wire, N.mm in the file)
};

// A force plate as C3D describes it (type 2: Fx, Fy, Fz, Mx, My, Mz).
struct PlateGeometry {
    int32_t id = 0;
    std::array<Vec3, 4> cornersMetres{}; // recording axes
    Vec3 originMetres;                   // plate axes: the description's origin
    std::array<int, 6> analogIndex{};    // 0-based index in the analog channels of Fx..Mz
};

struct Bone {
    int32_t id = 0;
    std::string name; // no white space
    int parent = -1;  // index in the skeleton's bones, -1 for a root
    Vec3 offsetMetres; // from the parent, in the parent's axes (recording axes)
};

struct SkeletonTree {
    int32_t id = 0;
    std::string name;
    std::vector<Bone> bones; // parents before children
    std::vector<std::string> dropped; // bones left out (a cycle or a missing parent chain)
};

struct ExportLayout {
    std::vector<PointSource> points;
    std::vector<AnalogSource> analog;
    std::vector<PlateGeometry> plates;   // plates that carry the six force and moment channels
    std::vector<std::string> platesLeftOut; // plates without them: their channels stay analog only
    std::vector<SkeletonTree> skeletons;
    int markerSetCount = 0, rigidBodyCount = 0;
};

// The layout of the descriptions (null: an empty layout).
ExportLayout LayoutFromDescriptions(const sDataDescriptions* descriptions);

// A name from the wire made fit for a C3D label or a BVH joint name: printable ASCII without
// spaces; other bytes become '_', and an empty name becomes `fallback`.
std::string PlainName(const char* text, size_t size, const std::string& fallback);

// Where each point is in one frame: its position in metres (recording axes) and whether the
// frame holds it. `bodyFlagsCarried`: the frames carry rigid body flags (protocol 2.6 and later),
// so an untracked body can be told from a tracked one.
struct PointSample {
    float x = 0, y = 0, z = 0;
    bool valid = false;
    double errorMetres = 0; // 0 when the stream gives none
};
class FramePoints {
public:
    explicit FramePoints(const ExportLayout& layout) : mLayout(layout) {}
    void Read(const sFrameOfMocapData& frame, bool bodyFlagsCarried, std::vector<PointSample>& out);

private:
    const ExportLayout& mLayout;
    std::vector<int> mSetIndex;  // per point: index of its marker set in the last frame
    std::vector<int> mBodyIndex; // per point: index of its body in the last frame
};

// The value of one analog channel at sample `sample` of a frame (file units); false when the
// frame does not carry that channel. A frame with fewer samples repeats its last one.
bool AnalogValue(const sFrameOfMocapData& frame, const AnalogSource& source, int sample, float& value);
// The most samples any described channel carries in this frame.
int AnalogSamplesIn(const sFrameOfMocapData& frame, const ExportLayout& layout);

} // namespace tavlexexport

#endif // TAVLEX_EXPORT_LAYOUT_H
