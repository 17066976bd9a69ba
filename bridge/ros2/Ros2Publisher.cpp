// Ros2Publisher.cpp - ROS 2's topics written with Cyclone DDS: one participant, a writer per
// topic with the QoS ROS 2 consumers ask for, and samples filled from the converted frame
// without allocating once the first frames have sized the buffers.
#include "Ros2Publisher.h"

#include <cstdlib>
#include <map>

#include <dds/dds.h>

#include "RosMessageTypes.h"

namespace tavlexros2 {

namespace {

// Owns one DDS entity.
class Entity {
public:
    Entity() = default;
    // Takes over a handle just returned by a dds_create_* call. A negative return code is held as
    // well, so callers can pass get() to dds_strretcode.
    explicit Entity(dds_entity_t entity) : mEntity(entity) {}
    ~Entity() { Reset(); }
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;
    // The source is zeroed so that one handle is deleted by one owner; two owners would call
    // dds_delete on the same entity twice.
    Entity(Entity&& other) noexcept : mEntity(other.mEntity) { other.mEntity = 0; }
    // The handle held so far is deleted before the new one is taken. Without the self check,
    // Reset() would delete the very entity being assigned.
    Entity& operator=(Entity&& other) noexcept
    {
        if (this != &other) {
            Reset();
            mEntity = other.mEntity;
            other.mEntity = 0;
        }
        return *this;
    }
    dds_entity_t get() const { return mEntity; }
    void Reset()
    {
        // Only positive values are entities: 0 means nothing is held and a negative value is the
        // error of a failed create, so neither reaches dds_delete.
        if (mEntity > 0) {
            dds_delete(mEntity);
        }
        mEntity = 0;
    }

private:
    dds_entity_t mEntity = 0;
};

// Ties the QoS object to a scope, so each early return in MakeWriter frees it. Copying is deleted
// because two copies would free the same object.
struct Qos {
    dds_qos_t* qos = dds_create_qos();
    ~Qos() { dds_delete_qos(qos); }
    Qos(const Qos&) = delete;
    Qos& operator=(const Qos&) = delete;
    Qos() = default;
};

enum class Durability { Volatile, TransientLocal };

// The writer QoS of a ROS 2 publisher: reliability, durability and history as asked, and the
// classic CDR representation (XCDR1) that ROS 2's Cyclone layer reads.
void SetWriterQos(dds_qos_t* qos, bool reliable, Durability durability, int32_t depth)
{
    // The 100 ms bound how long a reliable write may block when the writer cannot take another
    // sample; a best-effort writer does not wait for readers.
    dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    dds_qset_durability(qos, durability == Durability::TransientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL
                                                                      : DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
}

// Lends the string's own buffer to a message field. The generated types want char*, but the
// samples are only read by dds_write. The string must stay alive and unchanged until that write
// returns, so never pass a temporary that dies earlier.
char* Text(const std::string& text) { return const_cast<char*>(text.c_str()); }

geometry_msgs_msg_dds__Pose_ ToDds(const Pose& pose)
{
    geometry_msgs_msg_dds__Pose_ out{};
    out.position.x = pose.position.x;
    out.position.y = pose.position.y;
    out.position.z = pose.position.z;
    out.orientation.x = pose.orientation.x;
    out.orientation.y = pose.orientation.y;
    out.orientation.z = pose.orientation.z;
    out.orientation.w = pose.orientation.w;
    return out;
}

// The same seven numbers as ToDds(const Pose&) under the field names of a Transform. It needs a
// name of its own because overloads cannot differ by return type alone.
geometry_msgs_msg_dds__Transform_ ToDdsTransform(const Pose& pose)
{
    geometry_msgs_msg_dds__Transform_ out{};
    out.translation.x = pose.position.x;
    out.translation.y = pose.position.y;
    out.translation.z = pose.position.z;
    out.rotation.x = pose.orientation.x;
    out.rotation.y = pose.orientation.y;
    out.rotation.z = pose.orientation.z;
    out.rotation.w = pose.orientation.w;
    return out;
}

builtin_interfaces_msg_dds__Time_ ToDds(const Stamp& stamp)
{
    builtin_interfaces_msg_dds__Time_ out{};
    out.sec = stamp.sec;
    out.nanosec = stamp.nanosec;
    return out;
}

// Makes a DDS sequence borrow a vector's storage without copying. _release is false so that
// Cyclone never frees memory the vector owns. Call it only once the vector is complete: a later
// push_back may reallocate and leave _buffer dangling, and _length would be out of date in any
// case.
template <typename Sequence, typename Element>
void Point(Sequence& sequence, std::vector<Element>& elements)
{
    sequence._buffer = elements.data();
    sequence._length = static_cast<uint32_t>(elements.size());
    sequence._maximum = static_cast<uint32_t>(elements.size());
    sequence._release = false;
}

// The XML fragment for --peer: unicast discovery to each peer, with participant indices so that
// peers find one another's ports without multicast.
std::string PeersFragment(const std::vector<std::string>& peers)
{
    // With no peers the result is empty, which Open takes as the sign not to create a domain of
    // its own.
    if (peers.empty()) {
        return std::string();
    }
    std::string xml = "<CycloneDDS><Domain id=\"any\"><Discovery><ParticipantIndex>auto</ParticipantIndex><Peers>";
    for (const std::string& peer : peers) {
        xml += "<Peer address=\"" + peer + "\"/>";
    }
    xml += "</Peers></Discovery></Domain></CycloneDDS>";
    return xml;
}

class DdsPublisher final : public Publisher {
public:
    DdsPublisher(const PublisherConfig& config) : mConfig(config) {}

    // Builds the DDS side in order of dependence: the domain if peers are given, then the
    // participant, then the five fixed writers. Pose writers come later, from SetScene. On false,
    // `error` names the step that failed, and the entities already made are released by the
    // destructor.
    bool Open(std::string& error)
    {
        const std::string peers = PeersFragment(mConfig.peers);
        if (!peers.empty()) {
            // The user's CYCLONEDDS_URI first, the peers added to it.
            const char* uri = std::getenv("CYCLONEDDS_URI");
            // Cyclone accepts a comma-separated list of configuration sources: a variable holding
            // A and a peers fragment B give "A,B". An unset variable leaves the fragment alone,
            // without a leading comma.
            const std::string config = (uri != nullptr && uri[0] != '\0' ? std::string(uri) + "," : "") + peers;
            // This has to come before the participant: creating a participant starts the domain
            // implicitly, and a domain that already exists cannot be created again with another
            // configuration.
            mDomain = Entity(dds_create_domain(static_cast<dds_domainid_t>(mConfig.domain), config.c_str()));
            if (mDomain.get() < 0) {
                error = std::string("cannot start DDS domain ") + std::to_string(mConfig.domain) + ": " +
                        dds_strretcode(mDomain.get());
                return false;
            }
        }
        // Without peers, this call also starts the domain, from Cyclone's usual configuration.
        mParticipant = Entity(dds_create_participant(static_cast<dds_domainid_t>(mConfig.domain), nullptr, nullptr));
        if (mParticipant.get() < 0) {
            error = std::string("cannot join DDS domain ") + std::to_string(mConfig.domain) + ": " +
                    dds_strretcode(mParticipant.get());
            return false;
        }
        // A namespace "lab/mocap" gives "/lab/mocap/rigid_bodies", and no namespace gives
        // "/rigid_bodies". The topics /tf, /tf_static and /diagnostics stay outside the namespace,
        // where ROS tools look for them.
        const std::string prefix = mConfig.ns.empty() ? "" : "/" + mConfig.ns;
        // The && chain stops at the first writer that fails, so `error` describes that one.
        // bestEffort reaches only rigid bodies and markers here, and poses in SetScene; the other
        // three stay reliable. The /tf writer is made even when mConfig.tf is false, and
        // PublishFrame then leaves it unused.
        return MakeWriter(mTf, "/tf", &tf2_msgs_msg_dds__TFMessage__desc, true, Durability::Volatile, 100, error) &&
               MakeWriter(mTfStatic, "/tf_static", &tf2_msgs_msg_dds__TFMessage__desc, true,
                          Durability::TransientLocal, 1, error) &&
               MakeWriter(mRigidBodies, prefix + "/rigid_bodies", &mocap4r2_msgs_msg_dds__RigidBodies__desc,
                          !mConfig.bestEffort, Durability::Volatile, 10, error) &&
               MakeWriter(mMarkers, prefix + "/markers", &mocap4r2_msgs_msg_dds__Markers__desc, !mConfig.bestEffort,
                          Durability::Volatile, 10, error) &&
               MakeWriter(mDiagnostics, "/diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc, true,
                          Durability::Volatile, 10, error);
    }

    void SetScene(const Scene& scene, Stamp stamp) override
    {
        // Writers are carried over by topic, so a body that keeps its name keeps its DDS writer
        // and its matched subscribers. Going from bodies {a, b} to {b, c} moves b's writer, makes
        // one for c, and deletes a's when this map goes out of scope.
        std::map<std::string, Writer> kept;
        for (Writer& writer : mPoseWriters) {
            kept[writer.topic] = std::move(writer);
        }
        mPoseWriters.clear();
        mBodyNames.clear();
        for (const SceneBody& body : scene.bodies) {
            const std::string topic = PoseTopic(mConfig.ns, body.name);
            Writer writer;
            const auto old = kept.find(topic);
            std::string error;
            if (old != kept.end()) {
                writer = std::move(old->second);
                kept.erase(old);
            } else if (!MakeWriter(writer, topic, &geometry_msgs_msg_dds__PoseStamped__desc, !mConfig.bestEffort,
                                   Durability::Volatile, 10, error)) {
                writer = Writer(); // a body without a writer is left out of its pose topic only
                writer.topic = topic;
            }
            // Both vectors grow by one for each scene body, even where no writer could be made,
            // because BodySample::body indexes them by position in the scene.
            mPoseWriters.push_back(std::move(writer));
            mBodyNames.push_back(body.name);
        }
        // Every static transform in one message: a late TRANSIENT_LOCAL reader with depth 1 gets
        // them all.
        std::vector<geometry_msgs_msg_dds__TransformStamped_> transforms;
        for (const ScenePlate& plate : scene.plates) {
            geometry_msgs_msg_dds__TransformStamped_ t{};
            t.header.stamp = ToDds(stamp);
            t.header.frame_id = Text(mConfig.frameId);
            t.child_frame_id = Text(plate.name);
            t.transform = ToDdsTransform(plate.frame.pose);
            transforms.push_back(t);
        }
        tf2_msgs_msg_dds__TFMessage_ message{};
        Point(message.transforms, transforms);
        dds_write(mTfStatic.entity.get(), &message);
    }

    // Sends one PoseStamped per body, then at most one /tf message, then one message each for
    // rigid bodies and markers, all with the same stamp and frame id. Names are borrowed from
    // mBodyNames and the samples, so neither may change during the call.
    void PublishFrame(const FrameSamples& samples) override
    {
        const builtin_interfaces_msg_dds__Time_ stamp = ToDds(samples.stamp);
        mTransforms.clear();
        mBodies.clear();
        for (const BodySample& sample : samples.bodies) {
            // Guards against samples converted with a larger scene than the last one set. One
            // check covers mBodyNames too, as both vectors have the same length.
            if (sample.body >= mPoseWriters.size()) {
                continue;
            }
            const geometry_msgs_msg_dds__Pose_ pose = ToDds(sample.pose);
            const dds_entity_t writer = mPoseWriters[sample.body].entity.get();
            // A body whose writer could not be made holds 0 here; it still appears in /tf and in
            // the rigid bodies message.
            if (writer > 0) {
                geometry_msgs_msg_dds__PoseStamped_ message{};
                message.header.stamp = stamp;
                message.header.frame_id = Text(mConfig.frameId);
                message.pose = pose;
                dds_write(writer, &message);
            }
            if (mConfig.tf) {
                geometry_msgs_msg_dds__TransformStamped_ t{};
                t.header.stamp = stamp;
                t.header.frame_id = Text(mConfig.frameId);
                t.child_frame_id = Text(mBodyNames[sample.body]);
                t.transform = ToDdsTransform(sample.pose);
                mTransforms.push_back(t);
            }
            mocap4r2_msgs_msg_dds__RigidBody_ body{};
            body.rigid_body_name = Text(mBodyNames[sample.body]);
            body.pose = pose;
            mBodies.push_back(body);
        }
        // An empty /tf message is not sent. The rigid bodies message below goes out even with no
        // bodies, so subscribers still receive the frame number.
        if (mConfig.tf && !mTransforms.empty()) {
            tf2_msgs_msg_dds__TFMessage_ message{};
            Point(message.transforms, mTransforms);
            dds_write(mTf.entity.get(), &message);
        }
        mocap4r2_msgs_msg_dds__RigidBodies_ bodies{};
        bodies.header.stamp = stamp;
        bodies.header.frame_id = Text(mConfig.frameId);
        bodies.frame_number = samples.frameNumber;
        Point(bodies.rigidbodies, mBodies);
        dds_write(mRigidBodies.entity.get(), &bodies);

        mMarkerSamples.clear();
        // A named object rather than a temporary: with two lvalues the conditional below yields a
        // reference, and Text() gets a pointer that outlives the statement. A temporary string
        // would be gone before dds_write reads it.
        static const std::string noName;
        for (const MarkerSample& sample : samples.markers) {
            mocap4r2_msgs_msg_dds__Marker_ marker{};
            marker.id_type = sample.name != nullptr ? 1 : 0;
            marker.marker_index = sample.id;
            marker.marker_name = Text(sample.name != nullptr ? *sample.name : noName);
            marker.translation.x = sample.position.x;
            marker.translation.y = sample.position.y;
            marker.translation.z = sample.position.z;
            mMarkerSamples.push_back(marker);
        }
        mocap4r2_msgs_msg_dds__Markers_ markers{};
        markers.header.stamp = stamp;
        markers.header.frame_id = Text(mConfig.frameId);
        markers.frame_number = samples.frameNumber;
        Point(markers.markers, mMarkerSamples);
        dds_write(mMarkers.entity.get(), &markers);
    }

    // Sends one DiagnosticArray holding a single status. Its strings point into `diagnostics`, and
    // its sequences into the two local vectors, all of which live until the write returns.
    void PublishDiagnostics(const Diagnostics& diagnostics) override
    {
        std::vector<diagnostic_msgs_msg_dds__KeyValue_> values;
        for (const auto& value : diagnostics.values) {
            diagnostic_msgs_msg_dds__KeyValue_ kv{};
            kv.key = Text(value.first);
            kv.value = Text(value.second);
            values.push_back(kv);
        }
        std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> status(1);
        status[0].level = diagnostics.level;
        status[0].name = Text(diagnostics.name);
        status[0].message = Text(diagnostics.message);
        status[0].hardware_id = Text(diagnostics.hardwareId);
        Point(status[0].values, values);
        diagnostic_msgs_msg_dds__DiagnosticArray_ message{};
        message.header.stamp = ToDds(diagnostics.stamp);
        message.header.frame_id = const_cast<char*>(""); // health belongs to no frame
        Point(message.status, status);
        dds_write(mDiagnostics.entity.get(), &message);
    }

    // Lists the pose topics in scene order, then the five fixed ones. It walks mPoseWriters
    // without a lock, so it must not overlap with SetScene, which rebuilds that vector.
    std::vector<TopicMatches> Matches() const override
    {
        std::vector<TopicMatches> matches;
        auto add = [&](const Writer& writer) {
            TopicMatches match;
            match.topic = writer.topic;
            dds_publication_matched_status_t status{};
            // current_count is the number of readers matched now, not the total ever seen. A topic
            // without a writer, or whose status cannot be read, is still listed, with 0
            // subscribers.
            if (writer.entity.get() > 0 && dds_get_publication_matched_status(writer.entity.get(), &status) == 0) {
                match.subscribers = status.current_count;
            }
            matches.push_back(match);
        };
        for (const Writer& writer : mPoseWriters) {
            add(writer);
        }
        add(mTf);
        add(mTfStatic);
        add(mRigidBodies);
        add(mMarkers);
        add(mDiagnostics);
        return matches;
    }

private:
    // A DDS topic together with the writer that uses it. Each operation that releases them must
    // delete the writer first.
    struct Writer {
        std::string topic; // the ROS name
        Entity topicEntity;
        Entity entity;
        Writer() = default;
        // Declared explicitly because a user-written destructor suppresses the implicit move
        // constructor, which std::vector needs in order to hold this move-only type.
        Writer(Writer&&) = default;
        // Written out because a defaulted assignment would go in declaration order and replace the
        // topic while the old writer still used it.
        Writer& operator=(Writer&& other) noexcept
        {
            // The writer before its topic.
            entity = std::move(other.entity);
            topicEntity = std::move(other.topicEntity);
            topic = std::move(other.topic);
            return *this;
        }
        ~Writer() { entity.Reset(); }
    };

    // Creates the topic, then a writer on it; "/tf" becomes the DDS topic "rt/tf". On failure
    // `writer` may keep a topic or an error code, so SetScene replaces it with a fresh Writer,
    // while Open gives up altogether.
    bool MakeWriter(Writer& writer, const std::string& rosTopic, const dds_topic_descriptor_t* type, bool reliable,
                    Durability durability, int32_t depth, std::string& error)
    {
        writer.topic = rosTopic;
        writer.topicEntity =
            Entity(dds_create_topic(mParticipant.get(), type, DdsTopicName(rosTopic).c_str(), nullptr, nullptr));
        if (writer.topicEntity.get() < 0) {
            error = "cannot make the DDS topic " + DdsTopicName(rosTopic) + ": " + dds_strretcode(writer.topicEntity.get());
            return false;
        }
        Qos qos;
        SetWriterQos(qos.qos, reliable, durability, depth);
        // Cyclone copies the QoS during creation, so `qos` may be freed when this function
        // returns.
        writer.entity = Entity(dds_create_writer(mParticipant.get(), writer.topicEntity.get(), qos.qos, nullptr));
        if (writer.entity.get() < 0) {
            error = "cannot make the DDS writer of " + DdsTopicName(rosTopic) + ": " + dds_strretcode(writer.entity.get());
            return false;
        }
        return true;
    }

    // Messages point straight into frameId here, so the configuration must not change while a
    // sample is being written.
    PublisherConfig mConfig;
    // Declared first, deleted last: every entity below belongs to the participant.
    Entity mDomain;
    Entity mParticipant;
    // Members are destroyed in reverse order, so these writers and the pose writers below go
    // before the participant.
    Writer mTf, mTfStatic, mRigidBodies, mMarkers, mDiagnostics;
    std::vector<Writer> mPoseWriters; // by scene body
    std::vector<std::string> mBodyNames;
    // This and the next two vectors are scratch space for PublishFrame: clear() keeps their
    // capacity, so later frames of similar size need no allocation.
    std::vector<geometry_msgs_msg_dds__TransformStamped_> mTransforms;
    std::vector<mocap4r2_msgs_msg_dds__RigidBody_> mBodies;
    std::vector<mocap4r2_msgs_msg_dds__Marker_> mMarkerSamples;
};

} // namespace

std::unique_ptr<Publisher> CreatePublisher(const PublisherConfig& config, std::string& error)
{
    std::unique_ptr<DdsPublisher> publisher(new DdsPublisher(config));
    if (!publisher->Open(error)) {
        // Dropping the half-opened publisher here deletes whatever entities Open had already made.
        return nullptr;
    }
    return publisher;
}

} // namespace tavlexros2
