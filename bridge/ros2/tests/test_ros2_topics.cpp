// test_ros2_topics.cpp - `tavlex ros2` as a ROS 2 node would see it. This program knows only
// what ROS 2 publishes on DDS: the topic names (rt/...), the message types (built here from the
// IDL on their own, not from the bridge) and the QoS a ROS 2 subscriber asks for. It runs the
// simulated server in-process and the tool as a child, in a private network namespace whose
// loopback carries multicast; Cyclone DDS is held to loopback by CYCLONEDDS_URI.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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
#include "TavlexCaptureFile.h"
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
// A ROS 2 subscriber's QoS: RELIABLE or BEST_EFFORT, VOLATILE or TRANSIENT_LOCAL, KEEP_LAST.
// The depth is deeper than ROS's default so the test can read after the fact.
dds_qos_t* RosQos(bool reliable, bool transientLocal, int32_t depth)
{
    // The caller owns the returned QoS and frees it with dds_delete_qos; Reader does so as soon as
    // its reader exists, because DDS keeps its own copy. The 100 ms is the longest a reliable
    // write may block, so it has no effect on a reader.
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    dds_qset_durability(qos, transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    return qos;
}

// One reader of one topic.
class Reader {
public:
    // Failures are reported with EXPECT because gtest's ASSERT macros return from the function,
    // which a constructor cannot do. The default depth of 2000 holds 20 s of frames at the 100 per
    // second that StartServer sets, so a test can wait for something else and take the samples
    // later without losing any to KEEP_LAST.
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
    // Deletes the reader alone. The topic entity stays a child of the participant and goes when
    // the participant is deleted. A negative handle from a failed create is skipped.
    ~Reader()
    {
        if (mReader > 0) {
            dds_delete(mReader);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Counts the writers matched at this moment, not all that ever were. The status starts zeroed,
    // so a failed call reads as no match.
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
        // Empties the reader in batches of up to 64 and returns how many samples held data. The
        // pass limit bounds one call at 64000 samples, so a writer that keeps publishing cannot
        // hold it here for good. An empty reader and an error both end the loop.
        size_t taken = 0;
        for (int pass = 0; pass < 1000; ++pass) {
            // Null pointers ask DDS to lend its own sample memory instead of filling buffers of
            // ours.
            void* samples[64] = {};
            dds_sample_info_t infos[64];
            const dds_return_t n = dds_take(mReader, samples, infos, 64, 64);
            if (n <= 0) {
                break;
            }
            for (dds_return_t i = 0; i < n; ++i) {
                // A sample without valid data only reports a state change, such as a writer that
                // went away. Its content must not be read, and it is not counted.
                if (infos[i].valid_data) {
                    each(*static_cast<const T*>(samples[i]));
                    ++taken;
                }
            }
            // Gives the lent memory back. From here on the strings and sequences inside the
            // samples are gone, so a callback has to copy whatever it wants to keep.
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
    // The condition is tried before the clock is read, so it runs at least once even with a zero
    // timeout, and once more after a sleep that crosses the deadline. Many conditions here take
    // samples as they run, so each call may consume data. The pass limit comes to at least 1000 s
    // of sleeping, far beyond the timeouts used in these tests.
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
    // Puts the subcommand in front, so {"--up", "z"} runs as `ros2 --up z`. The child gets the
    // environment as it is now, so CYCLONEDDS_URI and ROS_DOMAIN_ID must be set before the object
    // is made. Tests make their readers first, so that these are already waiting when the tool's
    // writers appear.
    explicit Ros2Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ros2");
        mPid = tooltest::Spawn(args, mOut, mErr);
    }
    ~Ros2Tool() { Stop(); }
    // Can be called again: the first call reaps the child and clears the pid, later ones, the
    // destructor's included, just return the stored status. A test calls it by hand when it wants
    // to read Err().
    int Stop()
    {
        if (mPid > 0) {
            kill(mPid, SIGINT);
            // Output is drained before the child is reaped, because a child blocked on a full pipe
            // would never reach its exit. Each step has its own 10 s limit.
            tooltest::Drain(mOut, mErr, mOutText, mErrText, Clock::now() + 10s);
            mStatus = tooltest::Reap(mPid, Clock::now() + 10s);
            mPid = -1;
        }
        return mStatus;
    }
    // Empty until Stop() has run, since that is where the output is collected.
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
        // Cyclone reads its configuration when the domain is created, which is why the variable is
        // set first. The default domain is 0 here, as the configuration names no particular one.
        mParticipant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
        ASSERT_GT(mParticipant, 0);
    }
    void StartServer(tavlexsim::SimServerOptions options = {})
    {
        // A live scene is set to 100 frames per second, the rate the tests' waits and depths count
        // on. A replay keeps the rate its options came with.
        options.frameRate = options.replay ? options.frameRate : 100.0;
        mServer.reset(new tavlexsim::SimServer(options));
        ASSERT_TRUE(mServer->Start()) << mServer->LastError();
    }
    // Runs after the test body's locals are destroyed, so the tool and the readers are already
    // gone. Deleting the participant also deletes the topics left under it. Both checks cover a
    // test that failed before it had made a server or a participant.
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

// Position as x, y, z and quaternion as x, y, z, w. FromDds and ExpectedPose must keep the same
// order, because the poses are compared index by index.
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
    // With up "z" the streamed numbers are expected unchanged. Otherwise the height moves from y
    // to z: position (1, 2, 3) becomes (1, -3, 2), and the identity rotation (0, 0, 0, 1) becomes
    // (h, 0, 0, h), the quarter turn itself.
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

// Records 100 frames through a second client of the same server while the bridge runs, then
// compares RigidBody1 frame by frame on both topics. The pose message has no frame number, so its
// stamp is looked up among the stamps of the rigid bodies messages, which carry both.
TEST_P(Ros2PosesByUpAxis, PosesEqualTheStreamForTheSameFrames)
{
    const std::string up = GetParam();
    Start();
    StartServer();
    Reader pose(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc);
    Reader bodies(mParticipant, "rt/tavlex/rigid_bodies", &mocap4r2_msgs_msg_dds__RigidBodies__desc);
    Ros2Tool tool({"--up", up});
    // These readers are VOLATILE and get nothing published before the match. Waiting here means
    // the bridge is already delivering when the streamed frames are recorded.
    ASSERT_TRUE(WaitFor([&] { return pose.Matched() == 1 && bodies.Matched() == 1; }, 15s)) << "no writer matched";

    // Blocks until the 100 frames have arrived, about a second at this rate. Meanwhile the
    // bridge's messages pile up in the two readers, whose depth has to hold them.
    const tooltest::ToolRun stream = tooltest::Tool({"stream", "--json", "--frames", "100"}, 20s);
    ASSERT_EQ(stream.status, 0) << stream.err;
    std::map<int, nlohmann::json> streamed; // frame number -> RigidBody1 as streamed
    for (const std::string& line : tooltest::Lines(stream.out)) {
        const nlohmann::json frame = nlohmann::json::parse(line);
        for (const auto& body : frame["rigidBodies"]) {
            if (body["id"] == 1) {
                // Keyed by frame number, so a frame streamed twice would fill one entry and the
                // size check below would fail. The map is ordered, so its last key is the newest
                // frame.
                streamed[frame["frameNumber"].get<int>()] = body;
            }
        }
    }
    ASSERT_EQ(streamed.size(), 100u);

    // The rigid bodies message carries the frame number; its stamp finds the pose message of
    // the same frame.
    std::map<StampKey, int> frameOfStamp;
    std::map<int, BodyPose> bridgedByFrame;
    // Each poll takes what has arrived and adds it to both maps, so earlier frames are kept
    // between polls. It is done once the last streamed frame shows up on rigid_bodies; frames
    // outside the recorded range are collected too and do no harm.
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
        // The pose topic can hold frames for which no rigid bodies message was taken. They have no
        // known number and are passed over.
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
        // Both messages are held to the same expected pose, so a body that is right on one topic
        // and wrong on the other still fails.
        for (const BodyPose* got : {&bridged->second, &posed->second}) {
            for (int k = 0; k < 3; ++k) {
                // With Z up no arithmetic is involved, so the doubles must be identical. The
                // quarter turn multiplies by sqrt(0.5), where the order of operations can change
                // the last bits, hence the small tolerance in the other branch.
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

// ---- /tf, /tf_static and the QoS a ROS 2 subscriber matches ------------------------------------
TEST_F(Ros2Topics, TfHoldsEveryTrackedBodyAndALateReaderGetsTheStaticPlates)
{
    Start();
    StartServer();
    Reader pose(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc);
    Reader tf(mParticipant, "rt/tf", &tf2_msgs_msg_dds__TFMessage__desc);
    Ros2Tool tool({});
    // A RELIABLE, VOLATILE reader (rviz's, tf2's) matches the pose and /tf writers.
    ASSERT_TRUE(WaitFor([&] { return pose.Matched() == 1 && tf.Matched() == 1; }, 15s)) << "no writer matched";

    size_t messages = 0;
    // The checks inside the callback run on every message taken, not just on the last one. Twenty
    // messages are wanted so that the result does not rest on a single lucky frame.
    ASSERT_TRUE(WaitFor(
        [&] {
            tf.Take<tf2_msgs_msg_dds__TFMessage_>([&](const tf2_msgs_msg_dds__TFMessage_& m) {
                ++messages;
                std::set<std::string> children;
                for (uint32_t i = 0; i < m.transforms._length; ++i) {
                    EXPECT_STREQ(m.transforms._buffer[i].header.frame_id, "world");
                    children.insert(m.transforms._buffer[i].child_frame_id);
                    const auto& r = m.transforms._buffer[i].transform.rotation;
                    EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0, 1e-5);
                }
                // The length and the set are needed together: the set alone would hide a body sent
                // twice, and the length alone would not tell which bodies they are.
                EXPECT_EQ(m.transforms._length, 2u);
                EXPECT_EQ(children, (std::set<std::string>{"RigidBody1", "RigidBody2"}));
            });
            return messages >= 20;
        },
        10s));

    // A reader that joins late, TRANSIENT_LOCAL with depth 1 as tf2's static listener is, gets
    // the one message that holds every plate.
    Reader tfStatic(mParticipant, "rt/tf_static", &tf2_msgs_msg_dds__TFMessage__desc, true, true, 1);
    // A vector keeps repeats, so a plate listed twice would fail the final comparison where a set
    // would let it through.
    std::vector<std::string> plates;
    ASSERT_TRUE(WaitFor(
        [&] {
            tfStatic.Take<tf2_msgs_msg_dds__TFMessage_>([&](const tf2_msgs_msg_dds__TFMessage_& m) {
                for (uint32_t i = 0; i < m.transforms._length; ++i) {
                    const auto& t = m.transforms._buffer[i];
                    EXPECT_STREQ(t.header.frame_id, "world");
                    plates.push_back(t.child_frame_id);
                    // The simulated plate lies on the floor: at height 0 in ROS's world, facing up.
                    EXPECT_NEAR(t.transform.translation.z, 0.0, 1e-6);
                    const auto& r = t.transform.rotation;
                    EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0, 1e-9);
                    // With x and y at zero, the unit quaternion is a turn about the vertical axis
                    // alone. The plate may have any heading, but its z axis has to point straight
                    // up.
                    EXPECT_NEAR(r.x, 0.0, 1e-6);
                    EXPECT_NEAR(r.y, 0.0, 1e-6);
                }
            });
            return !plates.empty();
        },
        10s))
        << "the late reader got no /tf_static";
    EXPECT_EQ(plates, std::vector<std::string>{"ForcePlate1"});
}

TEST_F(Ros2Topics, BestEffortPosesMatchOnlyBestEffortReaders)
{
    Start();
    StartServer();
    Reader reliable(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc, true);
    Reader bestEffort(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc, false);
    // This reader stays RELIABLE although the tool runs with --best-effort. Its match shows that
    // the option leaves the /tf writer reliable.
    Reader tf(mParticipant, "rt/tf", &tf2_msgs_msg_dds__TFMessage__desc, true);
    Ros2Tool tool({"--best-effort"});
    ASSERT_TRUE(WaitFor([&] { return bestEffort.Matched() == 1 && tf.Matched() == 1; }, 15s)) << "no writer matched";
    // Both readers learnt of the writer at once: the RELIABLE one refused it, as DDS must.
    EXPECT_EQ(reliable.Matched(), 0u);
    size_t poses = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            // The callback has nothing to do; the number Take returns is what is wanted.
            poses += bestEffort.Take<geometry_msgs_msg_dds__PoseStamped_>([](const geometry_msgs_msg_dds__PoseStamped_&) {});
            return poses >= 10;
        },
        10s));
}

// ---- Untracked bodies and names no ROS name may hold -----------------------------------------------
// A recorded session made here: bodies named with spaces, dots and a leading digit, two of them
// alike once made legal, and body 2 not tracked in odd-numbered frames.
// A recording written to `path` and loaded from it (the replay reads its frames from the file).
std::shared_ptr<tavlexsim::RecordedSession> OddSession(const std::string& path)
{
    // The payloads are encoded at this version, and the host info states the same 3.1 in
    // protocolVersion. Change the two together, or the recording contradicts itself.
    const tavlexsim::ProtocolVersion version{3, 1};
    // Zeroed at full size first, so whatever the fields written below do not cover stays zero.
    std::vector<uint8_t> hostInfo(tavlex::kHostInfoLongBytes, 0);
    tavlex::WireWriter host(hostInfo.data(), hostInfo.size());
    const uint8_t appVersion[4] = {3, 0, 0, 0}, protocolVersion[4] = {3, 1, 0, 0};
    host.PutFixedString("TavlexSim", 256);
    host.PutBytes(appVersion, 4);
    host.PutBytes(protocolVersion, 4);
    host.PutU64(10000000);

    tavlexsim::SimDescriptions descriptions;
    // The first two both come out as Rigid_Body_1 once spaces and dots are replaced, so the second
    // is expected as Rigid_Body_1_2. The third starts with a digit, which a ROS name may not, and
    // is expected as body_3rd_body.
    const char* names[] = {"Rigid Body 1", "Rigid.Body.1", "3rd body"};
    for (int b = 0; b < 3; ++b) {
        tavlexsim::SimRigidBodyDescription body;
        body.name = names[b];
        body.id = b + 1;
        descriptions.entries.push_back(body);
    }
    auto datagram = [](uint16_t message, const std::vector<uint8_t>& payload) {
        // A 4-byte header goes before the payload: message id, then payload length, each as 16
        // bits with the low byte first. A length of 300 (0x012C) is stored as 2C 01. The length
        // leaves out the header, and a payload above 65535 bytes would not fit the field.
        std::vector<uint8_t> d = {static_cast<uint8_t>(message & 0xFF), static_cast<uint8_t>(message >> 8),
                                  static_cast<uint8_t>(payload.size() & 0xFF), static_cast<uint8_t>(payload.size() >> 8)};
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    };
    tavlexsim::CaptureWriter writer;
    std::string error;
    EXPECT_TRUE(writer.Open(path, error)) << error;
    // Addresses are handed to the writer in network byte order, while the ports below are plain
    // numbers.
    const uint32_t loopback = htonl(INADDR_LOOPBACK), group = htonl(0xEFFF2A63);
    auto put = [&](uint16_t fromPort, uint32_t to, uint16_t toPort, uint64_t t, const std::vector<uint8_t>& d) {
        writer.Write(loopback, fromPort, to, toPort, t, d.data(), d.size());
    };
    // Host info and descriptions go in first, with times 1 and 2, well before the first frame's
    // 10000000, so the recording's times only rise.
    put(1510, loopback, 40000, 1, datagram(tavlex::TVX_HOSTINFO, hostInfo));
    put(1510, loopback, 40000, 2, datagram(tavlex::TVX_DESCRIPTIONS, tavlexsim::EncodeDescriptions(descriptions, version)));
    // Fifty odd and fifty even frames. The last number is even, so a looped replay goes from 100
    // to 1 and the parity keeps alternating.
    for (int n = 1; n <= 100; ++n) {
        tavlexsim::SimFrame frame;
        frame.frameNumber = n;
        for (int b = 0; b < 3; ++b) {
            tavlexsim::SimRigidBody body;
            body.id = b + 1;
            body.x = 0.1f * static_cast<float>(b);
            body.y = 1.0f;
            body.z = 0.01f * static_cast<float>(n);
            // The low bit marks a body as tracked. Body 2 (b == 1) stays in every frame but loses
            // the bit in odd ones: in frame 3 its flags are 0, in frame 4 they are 1.
            body.flags = (b == 1 && n % 2 == 1) ? 0x0000 : 0x0001;
            frame.rigidBodies.push_back(body);
        }
        put(45000, group, 1511, static_cast<uint64_t>(n) * 10000000u,
            datagram(tavlex::TVX_FRAME, tavlexsim::EncodeFrame(frame, version)));
    }
    // Closed before loading, so that the loader finds a complete file.
    EXPECT_TRUE(writer.Close());
    auto session = std::make_shared<tavlexsim::RecordedSession>();
    EXPECT_TRUE(tavlexsim::LoadRecordedSession(path, *session, error)) << error;
    return session;
}

TEST_F(Ros2Topics, UntrackedBodiesAreAbsentAndOddNamesComeOutLegalAndUnique)
{
    Start();
    tavlexsim::SimServerOptions options;
    char pattern[] = "/tmp/tavlex-ros2-odd-XXXXXX";
    // mkstemp both picks the unique name and creates the file. Only the name is needed, because
    // the capture writer opens the path itself, so the descriptor is closed at once.
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = pattern;
    // A destructor removes the file on every way out of the test, including the early return of a
    // failed ASSERT.
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } removeAtEnd{path};
    options.replay = OddSession(path);
    // The recording has just 100 frames and could be over before the tool has started and matched.
    // Looping keeps the frames coming.
    options.replayLoop = true;
    StartServer(options);
    // In the order of the body ids, so poses[1] further down is the topic of body 2, the one that
    // drops out.
    const std::vector<std::string> legal = {"Rigid_Body_1", "Rigid_Body_1_2", "body_3rd_body"};
    Reader bodies(mParticipant, "rt/tavlex/rigid_bodies", &mocap4r2_msgs_msg_dds__RigidBodies__desc);
    Reader tf(mParticipant, "rt/tf", &tf2_msgs_msg_dds__TFMessage__desc);
    std::vector<std::unique_ptr<Reader>> poses;
    for (const std::string& name : legal) {
        poses.emplace_back(new Reader(mParticipant, "rt/tavlex/" + name + "/pose", &geometry_msgs_msg_dds__PoseStamped__desc));
    }
    Ros2Tool tool({});
    ASSERT_TRUE(WaitFor([&] { return bodies.Matched() == 1 && tf.Matched() == 1 && poses[0]->Matched() == 1 &&
                                     poses[1]->Matched() == 1 && poses[2]->Matched() == 1; },
                        15s))
        << "the pose topics of the legal names found no writer";

    std::map<StampKey, uint32_t> frameOfStamp;
    // Sets count distinct frame numbers, so a frame seen again on a later round of the replay does
    // not count twice towards the ten of each kind.
    std::set<uint32_t> odd, even;
    ASSERT_TRUE(WaitFor(
        [&] {
            bodies.Take<mocap4r2_msgs_msg_dds__RigidBodies_>([&](const mocap4r2_msgs_msg_dds__RigidBodies_& m) {
                std::set<std::string> names;
                for (uint32_t i = 0; i < m.rigidbodies._length; ++i) {
                    names.insert(m.rigidbodies._buffer[i].rigid_body_name);
                }
                frameOfStamp[{m.header.stamp.sec, m.header.stamp.nanosec}] = m.frame_number;
                if (m.frame_number % 2 == 1) {
                    odd.insert(m.frame_number);
                    // Body 2 must be left out altogether, not sent with an old pose. The other two
                    // remain, which shows that one lost body does not take the frame with it.
                    EXPECT_EQ(names, (std::set<std::string>{"Rigid_Body_1", "body_3rd_body"})) << m.frame_number;
                } else {
                    even.insert(m.frame_number);
                    EXPECT_EQ(names, std::set<std::string>(legal.begin(), legal.end())) << m.frame_number;
                }
            });
            return odd.size() >= 10 && even.size() >= 10;
        },
        15s));
    // /tf of the same frames: one transform per tracked body.
    size_t checked = 0;
    tf.Take<tf2_msgs_msg_dds__TFMessage_>([&](const tf2_msgs_msg_dds__TFMessage_& m) {
        // A TFMessage has no stamp of its own, so the first transform's is used. This relies on
        // there being one: bodies 1 and 3 are tracked in every frame.
        const auto frame = frameOfStamp.find({m.transforms._buffer[0].header.stamp.sec,
                                              m.transforms._buffer[0].header.stamp.nanosec});
        if (frame != frameOfStamp.end()) {
            EXPECT_EQ(m.transforms._length, frame->second % 2 == 1 ? 2u : 3u) << frame->second;
            ++checked;
        }
    });
    // At least ten odd and ten even frames were recorded above, and 20 of their /tf messages must
    // have been checked. Without this count the test would pass even if no stamp had been
    // recognised.
    EXPECT_GE(checked, 20u);
    // The untracked body's pose topic holds even frames only.
    size_t posesOfBodyTwo = 0;
    poses[1]->Take<geometry_msgs_msg_dds__PoseStamped_>([&](const geometry_msgs_msg_dds__PoseStamped_& m) {
        const auto frame = frameOfStamp.find({m.header.stamp.sec, m.header.stamp.nanosec});
        if (frame != frameOfStamp.end()) {
            EXPECT_EQ(frame->second % 2, 0u) << "an untracked pose of frame " << frame->second;
            ++posesOfBodyTwo;
        }
    });
    // Guards against an empty pass: the parity check above proves nothing if no pose of body 2
    // arrived.
    EXPECT_GE(posesOfBodyTwo, 5u);
    // Stopped by hand because Err() is filled only by Stop().
    tool.Stop();
    // The mapping is said once, from the server's names to the published ones.
    EXPECT_NE(tool.Err().find("\"Rigid.Body.1\" -> /tavlex/Rigid_Body_1_2/pose"), std::string::npos) << tool.Err();
    EXPECT_NE(tool.Err().find("\"3rd body\" -> /tavlex/body_3rd_body/pose"), std::string::npos) << tool.Err();
}

// ---- Discovery by unicast alone -----------------------------------------------------------------
TEST_F(Ros2Topics, UnicastPeerWithoutMulticastFindsTheSubscriber)
{
    // No multicast on either side, and the subscriber names no peer: only the bridge's --peer
    // can bring the two together.
    Start("<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
          "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
          "</Discovery></Domain></CycloneDDS>");
    StartServer();
    Reader pose(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc);
    // The child inherits the configuration without multicast. The subscriber's automatic
    // participant index puts it on a predictable discovery port, so the bridge can reach it from
    // the address alone.
    Ros2Tool tool({"--peer", "127.0.0.1"});
    ASSERT_TRUE(WaitFor([&] { return pose.Matched() == 1; }, 15s)) << "no writer matched by unicast";
    size_t poses = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            poses += pose.Take<geometry_msgs_msg_dds__PoseStamped_>([](const geometry_msgs_msg_dds__PoseStamped_&) {});
            return poses >= 10;
        },
        10s));
}

// ---- Domain ------------------------------------------------------------------------------------
TEST_F(Ros2Topics, TheDomainIsRosDomainIdUnlessTheOptionSaysAnother)
{
    struct Case {
        const char* environment;
        std::vector<std::string> args;
        dds_domainid_t domain;
    };
    // In the first case the variable alone decides, so domain 5. In the second the option
    // contradicts it and must win, so domain 6.
    const Case cases[] = {{"5", {}, 5}, {"5", {"--domain", "6"}, 6}};
    // The fixture's participant stays on domain 0 throughout, since Cyclone itself does not read
    // ROS_DOMAIN_ID. It serves as the outsider that must see nothing.
    Start();
    StartServer();
    for (const Case& c : cases) {
        setenv("ROS_DOMAIN_ID", c.environment, 1);
        const dds_entity_t participant = dds_create_participant(c.domain, nullptr, nullptr);
        ASSERT_GT(participant, 0);
        {
            // The inner scope ends the tool and both readers before their participant is deleted
            // below.
            Reader pose(participant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc);
            Reader elsewhere(mParticipant, "rt/tavlex/RigidBody1/pose", &geometry_msgs_msg_dds__PoseStamped__desc);
            Ros2Tool tool(c.args);
            EXPECT_TRUE(WaitFor([&] { return pose.Matched() == 1; }, 15s)) << "domain " << c.domain;
            // Asked after the wait for the match on the right domain, since a zero from before the
            // writer existed would say nothing.
            EXPECT_EQ(elsewhere.Matched(), 0u) << "domain 0 saw the writer of domain " << c.domain;
        }
        dds_delete(participant);
        // Cleared so that tools started later do not inherit the domain.
        unsetenv("ROS_DOMAIN_ID");
    }
}

TEST(Ros2Tool, ARosDomainIdThatIsNoDomainIsRefused)
{
    // One value just past the top, one below zero, one that is no number and one with trailing
    // text, so the whole string has to parse. 232 is the highest because DDS derives its ports
    // from the domain: 7400 + 250 * 232 is 65400, while 233 would give 65650, beyond the last
    // port.
    for (const char* value : {"233", "-1", "abc", "5x"}) {
        setenv("ROS_DOMAIN_ID", value, 1);
        // The --seconds limit ends the run by itself should the value be accepted, so the test
        // then fails on the status instead of hanging.
        const tooltest::ToolRun run = tooltest::Tool({"ros2", "--seconds", "1"}, 15s);
        unsetenv("ROS_DOMAIN_ID");
        EXPECT_EQ(run.status, 2) << value << ": " << run.err;
        EXPECT_NE(run.err.find(std::string("ROS_DOMAIN_ID=") + value + " is no domain (0 to 232)"), std::string::npos)
            << run.err;
    }
}

TEST(Ros2Tool, APeerThatCannotBeUsedIsRefusedBeforeAnythingStarts)
{
    struct Case {
        const char* peer;
        const char* reason;
    };
    const Case cases[] = {
        {"no.such.host.invalid", "cannot be resolved"},
        {"no.such.host.invalid:7410", "cannot be resolved"},
        {"a\"b", "is no address or host name"},
        {"<Peer/>", "is no address or host name"},
        {"", "is empty"},
    };
    for (const Case& c : cases) {
        // A usable peer comes first, so the refusal has to come from checking the later one as
        // well. The status is 1 here, unlike the 2 for a bad ROS_DOMAIN_ID.
        const tooltest::ToolRun run =
            tooltest::Tool({"ros2", "--seconds", "1", "--peer", "127.0.0.1", "--peer", c.peer}, 15s);
        EXPECT_EQ(run.status, 1) << c.peer << ": " << run.err;
        EXPECT_NE(run.err.find(std::string("ros2: --peer \"") + c.peer + "\" " + c.reason), std::string::npos)
            << run.err;
    }
}

// ---- Descriptions that change ----------------------------------------------------------------
TEST_F(Ros2Topics, AServerThatComesBackWithOtherPlatesGetsThemOnTfStatic)
{
    Start();
    StartServer();
    Reader tfStatic(mParticipant, "rt/tf_static", &tf2_msgs_msg_dds__TFMessage__desc, true, true, 1);
    Reader diagnostics(mParticipant, "rt/diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc);
    Ros2Tool tool({});
    // Tells whether any message waiting now has exactly `count` plates. Taking removes the
    // messages, so each call judges only what came since the last one.
    const auto plates = [&](size_t count) {
        bool seen = false;
        tfStatic.Take<tf2_msgs_msg_dds__TFMessage_>([&](const tf2_msgs_msg_dds__TFMessage_& m) {
            seen = seen || m.transforms._length == count;
        });
        return seen;
    };
    ASSERT_TRUE(WaitFor([&] { return plates(1); }, 15s)) << "no /tf_static with the first server's plate";

    // The server goes away (the bridge says so) and another comes back with two plates.
    mServer->Stop();
    // Waits until the bridge reports level 2, which is ERROR in a DiagnosticStatus, so the second
    // server is a real return after silence and not a swap the bridge might not notice.
    ASSERT_TRUE(WaitFor(
        [&] {
            bool silent = false;
            diagnostics.Take<diagnostic_msgs_msg_dds__DiagnosticArray_>([&](const diagnostic_msgs_msg_dds__DiagnosticArray_& m) {
                silent = silent || (m.status._length == 1 && m.status._buffer[0].level == 2);
            });
            return silent;
        },
        10s));
    tavlexsim::SimServerOptions options;
    options.scene.forcePlates = 2;
    // The old server is destroyed first. StartServer's own reset would build the new one while the
    // old one still existed.
    mServer.reset();
    StartServer(options);
    EXPECT_TRUE(WaitFor([&] { return plates(2); }, 15s)) << "the second server's plates never reached /tf_static";
    tool.Stop();
    EXPECT_NE(tool.Err().find("ros2: the descriptions changed"), std::string::npos) << tool.Err();
}

// ---- Health -----------------------------------------------------------------------------------
struct Health {
    // The levels are those of DiagnosticStatus: 0 is OK, 2 is ERROR.
    uint8_t level = 0;
    std::string message;
    std::map<std::string, std::string> values;
};

TEST_F(Ros2Topics, AStoppedServerShowsInDiagnosticsWithinTwoSeconds)
{
    Start();
    StartServer();
    Reader diagnostics(mParticipant, "rt/diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc);
    Ros2Tool tool({});
    std::vector<Health> seen;
    // Appends every status waiting, oldest first, so seen.back() is the latest. Texts are copied
    // into std::string because the sample's memory is returned once Take is done with it.
    const auto read = [&] {
        diagnostics.Take<diagnostic_msgs_msg_dds__DiagnosticArray_>([&](const diagnostic_msgs_msg_dds__DiagnosticArray_& m) {
            for (uint32_t i = 0; i < m.status._length; ++i) {
                Health health;
                health.level = m.status._buffer[i].level;
                health.message = m.status._buffer[i].message;
                for (uint32_t k = 0; k < m.status._buffer[i].values._length; ++k) {
                    health.values[m.status._buffer[i].values._buffer[k].key] = m.status._buffer[i].values._buffer[k].value;
                }
                seen.push_back(health);
            }
        });
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            read();
            // The check for an empty vector has to stay in front, as back() needs an element.
            // Indexing a missing "state" adds an empty string, which simply does not match.
            return !seen.empty() && seen.back().level == 0 && seen.back().values["state"] == "streaming";
        },
        15s))
        << "never healthy";
    EXPECT_NE(seen.back().values.count("frames per second"), 0u);
    EXPECT_NE(seen.back().values.count("age p99 ms"), 0u);

    mServer->Stop();
    // Forgets the healthy reports, so that back() can only be a status read after the stop. A
    // healthy one may still be waiting in the reader; the wait goes on until the latest is ERROR
    // and silent.
    seen.clear();
    EXPECT_TRUE(WaitFor(
        [&] {
            read();
            return !seen.empty() && seen.back().level == 2 && seen.back().values["state"] == "silent";
        },
        2s))
        << "the silence of the server did not show on /diagnostics";
}

} // namespace
