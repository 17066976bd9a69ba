// Ros2Publisher.h - the DDS side of the ROS 2 bridge: ROS 2's topics, types and QoS, written
// with Eclipse Cyclone DDS. This header holds no DDS type: the tool reaches the publisher
// through the module (Ros2BridgeModule.cpp), so that only the bridge's own package needs the
// DDS runtime.
#ifndef TAVLEX_BRIDGE_ROS2_PUBLISHER_H
#define TAVLEX_BRIDGE_ROS2_PUBLISHER_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Ros2Conversion.h"

namespace tavlexros2 {

struct PublisherConfig {
    int domain = 0;                 // ROS_DOMAIN_ID
    std::vector<std::string> peers; // unicast discovery peers (addresses or host names)
    std::string ns = "tavlex";      // legal ROS namespace, "" for none
    std::string frameId = "world";
    bool bestEffort = false; // poses, rigid bodies and markers BEST_EFFORT instead of RELIABLE
    bool tf = true;          // /tf per frame
};

// diagnostic_msgs/DiagnosticStatus levels.
enum DiagnosticLevel : uint8_t { kDiagnosticOk = 0, kDiagnosticWarn = 1, kDiagnosticError = 2, kDiagnosticStale = 3 };

struct Diagnostics {
    Stamp stamp;
    uint8_t level = kDiagnosticOk;
    std::string name;        // the status's name (rqt_robot_monitor's row)
    std::string message;     // one line
    std::string hardwareId;  // the server
    std::vector<std::pair<std::string, std::string>> values;
};

// Matched subscribers of one topic, as Cyclone counts them (ROS name, "/tf").
struct TopicMatches {
    std::string topic;
    uint32_t subscribers = 0;
};

class Publisher {
public:
    virtual ~Publisher() = default;
    // Makes the pose writers of the scene's bodies (keeping those of names it had) and
    // publishes /tf_static: one message with a transform per plate, stamped `stamp`. Not at
    // the same time as PublishFrame.
    virtual void SetScene(const Scene& scene, Stamp stamp) = 0;
    // Poses, /tf, rigid bodies and markers of one frame converted against the last scene set.
    virtual void PublishFrame(const FrameSamples& samples) = 0;
    virtual void PublishDiagnostics(const Diagnostics& diagnostics) = 0;
    // Every topic written, with its matched subscribers, in a fixed order.
    virtual std::vector<TopicMatches> Matches() const = 0;
};

// The publisher on a new DDS participant; null with the reason in `error` when DDS refuses.
std::unique_ptr<Publisher> CreatePublisher(const PublisherConfig& config, std::string& error);

} // namespace tavlexros2

// The module's one entry point, found by name by the tool: CreatePublisher, released by delete.
extern "C" tavlexros2::Publisher* TavlexRos2_CreatePublisher(const tavlexros2::PublisherConfig* config,
                                                              std::string* error);

#endif // TAVLEX_BRIDGE_ROS2_PUBLISHER_H
