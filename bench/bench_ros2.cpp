// bench_ros2.cpp - frames of 50 rigid bodies and 200 labeled markers at 1 kHz from the simulated
// server, through the library and the ROS 2 bridge (the conversion and the publisher that
// `tavlex ros2` runs in its frame function, stamps included) to a DDS reader in another process
// on the same machine. Phases alternate with a floor: plain Cyclone DDS publishing the same
// samples (as many topics, messages and elements) from the same frame function, filled by a
// plain copy. Per phase: frames lost on the way to the reader, the latency from the frame
// function to the reader's sample of the frame's last message (p50, p99) and the frame
// function's CPU time per frame.
//
//   tests/netns-run --multicast build/bench/bench_ros2 [--seconds 60] [--runs 3]
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dds/dds.h>

#include "Ros2Conversion.h"
#include "Ros2Publisher.h"
#include "RosMessageTypes.h"
#include "TavlexClient.h"
#include "TavlexSimServer.h"

namespace {

using namespace tavlexros2;

constexpr int kBodies = 50;
constexpr int kMarkers = 200;
constexpr double kRate = 1000.0;
// Bounds the tables indexed by frame number and the reader's record list. At 1 kHz, 1048576 slots
// last about 1048 s of one run, counting both phases and the pauses between slices; later frames
// are published but not recorded.
constexpr int kMaxFrames = 1 << 20;

// Keeps DDS traffic on the loopback interface, with multicast enabled there. It reaches both
// processes through the environment variable that main sets before the first fork.
const char* kConfig = "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" "
                      "multicast=\"true\"/></Interfaces><MulticastTimeToLive>1</MulticastTimeToLive></General>"
                      "</Domain></CycloneDDS>";

// CLOCK_MONOTONIC is common to all processes of the machine, so a time taken in the reader can be
// subtracted from one taken in the sender. CLOCK_THREAD_CPUTIME_ID counts the calling thread only
// and may only be compared within that thread.
int64_t Now(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Indexes start at 0 and names at 1, so body 0 is RigidBody1. The reader's and the floor's topic
// names are both built from this, which keeps them in agreement.
std::string BodyName(int i) { return "RigidBody" + std::to_string(i + 1); }

// ---- The reader process ------------------------------------------------------------------------------
struct Received {
    uint32_t frameNumber;
    // Doubles as an index: 0 and 1 are also the values of Sender::mode and the subscripts of the
    // result arrays in main.
    uint32_t floor; // 1: the floor's topics
    int64_t monotonic;
};

dds_qos_t* ReaderQos()
{
    // Volatile durability means that a reader gets nothing written before it was matched, hence
    // the wait for matches in main. A history of 100 holds about 100 ms of a topic written at 1
    // kHz before unread samples are replaced. The caller deletes the returned object.
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 100);
    return qos;
}

// Subscribes every topic of both sets (so that nothing is written without a reader), records
// the arrival of each frame's markers message, and writes the records to `out` when `stop`
// becomes readable.
int RunReader(int stop, int out)
{
    const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    if (participant < 0) {
        return 1;
    }
    dds_qos_t* qos = ReaderQos();
    std::vector<dds_entity_t> others;
    dds_entity_t markers[2];
    const char* prefixes[2] = {"rt/tavlex", "rt/floor"};
    for (int set = 0; set < 2; ++set) {
        const std::string prefix = prefixes[set];
        auto reader = [&](const std::string& name, const dds_topic_descriptor_t* type) {
            const dds_entity_t topic = dds_create_topic(participant, type, name.c_str(), nullptr, nullptr);
            return dds_create_reader(participant, topic, qos, nullptr);
        };
        for (int b = 0; b < kBodies; ++b) {
            others.push_back(reader(prefix + "/" + BodyName(b) + "/pose", &geometry_msgs_msg_dds__PoseStamped__desc));
        }
        // The bridge's transforms are on the global /tf topic, not below its own prefix, so this
        // name can't be built like the others.
        others.push_back(reader(set == 0 ? "rt/tf" : "rt/floor/tf", &tf2_msgs_msg_dds__TFMessage__desc));
        others.push_back(reader(prefix + "/rigid_bodies", &mocap4r2_msgs_msg_dds__RigidBodies__desc));
        // Kept apart from the other readers because only the markers message is timed. The floor
        // writes it last, so its arrival stands for the whole frame.
        markers[set] = reader(prefix + "/markers", &mocap4r2_msgs_msg_dds__Markers__desc);
    }
    dds_delete_qos(qos);
    // Every reader on one waitset, taken as soon as it has data, as a subscriber would.
    std::vector<dds_entity_t> readers = others;
    readers.push_back(markers[0]);
    readers.push_back(markers[1]);
    const dds_entity_t waitset = dds_create_waitset(participant);
    // The attached value is the reader's position in `readers`; the wait hands it back in
    // `triggered`, which is how a wakeup is traced to its reader.
    for (size_t i = 0; i < readers.size(); ++i) {
        dds_waitset_attach(waitset, dds_create_readcondition(readers[i], DDS_ANY_STATE), static_cast<dds_attach_t>(i));
    }
    std::vector<Received> received;
    received.reserve(kMaxFrames);
    std::vector<dds_attach_t> triggered(readers.size());
    while (true) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(stop, &set);
        // A zero timeout makes select a mere poll. The descriptor turns readable through end of
        // file when the parent closes its end of the pipe; no byte is ever sent. The 50 ms limit
        // on the wait below bounds how long this goes unnoticed once DDS traffic has ceased.
        timeval zero{0, 0};
        if (select(stop + 1, &set, nullptr, nullptr, &zero) > 0) {
            break;
        }
        const dds_return_t count = dds_waitset_wait(waitset, triggered.data(), triggered.size(), DDS_MSECS(50));
        // One time for the whole wakeup, read before taking, so that the time spent draining the
        // other topics isn't added to the latency of a markers message that was already waiting.
        const int64_t at = Now(CLOCK_MONOTONIC);
        // A timeout gives 0 and an error a negative count, and both skip the loop. `triggered` has
        // a slot for each attached reader, so the count can't run past it.
        for (dds_return_t t = 0; t < count; ++t) {
            const size_t index = static_cast<size_t>(triggered[static_cast<size_t>(t)]);
            const dds_entity_t reader = readers[index];
            const int which = reader == markers[0] ? 0 : reader == markers[1] ? 1 : -1;
            // Null pointers ask dds_take to lend its own sample memory instead of copying into
            // ours. Each loan has to be given back with dds_return_loan, after the last use of the
            // samples.
            void* samples[64] = {};
            dds_sample_info_t infos[64];
            const dds_return_t n = dds_take(reader, samples, infos, 64, 64);
            // Samples of the other topics are taken and dropped: they must be drained or their
            // conditions would stay triggered and the wait would return at once. If more than 64
            // are queued, the rest keep the condition triggered for the next pass.
            for (dds_return_t i = 0; which >= 0 && i < n; ++i) {
                // Samples without valid data only report a change of instance state, and their
                // message fields must not be read as a frame.
                if (infos[i].valid_data && received.size() < kMaxFrames) {
                    const auto* m = static_cast<const mocap4r2_msgs_msg_dds__Markers_*>(samples[i]);
                    received.push_back({m->frame_number, static_cast<uint32_t>(which), at});
                }
            }
            if (n > 0) {
                dds_return_loan(reader, samples, n);
            }
        }
    }
    const char* bytes = reinterpret_cast<const char*>(received.data());
    size_t left = received.size() * sizeof(Received);
    // A pipe holds far less than the records of a long run, so write may accept only a part and
    // blocks until the parent has read on. The pointer moves by what was accepted.
    while (left > 0) {
        const ssize_t n = write(out, bytes, left);
        if (n <= 0) {
            break;
        }
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    // Closed before the DDS teardown, so the parent's read loop can end without waiting for it.
    close(out);
    dds_delete(participant);
    return 0;
}

// ---- The floor: plain Cyclone writers of the same samples -------------------------------------------
dds_qos_t* WriterQos(int32_t depth)
{
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    return qos;
}

// Owns one participant with all its writers, plus sample arrays that are reused for each frame.
// Publish overwrites those arrays, so it must not run in two threads at once; here only the frame
// function calls it.
class Floor {
public:
    Floor()
    {
        mParticipant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
        auto writer = [&](const std::string& name, const dds_topic_descriptor_t* type, int32_t depth) {
            const dds_entity_t topic = dds_create_topic(mParticipant, type, name.c_str(), nullptr, nullptr);
            dds_qos_t* qos = WriterQos(depth);
            const dds_entity_t w = dds_create_writer(mParticipant, topic, qos, nullptr);
            // Creating the writer copies the settings, so they can be freed right away.
            dds_delete_qos(qos);
            return w;
        };
        for (int b = 0; b < kBodies; ++b) {
            mPoses.push_back(writer("rt/floor/" + BodyName(b) + "/pose", &geometry_msgs_msg_dds__PoseStamped__desc, 10));
            // Publish hands out pointers into these strings. The vector isn't changed after the
            // constructor, so the pointers stay valid.
            mNames.push_back(BodyName(b));
        }
        mTf = writer("rt/floor/tf", &tf2_msgs_msg_dds__TFMessage__desc, 100);
        mBodies = writer("rt/floor/rigid_bodies", &mocap4r2_msgs_msg_dds__RigidBodies__desc, 10);
        mMarkers = writer("rt/floor/markers", &mocap4r2_msgs_msg_dds__Markers__desc, 10);
        // Sized once for the largest frame that Publish will send, which spares the frame function
        // an allocation per frame.
        mTransforms.resize(kBodies);
        mBodySamples.resize(kBodies);
        mMarkerSamples.resize(kMarkers);
    }
    // Deleting a participant also deletes the topics and writers created under it, so they need no
    // calls of their own.
    ~Floor() { dds_delete(mParticipant); }

    // The same messages as the bridge's, filled by a plain copy of the frame.
    void Publish(const sFrameOfMocapData& frame, int64_t stampNanoseconds)
    {
        builtin_interfaces_msg_dds__Time_ stamp{};
        // Splits the stamp into whole seconds and the remainder: 2500000000 ns becomes sec 2 and
        // nanosec 500000000.
        stamp.sec = static_cast<int32_t>(stampNanoseconds / 1000000000);
        stamp.nanosec = static_cast<uint32_t>(stampNanoseconds % 1000000000);
        // Clamped to the number of writers and array slots; bodies beyond kBodies are left out.
        const int bodies = std::min(frame.rigidBodyCount, kBodies);
        // The generated C types want a non-const char pointer. A local array will do because
        // dds_write has serialized the sample by the time it returns.
        char world[] = "world";
        for (int b = 0; b < bodies; ++b) {
            const sRigidBodyData& body = frame.rigidBodies[b];
            geometry_msgs_msg_dds__Pose_ pose{};
            pose.position = {body.x, body.y, body.z};
            pose.orientation = {body.qx, body.qy, body.qz, body.qw};
            geometry_msgs_msg_dds__PoseStamped_ message{};
            message.header.stamp = stamp;
            message.header.frame_id = world;
            message.pose = pose;
            dds_write(mPoses[static_cast<size_t>(b)], &message);
            // The same pose goes out three times: at once on the body's own topic, and after the
            // loop as an element of the transforms and of the rigid bodies message.
            auto& t = mTransforms[static_cast<size_t>(b)];
            t.header.stamp = stamp;
            t.header.frame_id = world;
            t.child_frame_id = const_cast<char*>(mNames[static_cast<size_t>(b)].c_str());
            t.transform.translation = {body.x, body.y, body.z};
            t.transform.rotation = pose.orientation;
            auto& r = mBodySamples[static_cast<size_t>(b)];
            r.rigid_body_name = t.child_frame_id;
            r.pose = pose;
        }
        tf2_msgs_msg_dds__TFMessage_ tf{};
        // The members are maximum, length, buffer and release. With release false the sequence
        // only borrows the vector's memory, and DDS must not free it.
        tf.transforms = {static_cast<uint32_t>(bodies), static_cast<uint32_t>(bodies), mTransforms.data(), false};
        dds_write(mTf, &tf);
        mocap4r2_msgs_msg_dds__RigidBodies_ rigidBodies{};
        rigidBodies.header.stamp = stamp;
        rigidBodies.header.frame_id = world;
        rigidBodies.frame_number = static_cast<uint32_t>(frame.frameNumber);
        rigidBodies.rigidbodies = {static_cast<uint32_t>(bodies), static_cast<uint32_t>(bodies), mBodySamples.data(),
                                   false};
        dds_write(mBodies, &rigidBodies);
        const int markers = std::min(frame.labeledMarkerCount, kMarkers);
        char empty[] = "";
        for (int m = 0; m < markers; ++m) {
            auto& out = mMarkerSamples[static_cast<size_t>(m)];
            out.id_type = 0;
            out.marker_index = frame.labeledMarkers[m].id;
            out.marker_name = empty;
            out.translation = {frame.labeledMarkers[m].x, frame.labeledMarkers[m].y, frame.labeledMarkers[m].z};
        }
        mocap4r2_msgs_msg_dds__Markers_ message{};
        message.header.stamp = stamp;
        message.header.frame_id = world;
        message.frame_number = static_cast<uint32_t>(frame.frameNumber);
        message.markers = {static_cast<uint32_t>(markers), static_cast<uint32_t>(markers), mMarkerSamples.data(), false};
        // Has to stay the last write of a frame: the reader times this message, and anything
        // written after it would fall outside the measured latency.
        dds_write(mMarkers, &message);
    }

private:
    dds_entity_t mParticipant = 0;
    std::vector<dds_entity_t> mPoses;
    std::vector<std::string> mNames;
    dds_entity_t mTf = 0, mBodies = 0, mMarkers = 0;
    std::vector<geometry_msgs_msg_dds__TransformStamped_> mTransforms;
    std::vector<mocap4r2_msgs_msg_dds__RigidBody_> mBodySamples;
    std::vector<mocap4r2_msgs_msg_dds__Marker_> mMarkerSamples;
};

// ---- The sender: the library's frame function ---------------------------------------------------------
struct Sent {
    int64_t monotonic = 0; // frame function entered
    int64_t cpu = 0;       // its CPU time for the publishing
    uint8_t floor = 0;
    // Tells published frames from slots never filled, such as those of frames that arrived in the
    // pause between two slices or were missing before the client.
    bool used = false;
};

// Shared between the main thread and the frame function. Main fills in the pointers and the scene
// while mode is -1 and reads `sent` only after disconnecting, so mode is the only member that
// needs to be atomic.
struct Sender {
    TavlexClient* client = nullptr;
    Publisher* bridge = nullptr;
    Floor* floor = nullptr;
    Scene scene;
    FrameSamples samples;
    std::atomic<int> mode{-1}; // -1 none, 0 bridge, 1 floor
    // Allocated in full beforehand, so the frame function never grows it during a measurement.
    std::vector<Sent> sent = std::vector<Sent>(kMaxFrames);
    // Number of the first frame published, not the first received. Slots in `sent` count from it:
    // with 5000 here, frame 5003 goes to slot 3.
    int32_t firstFrame = -1;
};

// Called by the client for each frame received. It publishes through the bridge or the floor
// according to mode, then notes when it was entered and the CPU time used, under the frame's
// number, for main to pair with the reader's records.
void OnFrame(sFrameOfMocapData* frame, void* context)
{
    auto& s = *static_cast<Sender*>(context);
    // Read once, so a frame under way when the slice ends is still published and recorded under
    // one phase. Acquire pairs with the release in main: whoever sees 0 or 1 also sees the scene
    // and the pointers set before it.
    const int mode = s.mode.load(std::memory_order_acquire);
    if (mode < 0) {
        return;
    }
    const int64_t entered = Now(CLOCK_MONOTONIC);
    const int64_t cpuStart = Now(CLOCK_THREAD_CPUTIME_ID);
    // The stamp as the tool makes it: the wall clock less the frame's age.
    const int64_t realtime = Now(CLOCK_REALTIME);
    const double age = s.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0]);
    // An age that can't be used falls back to the current wall clock, so the frame is published
    // either way. The stamp is made in both phases, so its cost weighs on both alike.
    const int64_t stamp = UsableAge(age) ? CaptureTimeNanoseconds(realtime, age) : realtime;
    if (mode == 0) {
        ConvertFrame(*frame, s.scene, UpAxis::Y, true, StampFromNanoseconds(stamp), s.samples);
        s.bridge->PublishFrame(s.samples);
    } else {
        s.floor->Publish(*frame, stamp);
    }
    // Taken before the bookkeeping below, which is the benchmark's own work and not part of
    // publishing.
    const int64_t cpu = Now(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    if (s.firstFrame < 0) {
        s.firstFrame = frame->frameNumber;
    }
    const int64_t index = static_cast<int64_t>(frame->frameNumber) - s.firstFrame;
    // Keeps frames numbered before the first one, or beyond the table, from writing outside it.
    if (index >= 0 && index < kMaxFrames) {
        s.sent[static_cast<size_t>(index)] = {entered, cpu, static_cast<uint8_t>(mode), true};
    }
}

// Takes a copy because it sorts. The rank is p times the count, rounded down: of 200 values, p50
// is the one at index 100 and p99 the one at index 198. The clamp covers p = 1, and an empty set
// gives 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

struct PhaseResult {
    size_t frames = 0, lost = 0;
    double p50 = 0, p99 = 0, cpu = 0; // microseconds
};

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60.0;
    int runs = 3;
    // Options are read in pairs of name and value. An unknown pair is passed over, as is a last
    // argument without a partner.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::atoi(argv[i + 1]);
        }
    }
    // Must come before the first fork and the first participant: Cyclone reads the variable when
    // it sets up a domain, and the child inherits it.
    setenv("CYCLONEDDS_URI", kConfig, 1);
    std::printf("bench_ros2: %d rigid bodies, %d labeled markers at %.0f Hz; per run %.0f s of the bridge and "
                "as long of the floor, alternating in slices of 2 s\n",
                kBodies, kMarkers, kRate, seconds);
    std::vector<PhaseResult> results[2];
    for (int run = 0; run < runs; ++run) {
        int stopPipe[2], dataPipe[2];
        if (pipe(stopPipe) != 0 || pipe(dataPipe) != 0) {
            return 1;
        }
        // Forked before this run's server, client and publishers exist, since a fork carries over
        // only the calling thread and would leave their threads behind.
        const pid_t child = fork();
        if (child == 0) {
            // As long as the child held its own copy of the write end, it would never see the end
            // of file that tells it to stop.
            close(stopPipe[1]);
            close(dataPipe[0]);
            // _exit skips the flushing of stdio, so text still buffered in the parent at the fork
            // isn't printed a second time by the child.
            _exit(RunReader(stopPipe[0], dataPipe[1]));
        }
        close(stopPipe[0]);
        // Likewise, the read loop below reaches end of file only if the child holds the last write
        // end.
        close(dataPipe[1]);

        tavlexsim::SimServerOptions options;
        options.frameRate = kRate;
        options.scene.rigidBodies = kBodies;
        options.scene.labeledMarkers = kMarkers;
        // Everything but rigid bodies and labeled markers is switched off, so a frame holds just
        // what the floor publishes as well.
        options.scene.markerSets = 0;
        options.scene.otherMarkers = 0;
        options.scene.skeletons = 0;
        options.scene.forcePlates = 0;
        options.scene.devices = 0;
        tavlexsim::SimServer server(options);
        if (!server.Start()) {
            std::fprintf(stderr, "server: %s\n", server.LastError().c_str());
            return 1;
        }
        Sender sender;
        TavlexClient client;
        sender.client = &client;
        client.SetFrameReceivedCallback(OnFrame, &sender);
        sTavlexClientConnectParams params;
        params.hostAddress = "127.0.0.1";
        params.interfaceAddress = "127.0.0.1";
        if (client.Connect(params) != ResultCode_OK) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        sDataDescriptions* descriptions = nullptr;
        client.GetDataDescriptionList(&descriptions);
        // Frames may already be arriving, but mode is still -1, so the frame function leaves the
        // scene alone while it is set.
        sender.scene = SceneFromDescriptions(descriptions, UpAxis::Y);
        TavlexClient::FreeDescriptions(descriptions);
        std::string error;
        PublisherConfig config;
        std::unique_ptr<Publisher> bridge = CreatePublisher(config, error);
        if (!bridge) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        bridge->SetScene(sender.scene, StampFromNanoseconds(Now(CLOCK_REALTIME)));
        Floor floor;
        sender.bridge = bridge.get();
        sender.floor = &floor;
        // Until the reader has matched every writer (and a little more, for discovery to settle).
        for (int pass = 0; pass < 300; ++pass) {
            const std::vector<TopicMatches> matches = bridge->Matches();
            const bool all = std::all_of(matches.begin(), matches.end(), [](const TopicMatches& m) {
                return m.topic == "/tf_static" || m.topic == "/diagnostics" || m.subscribers > 0;
            });
            if (all) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The two alternate in slices of at most 2 s, in the order bridge, floor, floor, bridge,
        // ..., so that a change in the machine's load, and whatever the first of two slices
        // pays, falls on both alike.
        const int slices = std::max(1, static_cast<int>(std::ceil(seconds / 2.0)));
        uint64_t gaps[2] = {0, 0};
        for (int slice = 0; slice < 2 * slices; ++slice) {
            // Every second pair is swapped: slices 0 to 7 give phases 0, 1, 1, 0, 0, 1, 1, 0.
            const int phase = (slice / 2) % 2 == 0 ? slice % 2 : 1 - slice % 2;
            sTavlexClientStatistics before{}, after{};
            client.GetStatistics(&before);
            sender.mode.store(phase, std::memory_order_release);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds / slices));
            sender.mode.store(-1, std::memory_order_release);
            client.GetStatistics(&after);
            // Gaps ahead of the client are kept per phase and reported separately. Such frames
            // never reach the frame function, so they don't count as lost on the way to the
            // reader.
            gaps[phase] += after.frameGaps - before.frameGaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last samples arrive
        }
        for (int phase = 0; phase < 2; ++phase) {
            if (gaps[phase] != 0) {
                std::printf("  (run %d %s: %llu frames missing between server and client)\n", run + 1,
                            phase == 0 ? "bridge" : "floor", static_cast<unsigned long long>(gaps[phase]));
            }
        }
        // The frame function has to be finished before `sent` and firstFrame are read below, as
        // they have no lock. Only then is the reader told to stop, by closing the pipe.
        client.Disconnect();
        server.Stop();
        close(stopPipe[1]);
        std::vector<Received> received;
        Received record;
        std::vector<char> bytes;
        char chunk[65536];
        // Read to the end before waitpid: the child blocks on a full pipe, so waiting for its exit
        // first would leave both stuck. A chunk may end in the middle of a record, hence the bytes
        // are collected before being cut up.
        while (true) {
            const ssize_t n = read(dataPipe[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        close(dataPipe[0]);
        int status = 0;
        waitpid(child, &status, 0);
        for (size_t at = 0; at + sizeof record <= bytes.size(); at += sizeof record) {
            // Reader and parent are the same program, so the raw layout of Received agrees on both
            // sides. Copying avoids reading a record at an unaligned address.
            std::memcpy(&record, bytes.data() + at, sizeof record);
            received.push_back(record);
        }
        std::vector<uint8_t> seen(kMaxFrames, 0);
        std::vector<double> latency[2], cpu[2];
        for (const Received& r : received) {
            const int64_t index = static_cast<int64_t>(r.frameNumber) - sender.firstFrame;
            if (index < 0 || index >= kMaxFrames) {
                continue;
            }
            const Sent& s = sender.sent[static_cast<size_t>(index)];
            // Skips records of frames that weren't recorded as sent or went out in the other
            // phase, and repeats. Only the first arrival of a frame gives a latency.
            if (!s.used || s.floor != r.floor || seen[static_cast<size_t>(index)]) {
                continue;
            }
            seen[static_cast<size_t>(index)] = 1;
            latency[r.floor].push_back(static_cast<double>(r.monotonic - s.monotonic) / 1000.0);
        }
        PhaseResult phase[2];
        // Loss is counted from the sender's side: a frame published but not seen is lost. It still
        // counts towards frames and CPU time but adds no latency, so the percentiles cover
        // delivered frames only.
        for (size_t i = 0; i < sender.sent.size(); ++i) {
            const Sent& s = sender.sent[i];
            if (!s.used) {
                continue;
            }
            ++phase[s.floor].frames;
            cpu[s.floor].push_back(static_cast<double>(s.cpu) / 1000.0);
            if (!seen[i]) {
                ++phase[s.floor].lost;
            }
        }
        for (int k = 0; k < 2; ++k) {
            phase[k].p50 = Percentile(latency[k], 0.50);
            phase[k].p99 = Percentile(latency[k], 0.99);
            double total = 0;
            for (double c : cpu[k]) {
                total += c;
            }
            // CPU time is reported as a mean over frames, unlike the latencies, which are given as
            // percentiles.
            phase[k].cpu = cpu[k].empty() ? 0.0 : total / static_cast<double>(cpu[k].size());
            results[k].push_back(phase[k]);
            std::printf("run %d %-6s frames %zu lost %zu  latency p50 %.1f us p99 %.1f us  cpu/frame %.1f us\n", run + 1,
                        k == 0 ? "bridge" : "floor", phase[k].frames, phase[k].lost, phase[k].p50, phase[k].p99,
                        phase[k].cpu);
        }
        // Shows each run's lines as soon as it ends, even when the output goes to a file or pipe
        // and is buffered in blocks.
        std::fflush(stdout);
    }
    // Each figure is summarized over the per-run values, not over all frames pooled, so the range
    // shows how much runs differ. The median of an even number of runs is the upper middle one:
    // index 2 of 4.
    auto summary = [&](const char* name, double PhaseResult::*field) {
        for (int k = 0; k < 2; ++k) {
            std::vector<double> v;
            for (const PhaseResult& r : results[k]) {
                v.push_back(r.*field);
            }
            std::sort(v.begin(), v.end());
            std::printf("%-16s %-6s median %.1f  range %.1f .. %.1f\n", name, k == 0 ? "bridge" : "floor",
                        v[v.size() / 2], v.front(), v.back());
        }
    };
    std::printf("over %d runs (microseconds):\n", runs);
    summary("latency p50", &PhaseResult::p50);
    summary("latency p99", &PhaseResult::p99);
    summary("cpu per frame", &PhaseResult::cpu);
    size_t lost = 0;
    for (const PhaseResult& r : results[0]) {
        lost += r.lost;
    }
    std::printf("bridge frames lost over all runs: %zu\n", lost);
    return 0;
}
