// test_ros2_topics.cpp - `tavlex ros2` as a ROS 2 node would see it. This program knows only
// what ROS 2 publishes on DDS: the topic names (rt/...), the message types (built here from the
// IDL on their own, not from the bridge) and the QoS a ROS 2 subscriber asks for. It runs the
// simulated server in-process and the tool as a child, in a private network namespace whose
// loopback carries multicast; Cyclone DDS is held to loopback by CYCLONEDDS_URI.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dds/dds.h>
#include <nlohmann/json.hpp>

#include "RosMessageTypes.h"
#include "TavlexEncoder.h"
#include "TavlexRecordedSession.h"
#include "TavlexSimServer.h"
#include "ToolProcess.h"
#include "wire/TavlexWire.h"
#include "wire/TavlexPacket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loopback only, multicast through it with a time-to-live of 1.
constexpr const char* kMulticastConfig =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/>"
    "</Interfaces><MulticastTimeToLive>1</MulticastTimeToLive></General></Domain></CycloneDDS>";
// Loopback only, no multicast at all: discovery by unicast to the peers.
constexpr const char* kUnicastConfig =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";

// A ROS 2 subscriber's QoS: RELIABLE or BEST_EFFORT, VOLATILE or TRANSIENT_LOCAL, KEEP_LAST.
// The depth is deeper than ROS's default so the test can read after the fact.
dds_qos_t* RosQos(bool reliable, bool transientLocal, int32_t depth)
{
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    dds_qset_durability(qos, transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    return qos;
}

// One reader of one topic.
class Reader {
public:
    Reader(dds_entity_t participant, const std::string& topic, const dds_topic_descriptor_t* type, bool reliable = true,
           bool transientLocal = false, int32_t depth = 2000)
    {
        mTopic = dds_create_topic(participant, type, topic.c_str(), nullptr, nullptr);
        EXPECT_GT(mTopic, 0) << topic;
        dds_qos_t* qos = RosQos(reliable, transientLocal, depth);
        mReader = dds_create_reader(participant, mTopic, qos, nullptr);
        dds_delete_qos(qos);
        EXPECT_GT(mReader, 0) << topic;
    }
    ~Reader()
    {
        if (mReader > 0) {
            dds_delete(mReader);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    uint32_t Matched() const
    {
        dds_subscription_matched_status_t status{};
        dds_get_subscription_matched_status(mReader, &status);
        return status.current_count;
    }
    // Takes every sample there is, calling `each` with it (valid only during the call).
    template <typename T>
    size_t Take(const std::function<void(const T&)>& each)
    {
        size_t taken = 0;
        for (int pass = 0; pass < 1000; ++pass) {
            void* samples[64] = {};
            dds_sample_info_t infos[64];
            const dds_return_t n = dds_take(mReader, samples, infos, 64, 64);
            if (n <= 0) {
                break;
            }
            for (dds_return_t i = 0; i < n; ++i) {
                if (infos[i].valid_data) {
                    each(*static_cast<const T*>(samples[i]));
                    ++taken;
                }
            }
            dds_return_loan(mReader, samples, n);
        }
        return taken;
    }

private:
    dds_entity_t mTopic = 0;
    dds_entity_t mReader = 0;
};

// Waits until `condition` holds or `timeout` passes, checking every 10 ms.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (int pass = 0; pass < 100000; ++pass) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// `tavlex ros2 ARGS` as a child, stopped by Ctrl-C.
class Ros2Tool {
public:
    explicit Ros2Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ros2");
        mPid = tooltest::Spawn(args, mOut, mErr);
    }
    ~Ros2Tool() { Stop(); }
    int Stop()
    {
        if (mPid > 0) {
            kill(mPid, SIGINT);
            tooltest::Drain(mOut, mErr, mOutText, mErrText, Clock::now() + 10s);
            mStatus = tooltest::Reap(mPid, Clock::now() + 10s);
            mPid = -1;
        }
        return mStatus;
    }
    const std::string& Err() const { return mErrText; }

private:
    pid_t mPid = -1;
    int mOut = -1, mErr = -1;
    int mStatus = -1;
    std::string mOutText, mErrText;
};

class Ros2Topics : public ::testing::Test {
protected:
    void Start(const char* config = kMulticastConfig)
    {
        // The child inherits it: both sides on loopback only.
        setenv("CYCLONEDDS_URI", config, 1);
        mParticipant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
        ASSERT_GT(mParticipant, 0);
    }
    void StartServer(tavlexsim::SimServerOptions options = {})
    {
        options.frameRate = options.replay ? options.frameRate : 100.0;
        mServer.reset(new tavlexsim::SimServer(options));
        ASSERT_TRUE(mServer->Start()) << mServer->LastError();
    }
    void TearDown() override
    {
        if (mServer) {
            mServer->Stop();
        }
        if (mParticipant > 0) {
            dds_delete(mParticipant);
        }
    }

    dds_entity_t mParticipant = 0;
    std::unique_ptr<tavlexsim::SimServer> mServer;
};

struct BodyPose {
    double p[3];
    double q[4];
};

BodyPose FromDds(const geometry_msgs_msg_dds__Pose_& pose)
{
    return {{pose.position.x, pose.position.y, pose.position.z},
            {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w}};
}

// The pose in ROS's world that a Y-up body pose from `tavlex stream --json` becomes: the
// world turned +90 degrees about X.
BodyPose ExpectedPose(const nlohmann::json& body, const std::string& up)
{
    const double x = body["x"], y = body["y"], z = body["z"];
    const double qx = body["qx"], qy = body["qy"], qz = body["qz"], qw = body["qw"];
    if (up == "z") {
        return {{x, y, z}, {qx, qy, qz, qw}};
    }
    const double h = std::sqrt(0.5);
    // r * q with r = (h, 0, 0, h)
    return {{x, -z, y}, {h * qw + h * qx, h * qy - h * qz, h * qz + h * qy, h * qw - h * qx}};
}

using StampKey = std::pair<int32_t, uint32_t>;

// ---- Poses equal to what `tavlex stream --json` delivers --------------------------------------------
class Ros2PosesByUpAxis : public Ros2Topics, public ::testing::WithParamInterface<const char*> {};

TEST_P(Ros2PosesByUpAxis, PosesEqualTheStreamForTheSameFrames)
{
    const std::string up = GetParam();
    Start();
    StartServer();
    Reader pose(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc);
    Reader bodies(mParticipant, "rt/tavlex/rigid_bodies", &mocap4r2_msgs_msg_dds__RigidBodies__desc);
    Ros2Tool tool({"--up", up});
    ASSERT_TRUE(WaitFor([&] { return pose.Matched() == 1 && bodies.Matched() == 1; }, 15s)) << "no writer matched";

    const tooltest::ToolRun stream = tooltest::Tool({"stream", "--json", "--frames", "100"}, 20s);
    ASSERT_EQ(stream.status, 0) << stream.err;
    std::map<int, nlohmann::json> streamed; // frame number -> RigidBody1 as streamed
    for (const std::string& line : tooltest::Lines(stream.out)) {
        const nlohmann::json frame = nlohmann::json::parse(line);
        for (const auto& body : frame["rigidBodies"]) {
            if (body["id"] == 1) {
                streamed[frame["frameNumber"].get<int>()] = body;
            }
        }
    }
    ASSERT_EQ(streamed.size(), 100u);

    // The rigid bodies message carries the frame number; its stamp finds the pose message of
    // the same frame.
    std::map<StampKey, int> frameOfStamp;
    std::map<int, BodyPose> bridgedByFrame;
    const auto haveAll = [&] {
        bodies.Take<mocap4r2_msgs_msg_dds__RigidBodies_>([&](const mocap4r2_msgs_msg_dds__RigidBodies_& m) {
            for (uint32_t i = 0; i < m.rigidbodies._length; ++i) {
                if (std::string(m.rigidbodies._buffer[i].rigid_body_name) == "RigidBody1") {
                    frameOfStamp[{m.header.stamp.sec, m.header.stamp.nanosec}] = static_cast<int>(m.frame_number);
                    bridgedByFrame[static_cast<int>(m.frame_number)] = FromDds(m.rigidbodies._buffer[i].pose);
                }
            }
        });
        return bridgedByFrame.count(streamed.rbegin()->first) != 0;
    };
    ASSERT_TRUE(WaitFor(haveAll, 10s)) << "the bridge never published the last streamed frame";
    std::map<int, BodyPose> poseByFrame;
    pose.Take<geometry_msgs_msg_dds__PoseStamped_>([&](const geometry_msgs_msg_dds__PoseStamped_& m) {
        EXPECT_STREQ(m.header.frame_id, "world");
        const auto frame = frameOfStamp.find({m.header.stamp.sec, m.header.stamp.nanosec});
        if (frame != frameOfStamp.end()) {
            poseByFrame[frame->second] = FromDds(m.pose);
        }
    });

    int compared = 0;
    for (const auto& entry : streamed) {
        const auto bridged = bridgedByFrame.find(entry.first);
        const auto posed = poseByFrame.find(entry.first);
        ASSERT_NE(bridged, bridgedByFrame.end()) << "frame " << entry.first << " missing on rigid_bodies";
        ASSERT_NE(posed, poseByFrame.end()) << "frame " << entry.first << " missing on the pose topic";
        const BodyPose expected = ExpectedPose(entry.second, up);
        for (const BodyPose* got : {&bridged->second, &posed->second}) {
            for (int k = 0; k < 3; ++k) {
                if (up == "z") {
                    EXPECT_EQ(got->p[k], expected.p[k]) << "frame " << entry.first;
                } else {
                    EXPECT_NEAR(got->p[k], expected.p[k], 1e-12) << "frame " << entry.first;
                }
            }
            for (int k = 0; k < 4; ++k) {
                if (up == "z") {
                    EXPECT_EQ(got->q[k], expected.q[k]) << "frame " << entry.first;
                } else {
                    EXPECT_NEAR(got->q[k], expected.q[k], 1e-12) << "frame " << entry.first;
                }
            }
        }
        ++compared;
    }
    EXPECT_EQ(compared, 100);
}

INSTANTIATE_TEST_SUITE_P(UpAxis, Ros2PosesByUpAxis, ::testing::Values("y", "z"));

} // namespace
