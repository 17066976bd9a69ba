// Ros2Conversion.h - tracking frames and descriptions turned into what ROS 2 expects: legal and
// unique names, ROS's Z-up world, stamps at the time of capture, plates placed by their
// corners, untracked bodies left out. Pure: records in, plain values out, no DDS and no clock
// read here, so every rule is tested with fixed inputs.
#ifndef TAVLEX_BRIDGE_ROS2_CONVERSION_H
#define TAVLEX_BRIDGE_ROS2_CONVERSION_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "TavlexTypes.h"

namespace tavlexros2 {

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};
struct Quat {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};
struct Pose {
    Vec3 position;
    Quat orientation;
};
// builtin_interfaces/Time: seconds and nanoseconds since 1970.
struct Stamp {
    int32_t sec = 0;
    uint32_t nanosec = 0;
};

// The server's up axis: Y-up data is turned into ROS's Z-up world, Z-up data is published as is.
enum class UpAxis { Y, Z };

// ---- Names ------------------------------------------------------------------------------------
// One token of a ROS name made from any text: letters, digits and '_' only (every other byte,
// '/' and non-ASCII included, becomes '_'), no "__", no '_' at either end, no leading digit
// (`stem` + "_" goes before it), `stem` for a text with nothing legal in it.
std::string LegalName(const std::string& text, const std::string& stem);
// LegalName of each text, in order, with collisions made unique by "_2", "_3", ... on the later
// ones (never producing a name that is already taken).
std::vector<std::string> UniqueLegalNames(const std::vector<std::string>& texts, const std::string& stem);
// A ROS namespace from --namespace: each '/'-separated part made legal, empty parts dropped;
// "" when nothing is left.
std::string LegalNamespace(const std::string& text);
// The DDS topic of a ROS topic: "/a/b" is "rt/a/b".
std::string DdsTopicName(const std::string& rosTopic);
// The ROS topic of a body's pose: "/<ns>/<body>/pose" ("/<body>/pose" without a namespace).
std::string PoseTopic(const std::string& ns, const std::string& body);

// ---- Axes -------------------------------------------------------------------------------------
// A point of the server's world in ROS's: for Y-up the world turns +90 degrees about X,
// (x, y, z) -> (x, -z, y).
Vec3 ToRosWorld(const Vec3& p, UpAxis up);
// An orientation of the server's world in ROS's: r * q, r that turn.
Quat ToRosWorld(const Quat& q, UpAxis up);
Pose ToRosWorld(const Pose& pose, UpAxis up);

// ---- Time -------------------------------------------------------------------------------------
// The capture time on the client's wall clock: `realtimeNow` (CLOCK_REALTIME, nanoseconds) less
// the frame's age in seconds.
int64_t CaptureTimeNanoseconds(int64_t realtimeNow, double ageSeconds);
// Whether an age from the library's clock estimate can be used: false while there is no
// estimate (the library then answers the lowest double) and for ages no clock would give.
bool UsableAge(double ageSeconds);
Stamp StampFromNanoseconds(int64_t nanoseconds);

// ---- Force plates -----------------------------------------------------------------------------
// A plate's frame from its four corners (server world, in order around the plate): the centre
// is their mean; x runs from corner 0 to corner 1, z is the plate's normal turned to ROS's up,
// y completes the right-handed frame. `valid` is false for corners that span no area (the
// frame is then the centre with no turn).
struct PlateFrame {
    Pose pose;
    bool valid = false;
};
PlateFrame PlateFromCorners(const float corners[4][3], UpAxis up);

// ---- Scene: what the descriptions name ----------------------------------------------------------
struct SceneBody {
    int32_t id = 0;
    std::string description; // the name as the server gives it
    std::string name;        // legal and unique: topic part and TF frame
};
struct ScenePlate {
    int32_t id = 0;
    std::string description;
    std::string name;
    PlateFrame frame;
};
struct Scene {
    std::vector<SceneBody> bodies;
    std::unordered_map<int32_t, size_t> bodyIndex; // id -> index in bodies
    std::vector<ScenePlate> plates;
    // Labeled marker id -> its name, where a marker set named like a rigid body names the
    // body's markers (the marker's id: body id in the upper 16 bits, marker number in the lower).
    std::unordered_map<int32_t, std::string> markerNames;
};
// The scene of a description list (null: an empty scene); standalone rigid bodies only
// (skeleton bones are not published). No body or plate takes the name of `worldFrame`, the
// frame every pose and transform is given in: tf2 drops a transform from a frame to itself.
Scene SceneFromDescriptions(const sDataDescriptions* descriptions, UpAxis up,
                            const std::string& worldFrame = std::string());
// Whether two scenes publish the same names and plates.
bool SameScene(const Scene& a, const Scene& b);

// ---- Frame ------------------------------------------------------------------------------------
struct BodySample {
    size_t body = 0; // index into Scene::bodies
    Pose pose;       // in ROS's world
};
struct MarkerSample {
    int32_t id = 0;
    const std::string* name = nullptr; // null: known by its id only
    Vec3 position;                     // in ROS's world
};
struct FrameSamples {
    uint32_t frameNumber = 0;
    Stamp stamp;
    std::vector<BodySample> bodies;   // tracked, described bodies, in frame order
    std::vector<MarkerSample> markers;
    uint32_t untracked = 0;           // bodies left out: marked not tracked, or without a turn
    uint32_t undescribed = 0;         // bodies left out: no description names them
};
// Whether a body of the frame counts as tracked: bit 0 of its flags where the server's
// protocol carries flags (2.6 and later), and never with an all-zero quaternion.
bool Tracked(const sRigidBodyData& body, bool flagsCarried);
// Fills `out` (its vectors reused) from one frame.
void ConvertFrame(const sFrameOfMocapData& frame, const Scene& scene, UpAxis up, bool flagsCarried, Stamp stamp,
                  FrameSamples& out);

} // namespace tavlexros2

#endif // TAVLEX_BRIDGE_ROS2_CONVERSION_H
