// FrameBytes.h - test-side frame payloads written from the frame format tables, and a heap
// frame record that releases its arrays.
#ifndef TAVLEX_TEST_FRAME_BYTES_H
#define TAVLEX_TEST_FRAME_BYTES_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/TavlexAlloc.h"
#include "decode/TavlexFrameUnpack.h"
#include "wire/TavlexWire.h"
#include "TestBytes.h"

namespace tavlextest {

using tavlex::ProtocolVersion;

struct TBody {
    int32_t id;
    float pose[7];         // x, y, z, qx, qy, qz, qw
    int32_t legacyMarkers; // markers listed inside the body before 3.0
    float aux;
    uint16_t flags;
};
struct TLabeled {
    int32_t id;
    float x, y, z, aux;
    uint16_t flags;
    float aux2;
};
struct TChannelItem {
    int32_t id;
    std::vector<std::vector<float>> channels;
};
struct TSet {
    std::string name;
    std::vector<float> xyz; // 3 per marker
};
struct TSkeleton {
    int32_t id;
    std::vector<TBody> bones;
};
struct TFrame {
    int32_t frameNumber = 0;
    std::vector<TSet> sets;
    std::vector<float> other;
    std::vector<TBody> bodies;
    std::vector<TSkeleton> skeletons;
    std::vector<TLabeled> labeled;
    std::vector<TChannelItem> plates, devices;
    uint32_t timecode = 0, subframe = 0;
    double timestamp = 0;
    uint64_t host[3] = {0, 0, 0};
    uint16_t flags = 0;
    uint32_t trailer = 0;
};

inline bool Has(ProtocolVersion v, int major, int minor) { return tavlex::AtLeast(v, major, minor); }

inline void PutBody(Bytes& b, const TBody& body, ProtocolVersion v)
{
    b.i32(body.id);
    for (float p : body.pose)
        b.f32(p);
    if (v.major < 3) {
        b.i32(body.legacyMarkers);
        for (int i = 0; i < body.legacyMarkers * 3; ++i)
            b.f32(900.0f + i); // positions, skipped by the reader
        if (v.major == 2) {
            for (int i = 0; i < body.legacyMarkers; ++i)
                b.i32(800 + i); // identifiers
            for (int i = 0; i < body.legacyMarkers; ++i)
                b.f32(0.5f); // values
        }
    }
    b.f32(body.aux);
    if (Has(v, 2, 6))
        b.u16(body.flags);
}

inline void PutChannelItem(Bytes& b, const TChannelItem& item)
{
    b.i32(item.id).i32(static_cast<int32_t>(item.channels.size()));
    for (const auto& channel : item.channels) {
        b.i32(static_cast<int32_t>(channel.size()));
        for (float value : channel)
            b.f32(value);
    }
}

// The payload of `f` as a server of version v sends it.
inline Bytes BuildFrame(const TFrame& f, ProtocolVersion v)
{
    Bytes b;
    b.i32(f.frameNumber).i32(static_cast<int32_t>(f.sets.size()));
    for (const TSet& s : f.sets) {
        b.str(s.name).i32(static_cast<int32_t>(s.xyz.size() / 3));
        for (float c : s.xyz)
            b.f32(c);
    }
    b.i32(static_cast<int32_t>(f.other.size() / 3));
    for (float c : f.other)
        b.f32(c);
    b.i32(static_cast<int32_t>(f.bodies.size()));
    for (const TBody& body : f.bodies)
        PutBody(b, body, v);
    if (Has(v, 2, 1)) {
        b.i32(static_cast<int32_t>(f.skeletons.size()));
        for (const TSkeleton& s : f.skeletons) {
            b.i32(s.id).i32(static_cast<int32_t>(s.bones.size()));
            for (const TBody& bone : s.bones)
                PutBody(b, bone, v);
        }
    }
    if (Has(v, 2, 3)) {
        b.i32(static_cast<int32_t>(f.labeled.size()));
        for (const TLabeled& m : f.labeled) {
            b.i32(m.id).f32s({m.x, m.y, m.z, m.aux});
            if (Has(v, 2, 6))
                b.u16(m.flags);
            if (v.major > 2)
                b.f32(m.aux2);
        }
    }
    if (Has(v, 2, 9)) {
        b.i32(static_cast<int32_t>(f.plates.size()));
        for (const TChannelItem& p : f.plates)
            PutChannelItem(b, p);
    }
    if (v.major > 2) {
        b.i32(static_cast<int32_t>(f.devices.size()));
        for (const TChannelItem& d : f.devices)
            PutChannelItem(b, d);
    }
    if (v.major < 3)
        b.f32(-99.0f); // the unused float before the timecode
    b.u32(f.timecode).u32(f.subframe);
    if (Has(v, 2, 7))
        b.f64(f.timestamp);
    else
        b.f32(static_cast<float>(f.timestamp));
    if (v.major > 2)
        b.u64(f.host[0]).u64(f.host[1]).u64(f.host[2]);
    b.u16(f.flags).u32(f.trailer);
    return b;
}

// A zeroed frame record on the heap; releases the unpacker's arrays at the end.
// The decoder's own record (arrays reused from frame to frame, released at the end) on the
// heap; get() is the frame, record() what the decoder fills.
struct FrameRecord {
    FrameRecord() : r(new tavlex::FrameRecord) {}
    sFrameOfMocapData* operator->() { return &r->frame; }
    sFrameOfMocapData* get() { return &r->frame; }
    tavlex::FrameRecord* record() { return r.get(); }
    std::unique_ptr<tavlex::FrameRecord> r;
};

inline int Unpack(const Bytes& b, ProtocolVersion v, FrameRecord& r)
{
    return tavlex::UnpackFrameOfData(b.data(), b.size(), v, r.record());
}

} // namespace tavlextest

#endif // TAVLEX_TEST_FRAME_BYTES_H
