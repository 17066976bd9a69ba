// TavlexFrameSections.h - the shape of a frame, written once: its sections (in wire and record
// order), the protocol version that brought each, its count field, array, capacity and the bound
// the decoder accepts, and the fields of every item with what they hold. The library checks the
// records against it at compile time; every face that shows frames (the tool's JSON and CSV, the
// view, the Python frame, the fuzzers) is checked against it by a test, so a section or field that
// one of them forgets fails that test rather than going unseen.
//
// Header only, C++17, on the public records; shared by the library, the tools, the bindings, the
// tests and the fuzzers (target TavlexFrameSections).
#ifndef TAVLEX_FRAME_SECTIONS_H
#define TAVLEX_FRAME_SECTIONS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "TavlexTypes.h"

namespace tavlex {

// The one clamp of a count read from a record: within 0..capacity. Every face reads counts
// through it, since a record may come from anywhere (an application's copy, a fuzzer).
template <typename T> constexpr int BoundedCount(T count, int capacity)
{
    return count < 0 ? 0 : (count > static_cast<T>(capacity) ? capacity : static_cast<int>(count));
}

// A section held in a heap array sized to its count, not in a fixed array of the record.
constexpr int kHeapArray = -1;

// The devices the decoder takes from one frame: 8, though the record has 32 slots.
constexpr int kDevicesDecoded = 8;

// X(array, countField, itemType, capacity, accepted, sinceMajor, sinceMinor)
//   array      the record's field holding the items, and the section's name on every face
//   countField the record's field counting them
//   capacity   the array's extent (kHeapArray for a heap array)
//   accepted   the most the decoder takes from one frame (kHeapArray: bounded by the datagram)
//   since      the protocol version that brought the section
#define TAVLEX_FRAME_SECTIONS(X)                                                                                  \
    X(markerSets, markerSetCount, sMarkerSetData, TAVLEX_MAX_MARKER_SETS, TAVLEX_MAX_MARKER_SETS, 1, 0)           \
    X(otherMarkers, otherMarkerCount, sMarkerPosition, tavlex::kHeapArray, tavlex::kHeapArray, 1, 0)              \
    X(rigidBodies, rigidBodyCount, sRigidBodyData, TAVLEX_MAX_RIGID_BODIES, TAVLEX_MAX_RIGID_BODIES, 1, 0)        \
    X(skeletons, skeletonCount, sSkeletonData, TAVLEX_MAX_SKELETONS, TAVLEX_MAX_SKELETONS, 2, 1)                  \
    X(labeledMarkers, labeledMarkerCount, sLabeledMarkerData, TAVLEX_MAX_LABELED_MARKERS,                         \
      TAVLEX_MAX_LABELED_MARKERS, 2, 3)                                                                           \
    X(forcePlates, forcePlateCount, sForcePlateData, TAVLEX_MAX_FORCE_PLATES, TAVLEX_MAX_FORCE_PLATES, 2, 9)      \
    X(devices, deviceCount, sDeviceData, TAVLEX_MAX_DEVICES, tavlex::kDevicesDecoded, 3, 0)

// The frame's own fields outside its sections, in record order after the last section:
// F(field, what). The first field, frameNumber, stands before the sections.
#define TAVLEX_FRAME_TRAILER_FIELDS(F)                                                                            \
    F(timecode, "packed timecode")                                                                                \
    F(timecodeSubframe, "timecode subframe")                                                                      \
    F(timestamp, "seconds")                                                                                       \
    F(hostTimestamps, "host clock ticks")                                                                         \
    F(flags, "bits, passed through")

// The fields of each item, in record order: F(itemType, field, role, what). The role says how a
// face shows the field: Value (shown under its name), Count (shown as the length of the array it
// counts), Items (an array of nested items), Reserved (never shown).
#define TAVLEX_MARKER_SET_FIELDS(F)                                                                               \
    F(sMarkerSetData, name, Value, "text")                                                                        \
    F(sMarkerSetData, markerCount, Count, "positions in markers")                                                 \
    F(sMarkerSetData, markers, Items, "positions x, y, z in the server's length unit")

#define TAVLEX_RIGID_BODY_FIELDS(F)                                                                               \
    F(sRigidBodyData, id, Value, "identifier")                                                                    \
    F(sRigidBodyData, x, Value, "the server's length unit")                                                       \
    F(sRigidBodyData, y, Value, "the server's length unit")                                                       \
    F(sRigidBodyData, z, Value, "the server's length unit")                                                       \
    F(sRigidBodyData, qx, Value, "quaternion")                                                                    \
    F(sRigidBodyData, qy, Value, "quaternion")                                                                    \
    F(sRigidBodyData, qz, Value, "quaternion")                                                                    \
    F(sRigidBodyData, qw, Value, "quaternion, scalar part")                                                       \
    F(sRigidBodyData, auxValue, Value, "passed through")                                                          \
    F(sRigidBodyData, flags, Value, "bits, passed through")

#define TAVLEX_SKELETON_FIELDS(F)                                                                                 \
    F(sSkeletonData, id, Value, "identifier")                                                                     \
    F(sSkeletonData, rigidBodyCount, Count, "rigid bodies")                                                       \
    F(sSkeletonData, rigidBodies, Items, "rigid bodies")

#define TAVLEX_LABELED_MARKER_FIELDS(F)                                                                           \
    F(sLabeledMarkerData, id, Value, "identifier")                                                                \
    F(sLabeledMarkerData, x, Value, "the server's length unit")                                                   \
    F(sLabeledMarkerData, y, Value, "the server's length unit")                                                   \
    F(sLabeledMarkerData, z, Value, "the server's length unit")                                                   \
    F(sLabeledMarkerData, auxValue, Value, "passed through")                                                      \
    F(sLabeledMarkerData, flags, Value, "bits, passed through")                                                   \
    F(sLabeledMarkerData, auxValue2, Value, "passed through")

#define TAVLEX_FORCE_PLATE_FIELDS(F)                                                                              \
    F(sForcePlateData, id, Value, "identifier")                                                                   \
    F(sForcePlateData, channelCount, Count, "channels")                                                           \
    F(sForcePlateData, channels, Items, "channels of values passed through")                                      \
    F(sForcePlateData, reserved, Reserved, "")

#define TAVLEX_DEVICE_FIELDS(F)                                                                                   \
    F(sDeviceData, id, Value, "identifier")                                                                       \
    F(sDeviceData, channelCount, Count, "channels")                                                               \
    F(sDeviceData, channels, Items, "channels of values passed through")                                          \
    F(sDeviceData, reserved, Reserved, "")

#define TAVLEX_CHANNEL_FIELDS(F)                                                                                  \
    F(sChannelData, frameCount, Count, "values")                                                                  \
    F(sChannelData, values, Items, "values passed through")

// Every item record with fields, for walks over all of them.
#define TAVLEX_FRAME_ITEM_FIELDS(F)                                                                               \
    TAVLEX_MARKER_SET_FIELDS(F)                                                                                   \
    TAVLEX_RIGID_BODY_FIELDS(F)                                                                                   \
    TAVLEX_SKELETON_FIELDS(F)                                                                                     \
    TAVLEX_LABELED_MARKER_FIELDS(F)                                                                               \
    TAVLEX_FORCE_PLATE_FIELDS(F)                                                                                  \
    TAVLEX_DEVICE_FIELDS(F)                                                                                       \
    TAVLEX_CHANNEL_FIELDS(F)

enum class FieldRole { Value, Count, Items, Reserved };

struct FrameSection {
    const char* name;       // the array field, and the section's name on every face
    const char* countField; // the field that counts it
    const char* item;       // the item record's type
    int capacity;           // the array's extent, kHeapArray for a heap array
    int accepted;           // the most the decoder takes from one frame
    int sinceMajor, sinceMinor;
};

struct ItemField {
    const char* item;  // the item record's type
    const char* name;  // the field, and its name where a face shows it by name
    FieldRole role;
    const char* what;  // what it holds (unit or meaning)
    size_t offset, size;
    bool heap;         // a heap array (of the items its count field counts)
    size_t alignment;  // the field type's
};

struct FrameField {
    const char* name;
    size_t offset, size;
    size_t alignment; // the field type's
};

#define TAVLEX_SECTION_ENTRY(array, countField, itemType, capacity, accepted, major, minor)                      \
    tavlex::FrameSection{#array, #countField, #itemType, capacity, accepted, major, minor},
inline constexpr FrameSection kFrameSections[] = {TAVLEX_FRAME_SECTIONS(TAVLEX_SECTION_ENTRY)};
#undef TAVLEX_SECTION_ENTRY

#define TAVLEX_ITEM_FIELD_ENTRY(itemType, field, role, what)                                                      \
    tavlex::ItemField{#itemType,                                                                                  \
                      #field,                                                                                     \
                      tavlex::FieldRole::role,                                                                    \
                      what,                                                                                       \
                      offsetof(itemType, field),                                                                  \
                      sizeof(static_cast<itemType*>(nullptr)->field),                                           \
                      std::is_pointer_v<decltype(itemType::field)>,                                             \
                      alignof(decltype(itemType::field))},
inline constexpr ItemField kItemFields[] = {TAVLEX_FRAME_ITEM_FIELDS(TAVLEX_ITEM_FIELD_ENTRY)};
#undef TAVLEX_ITEM_FIELD_ENTRY

// Every field of sFrameOfMocapData in record order, as the table describes them.
#define TAVLEX_FRAME_FIELD_ENTRY(field) tavlex::FrameField{#field, offsetof(sFrameOfMocapData, field),            \
                                                           sizeof(static_cast<sFrameOfMocapData*>(nullptr)->field), \
                                                           alignof(decltype(sFrameOfMocapData::field))},
#define TAVLEX_SECTION_FRAME_FIELDS(array, countField, itemType, capacity, accepted, major, minor)                \
    TAVLEX_FRAME_FIELD_ENTRY(countField) TAVLEX_FRAME_FIELD_ENTRY(array)
#define TAVLEX_TRAILER_FRAME_FIELD(field, what) TAVLEX_FRAME_FIELD_ENTRY(field)
inline constexpr FrameField kFrameFields[] = {TAVLEX_FRAME_FIELD_ENTRY(frameNumber)
                                                  TAVLEX_FRAME_SECTIONS(TAVLEX_SECTION_FRAME_FIELDS)
                                                      TAVLEX_FRAME_TRAILER_FIELDS(TAVLEX_TRAILER_FRAME_FIELD)};
#undef TAVLEX_TRAILER_FRAME_FIELD
#undef TAVLEX_SECTION_FRAME_FIELDS
#undef TAVLEX_FRAME_FIELD_ENTRY

namespace sections {

// The extent of a record's array field, or kHeapArray for a pointer.
template <typename Field> constexpr int Extent()
{
    if constexpr (std::is_pointer_v<Field>)
        return kHeapArray;
    else
        return static_cast<int>(std::extent_v<Field>);
}

template <typename Field>
using ItemOf = std::conditional_t<std::is_pointer_v<Field>, std::remove_pointer_t<Field>, std::remove_extent_t<Field>>;

constexpr size_t RoundUp(size_t offset, size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// True when the fields [first, last) of one record follow each other with exactly the padding
// each field's own alignment asks, and the last one ends the record (but for the record's tail
// padding): a field the record has and the table lacks breaks the chain, however small (a
// 4-byte field before another 4-byte one in a record aligned to 8 included).
template <typename Field, size_t N>
constexpr bool CoverRecord(const Field (&fields)[N], size_t first, size_t last, size_t recordSize, size_t alignment)
{
    if (first >= last || fields[first].offset != 0)
        return false;
    for (size_t i = first + 1; i < last; ++i) {
        const size_t end = fields[i - 1].offset + fields[i - 1].size;
        if (fields[i].offset != RoundUp(end, fields[i].alignment))
            return false;
    }
    const size_t end = fields[last - 1].offset + fields[last - 1].size;
    return recordSize == RoundUp(end, alignment);
}

constexpr bool SameText(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The item fields [first, last) describe a record of this size and alignment: they cover it, and
// every array of nested items comes right after the count that a face shows as its length (a
// count left out can hide in the padding before a pointer, where the layout alone cannot see it).
template <size_t N>
constexpr bool ItemFieldsCover(const ItemField (&fields)[N], size_t first, size_t last, size_t recordSize,
                               size_t alignment)
{
    for (size_t i = first; i < last; ++i)
        if (fields[i].role == FieldRole::Items && (i == first || fields[i - 1].role != FieldRole::Count))
            return false;
    return CoverRecord(fields, first, last, recordSize, alignment);
}

// The fields of the item record named `item` cover it.
template <typename Record> constexpr bool ItemCovered(const char* item)
{
    size_t first = sizeof kItemFields / sizeof kItemFields[0], last = first;
    for (size_t i = 0; i < sizeof kItemFields / sizeof kItemFields[0]; ++i) {
        if (SameText(kItemFields[i].item, item)) {
            if (first > i)
                first = i;
            last = i + 1;
        }
    }
    return ItemFieldsCover(kItemFields, first, last, sizeof(Record), alignof(Record));
}

// The heap arrays one frame record can hold: one per heap section, and one per entry of a
// section whose items hold a heap array. A record that keeps the capacity of each (the decoder's
// reuse, the budget of what it holds) has this many.
constexpr int HeapArraysInFrame()
{
    int arrays = 0;
    for (const FrameSection& section : kFrameSections) {
        if (section.capacity == kHeapArray) {
            ++arrays;
            continue;
        }
        for (const ItemField& field : kItemFields)
            if (field.heap && SameText(field.item, section.item))
                arrays += section.capacity;
    }
    return arrays;
}

} // namespace sections

// Each section's array has the table's capacity and item type; a section brought by a later
// version than the one before it stands after it.
#define TAVLEX_SECTION_CHECKS(array, countField, itemType, capacity, accepted, major, minor)                     \
    static_assert(tavlex::sections::Extent<decltype(sFrameOfMocapData::array)>() == (capacity),                  \
                  #array ": the record's capacity differs from the table's");                                    \
    static_assert(std::is_same_v<tavlex::sections::ItemOf<decltype(sFrameOfMocapData::array)>, itemType>,        \
                  #array ": the record's item differs from the table's");                                        \
    static_assert(std::is_same_v<decltype(sFrameOfMocapData::countField), int32_t>, #countField " is a count");  \
    static_assert((capacity) == tavlex::kHeapArray || ((accepted) > 0 && (accepted) <= (capacity)),              \
                  #array ": the decoder cannot take more than the record holds");
TAVLEX_FRAME_SECTIONS(TAVLEX_SECTION_CHECKS)
#undef TAVLEX_SECTION_CHECKS

static_assert(sections::CoverRecord(kFrameFields, 0, sizeof kFrameFields / sizeof kFrameFields[0],
                                    sizeof(sFrameOfMocapData), alignof(sFrameOfMocapData)),
              "sFrameOfMocapData has a field the section table does not describe");
static_assert(sections::ItemCovered<sMarkerSetData>("sMarkerSetData"), "sMarkerSetData: a field is not described");
static_assert(sections::ItemCovered<sRigidBodyData>("sRigidBodyData"), "sRigidBodyData: a field is not described");
static_assert(sections::ItemCovered<sSkeletonData>("sSkeletonData"), "sSkeletonData: a field is not described");
static_assert(sections::ItemCovered<sLabeledMarkerData>("sLabeledMarkerData"),
              "sLabeledMarkerData: a field is not described");
static_assert(sections::ItemCovered<sForcePlateData>("sForcePlateData"), "sForcePlateData: a field is not described");
static_assert(sections::ItemCovered<sDeviceData>("sDeviceData"), "sDeviceData: a field is not described");
static_assert(sections::ItemCovered<sChannelData>("sChannelData"), "sChannelData: a field is not described");

// The section named `name`, or null.
inline const FrameSection* FindFrameSection(const char* name)
{
    for (const FrameSection& section : kFrameSections)
        if (sections::SameText(section.name, name))
            return &section;
    return nullptr;
}

} // namespace tavlex

#endif
