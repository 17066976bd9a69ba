// scene_frames.cpp - prints, as JSON lines, the frames that tavlex-sim streams, so that the
// Python tests compare what the module delivers with the scene itself.
// Usage: scene_frames [--reference-scene] [--rate HZ] FRAME-NUMBER...
//        scene_frames [--reference-scene] --descriptions
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"

using Json = nlohmann::json;

namespace {

// Builds the simulated scene in this process and prints it as JSON, one object per line. The main
// function turns the options into a configuration, makes one SimWorld from it and asks that for
// either the descriptions or the frame behind each requested number. FrameJson and
// DescriptionsJson convert the answers, sharing the small helpers for bodies and channels where a
// shape repeats. Results go to standard output and errors to standard error, so the output holds
// nothing but JSON.
Json Body(const tavlexsim::SimRigidBody& b)
{
    return Json{{"id", b.id},
                {"position", {b.x, b.y, b.z}},
                {"orientation", {b.qx, b.qy, b.qz, b.qw}},
                {"error", b.auxValue},
                {"flags", b.flags}};
}

Json Channels(const tavlexsim::SimChannelDevice& d)
{
    return Json{{"id", d.id}, {"channels", d.channels}};
}

// The lists come into being at their first push_back, which turns a missing key's null into an
// array. A section without entries is therefore still absent after the loops and is filled in at
// the end.
Json FrameJson(const tavlexsim::SimFrame& f)
{
    Json j;
    j["frameNumber"] = f.frameNumber;
    j["timestamp"] = f.timestamp;
    j["timecode"] = f.timecode;
    j["timecodeSubframe"] = f.timecodeSubframe;
    j["params"] = f.flags;
    for (const auto& b : f.rigidBodies) {
        j["rigidBodies"].push_back(Body(b));
    }
    for (const auto& s : f.skeletons) {
        // Made an array up front, so that a skeleton without bodies prints [] and not null.
        Json bones = Json::array();
        for (const auto& b : s.bodies) {
            bones.push_back(Body(b));
        }
        j["skeletons"].push_back(Json{{"id", s.id}, {"bodies", bones}});
    }
    for (const auto& m : f.labeledMarkers) {
        // The encoder's general-purpose fields get their meaning here: auxValue is a marker's
        // size, while for a rigid body the same field is printed as its error.
        j["markers"].push_back(Json{{"id", m.id},
                                    {"position", {m.x, m.y, m.z}},
                                    {"size", m.auxValue},
                                    {"residual", m.auxValue2},
                                    {"flags", m.flags}});
    }
    for (const auto& p : f.otherMarkers) {
        j["otherMarkers"].push_back({p.x, p.y, p.z});
    }
    for (const auto& set : f.markerSets) {
        Json points = Json::array();
        for (const auto& p : set.markers) {
            points.push_back({p.x, p.y, p.z});
        }
        // Sets are keyed by name and not listed, so of two sets with the same name only the later
        // one remains.
        j["markerSets"][set.name] = points;
    }
    for (const auto& d : f.forcePlates) {
        j["forcePlates"].push_back(Channels(d));
    }
    for (const auto& d : f.devices) {
        j["devices"].push_back(Channels(d));
    }
    // Gives a reader every list in every frame, so an empty section compares equal to an empty
    // list.
    for (const char* key : {"rigidBodies", "skeletons", "markers", "otherMarkers", "forcePlates", "devices"}) {
        if (!j.contains(key)) {
            j[key] = Json::array();
        }
    }
    // An object, unlike the lists above, because its entries are keyed by set name.
    if (!j.contains("markerSets")) {
        j["markerSets"] = Json::object();
    }
    return j;
}

Json DescriptionsJson(const tavlexsim::SimDescriptions& descriptions)
{
    Json j = {{"markerSets", Json::array()}, {"rigidBodies", Json::array()}, {"skeletons", Json::array()},
              {"forcePlates", Json::array()}, {"devices", Json::array()}};
    for (const auto& entry : descriptions.entries) {
        // Each entry goes to the list of its own type. The order among entries of one type is
        // kept, but the order between types is lost.
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                // The choice has to be made at compile time, since the lambda is compiled once for
                // each alternative and members such as markerNames exist only in some of them. A
                // type without a branch here would print nothing.
                if constexpr (std::is_same_v<T, tavlexsim::SimMarkerSetDescription>) {
                    j["markerSets"].push_back({{"name", e.name}, {"markerNames", e.markerNames}});
                } else if constexpr (std::is_same_v<T, tavlexsim::SimRigidBodyDescription>) {
                    // Only the number of marker offsets is printed, not the offsets themselves.
                    j["rigidBodies"].push_back({{"name", e.name},
                                                {"id", e.id},
                                                {"parentId", e.parentId},
                                                {"offset", {e.offsetX, e.offsetY, e.offsetZ}},
                                                {"markerCount", e.markerOffsets.size()}});
                } else if constexpr (std::is_same_v<T, tavlexsim::SimSkeletonDescription>) {
                    Json bodies = Json::array();
                    for (const auto& b : e.bodies) {
                        bodies.push_back({{"name", b.name}, {"id", b.id}, {"parentId", b.parentId}});
                    }
                    j["skeletons"].push_back({{"name", e.name}, {"id", e.id}, {"bodies", bodies}});
                } else if constexpr (std::is_same_v<T, tavlexsim::SimForcePlateDescription>) {
                    j["forcePlates"].push_back({{"id", e.id}, {"label", e.label}, {"channelNames", e.channelNames}});
                } else if constexpr (std::is_same_v<T, tavlexsim::SimDeviceDescription>) {
                    j["devices"].push_back(
                        {{"id", e.id}, {"name", e.name}, {"label", e.label}, {"channelNames", e.channelNames}});
                }
            },
            entry);
    }
    return j;
}

} // namespace

int main(int argc, char** argv)
{
    // The scene of tavlex-sim with its default options, as in the server's own main.
    tavlexsim::SimServerOptions options;
    tavlexsim::SimWorldConfig config = options.scene;
    double rate = options.frameRate;
    bool descriptions = false;
    std::vector<long> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reference-scene") {
            // Replaces the whole configuration, including its frame rate and clock frequency.
            config = tavlexsim::ReferenceSceneR();
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = std::atof(argv[++i]);
        } else if (arg == "--descriptions") {
            descriptions = true;
        } else {
            numbers.push_back(std::atol(arg.c_str()));
        }
    }
    // Set after the loop so that --rate holds whether it comes before or after --reference-scene.
    // Without --rate, both scenes run at the default rate of the server options.
    config.frameRate = rate;
    config.clockFrequency = options.clockFrequency;
    const tavlexsim::SimWorld world(config);
    if (descriptions) {
        std::cout << DescriptionsJson(world.Descriptions()).dump() << "\n";
        return 0;
    }
    for (long number : numbers) {
        // FrameAt counts from zero, while the arguments are frame numbers as streamed. If the
        // first number is 100, then 103 asks for index 3, and 99 gives -1, which is refused before
        // the unsigned cast could make it a huge index. Frames printed before the refusal stay
        // printed.
        const long index = number - world.config().firstFrameNumber;
        if (index < 0) {
            std::cerr << "scene_frames: frame number " << number << " comes before the first\n";
            return 2;
        }
        std::cout << FrameJson(world.FrameAt(static_cast<uint64_t>(index))).dump() << "\n";
    }
    return 0;
}
