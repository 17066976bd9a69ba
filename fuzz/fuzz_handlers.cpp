// Every handler of network bytes, driven without sockets through the engines' datagram entry
// points: datagram parsing, host information, the command dispatch of both engines (replies
// with and without an exchange waiting, echo and the round-trip sample, message strings,
// descriptions and frames on the command channel), the data channel with its source
// preference, the challenge reply and the discovery reader.
//
// An input is a sequence of records: one byte that says what to do, two bytes of length
// (little-endian), then that many bytes. Records are applied in order to one multicast and one
// unicast engine, so state (the server's version, its clock, an armed exchange, the frame
// records) carries from one datagram to the next as it does on a live connection.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "FuzzChecks.h"
#include "TavlexHelper.h"
#include "discovery/TavlexServerDiscovery.h"
#include "engine/ClientCore.h"
#include "engine/UnicastClientCore.h"
#include "wire/TavlexPacket.h"

namespace {

using tavlexfuzz::Check;
using tavlexfuzz::Touch;

// What the application may meet in a frame it is handed: no negative count, none beyond its
// capacity, every array as long as its count.
void CheckFrameRecord(const sFrameOfMocapData& f)
{
    tavlexfuzz::CheckFrameCounts(f);
    for (int i = 0; i < f.markerSetCount; ++i) {
        const sMarkerSetData& s = f.markerSets[i];
        Check(s.markerCount >= 0 && (s.markerCount == 0 || s.markers));
        if (s.markerCount > 0)
            Touch(s.markers, sizeof(sMarkerPosition) * static_cast<size_t>(s.markerCount));
    }
    if (f.otherMarkerCount > 0) {
        Check(f.otherMarkers != nullptr);
        Touch(f.otherMarkers, sizeof(sMarkerPosition) * static_cast<size_t>(f.otherMarkerCount));
    }
    for (int i = 0; i < f.skeletonCount; ++i) {
        const sSkeletonData& s = f.skeletons[i];
        Check(s.rigidBodyCount >= 0 && (s.rigidBodyCount == 0 || s.rigidBodies));
        if (s.rigidBodyCount > 0)
            Touch(s.rigidBodies, sizeof(sRigidBodyData) * static_cast<size_t>(s.rigidBodyCount));
    }
}

void OnFrame(sFrameOfMocapData* frame, void*) { CheckFrameRecord(*frame); }

void CheckAge(double age) { Check(std::isfinite(age)); }

sockaddr_in From(uint8_t selector, uint16_t commandPort)
{
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    // Mostly the server, sometimes a stranger; its command port or another.
    from.sin_addr.s_addr = htonl((selector & 3) == 3 ? 0x7F000009u : 0x7F000001u);
    from.sin_port = htons((selector & 4) ? static_cast<uint16_t>(commandPort + 1) : commandPort);
    return from;
}

// Reaches the protected entry points of either engine; the fuzzer's thread is both the
// constructing thread and the listener.
template <typename Engine> class Harness : public Engine {
public:
    Harness()
    {
        this->mLookUpHostNames = false;
        this->mHostListenThreadId = std::this_thread::get_id();
        this->SetUserFrameReceivedCallback(&OnFrame, nullptr);
        SetServer(3, 1, 10000000);
    }
    ~Harness() override { this->Exit(); }

    void SetServer(uint8_t major, uint8_t minor, uint64_t clockFrequency)
    {
        std::lock_guard<std::mutex> lock(this->mServerMutex);
        const uint32_t ip = htonl(0x7F000001u);
        std::memcpy(this->mServerDescription.hostIP, &ip, 4);
        this->mServerDescription.protocolVersion[0] = major;
        this->mServerDescription.protocolVersion[1] = minor;
        this->mServerDescription.clockFrequency = clockFrequency;
        this->mServerDescription.hostPresent = true;
        sockaddr_in server = From(0, 1510);
        this->mHostSockAddr = server;
    }
    void Command(const uint8_t* bytes, size_t n, const sockaddr_in& from)
    {
        n = std::min(n, tavlex::kPacketBufferBytes);
        std::memcpy(this->mCommandReceivePacket.bytes, bytes, n);
        this->ProcessCommandDatagram(n, from);
        if (this->mCommandConfirmed)
            CheckFrameRecord(this->mCommandFrame.frame);
    }
    void Data(const uint8_t* bytes, size_t n, const sockaddr_in& from)
    {
        n = std::min(n, tavlex::kPacketBufferBytes);
        std::memcpy(this->mDataReceivePacket.bytes, bytes, n);
        this->ProcessDataDatagram(n, from);
    }
    void Arm(uint8_t replies) { this->ClearCommandConfirmation(replies & 31u); }
    void Age(uint64_t hostTimestamp)
    {
        const double age = this->SecondsSinceHostTimestamp(hostTimestamp);
        Check(age == std::numeric_limits<double>::lowest() || std::isfinite(age));
        CheckAge(this->SecondsSinceHostTimestampAt(this->Timestamp() + hostTimestamp, hostTimestamp) ==
                         std::numeric_limits<double>::lowest()
                     ? 0.0
                     : this->SecondsSinceHostTimestampAt(this->Timestamp() + hostTimestamp, hostTimestamp));
    }
    void Sample(uint64_t request, uint64_t host) { this->AddRoundTripSample(this->Timestamp(), request, host); }
    static bool Challenge(const uint8_t challenge[8], const uint8_t* reply, int bytes)
    {
        return Engine::ChallengeAnswered(challenge, reply, bytes);
    }
};

uint64_t Load64(const uint8_t* p, size_t n)
{
    uint8_t bytes[8] = {};
    std::memcpy(bytes, p, std::min<size_t>(n, 8));
    return tavlex::LoadU64(bytes);
}

void Discovery(const uint8_t* bytes, size_t n)
{
    in_addr local, sender;
    local.s_addr = htonl(0x7F000001u);
    sender.s_addr = htonl(0x7F000002u);
    sTavlexDiscoveredServer record;
    std::memset(&record, 0xA5, sizeof record);
    const char* reason = nullptr;
    if (tavlex::ReadDiscoveryDatagram(bytes, n, local, 1510, sender, record, &reason) ==
        tavlex::DiscoveryDatagram::HostInfo) {
        for (const char* text : {record.interfaceAddress, record.hostAddress}) {
            const size_t length = strnlen(text, sizeof record.hostAddress);
            Check(length < sizeof record.hostAddress);
            for (size_t i = length; i < sizeof record.hostAddress; ++i)
                Check(text[i] == '\0');
        }
        Check(std::memchr(record.hostDescription.hostApp, 0, sizeof record.hostDescription.hostApp) != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness<ClientCore>* multicast = new Harness<ClientCore>();
    static Harness<UnicastClientCore>* unicast = new Harness<UnicastClientCore>();
    // Every input starts from a known server view.
    multicast->SetServer(3, 1, 10000000);
    unicast->SetServer(3, 1, 10000000);
    size_t at = 0;
    for (int records = 0; records < 64 && at + 3 <= size; ++records) {
        const uint8_t what = data[at];
        const size_t length = std::min<size_t>(size - at - 3, data[at + 1] | (data[at + 2] << 8));
        const uint8_t* bytes = data + at + 3;
        at += 3 + length;
        const sockaddr_in from = From(what >> 4, 1510);
        switch (what & 0x0F) {
        case 0:
        case 1:
            multicast->Command(bytes, length, from);
            break;
        case 2:
        case 3:
            multicast->Data(bytes, length, from);
            break;
        case 4:
        case 5:
            unicast->Command(bytes, length, from);
            break;
        case 6:
            multicast->Arm(length > 0 ? bytes[0] : 31);
            unicast->Arm(length > 0 ? bytes[0] : 31);
            break;
        case 7:
            if (length >= 3) {
                multicast->SetServer(bytes[0] % 5, bytes[1] % 10, Load64(bytes + 2, length - 2));
                unicast->SetServer(bytes[0] % 5, bytes[1] % 10, Load64(bytes + 2, length - 2));
            }
            break;
        case 8:
            multicast->Sample(Load64(bytes, length), length > 8 ? Load64(bytes + 8, length - 8) : 1);
            multicast->Age(length > 16 ? Load64(bytes + 16, length - 16) : 0);
            break;
        case 9:
            Discovery(bytes, length);
            break;
        case 10:
            if (length >= 8)
                Harness<ClientCore>::Challenge(bytes, bytes + 8, static_cast<int>(length - 8));
            break;
        default:
            multicast->Age(Load64(bytes, length));
            unicast->Age(Load64(bytes, length));
            break;
        }
    }
    return 0;
}
