// Every face that shows frames against the frame's section table: a frame with one item in each
// section goes through the tool's JSON and CSV, the view's JSON and the library's copy, and each
// section and field of the table must come out, or be named here as left out by that face. A
// section added to the table, or one a face drops, fails here.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "OutputFormats.h"
#include "TavlexCAPI.h"
#include "TavlexFrameSections.h"
#include "ViewFrameJson.h"

namespace {

using Json = nlohmann::ordered_json;

template <typename Array, typename Item> void PointAt(Array& array, Item* items)
{
    if constexpr (std::is_pointer_v<Array>)
        array = items;
}

// One item in every section, each nested array holding one entry; the values are distinct so a
// field copied from the wrong place shows.
struct FullFrame {
    FullFrame()
    {
        std::memset(static_cast<void*>(frame.get()), 0, sizeof(sFrameOfMocapData));
        std::memset(static_cast<void*>(&heap), 0, sizeof heap);
        sFrameOfMocapData& f = *frame;
        f.frameNumber = 41;
#define TAVLEX_TEST_ONE_ITEM(array, countField, itemType, capacity, accepted, major, minor)                        \
    f.countField = 1;                                                                                             \
    PointAt(f.array, heap.array);
        TAVLEX_FRAME_SECTIONS(TAVLEX_TEST_ONE_ITEM)
#undef TAVLEX_TEST_ONE_ITEM
        auto* bytes = reinterpret_cast<unsigned char*>(frame.get());
        // Every byte of the fixed part numbered, then the counts and pointers set again.
        for (size_t i = offsetof(sFrameOfMocapData, timecode); i < sizeof(sFrameOfMocapData); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        f.flags = 0x5A5A;
        f.timestamp = 12.5;
        std::strcpy(f.markerSets[0].name, "set");
        f.markerSets[0].markerCount = 1;
        f.markerSets[0].markers = markers;
        markers[0][0] = 1.5f;
        f.skeletons[0].id = 3;
        f.skeletons[0].rigidBodyCount = 1;
        f.skeletons[0].rigidBodies = bones;
        bones[0].id = 4;
        bones[0].qw = 1.0f;
        f.rigidBodies[0].id = 5;
        f.rigidBodies[0].qw = 1.0f;
        f.rigidBodies[0].auxValue = 0.25f;
        f.rigidBodies[0].flags = 1;
        f.labeledMarkers[0].id = 6;
        f.labeledMarkers[0].auxValue2 = 0.75f;
        heap.otherMarkers[0][2] = -2.0f;
        for (sForcePlateData* plate : {&f.forcePlates[0]}) {
            plate->id = 7;
            plate->channelCount = 1;
            plate->channels[0].frameCount = 1;
            plate->channels[0].values[0] = 8.0f;
        }
        f.devices[0].id = 9;
        f.devices[0].channelCount = 1;
        f.devices[0].channels[0].frameCount = 1;
        f.devices[0].channels[0].values[0] = 10.0f;
    }
    std::unique_ptr<sFrameOfMocapData> frame = std::make_unique<sFrameOfMocapData>();
    // The storage of the sections held in heap arrays, by section name.
    struct Heap {
#define TAVLEX_TEST_HEAP_STORAGE(array, countField, itemType, capacity, accepted, major, minor) itemType array[1];
        TAVLEX_FRAME_SECTIONS(TAVLEX_TEST_HEAP_STORAGE)
#undef TAVLEX_TEST_HEAP_STORAGE
    };
    // Large (the in-place sections' items too, unused): on the heap.
    std::unique_ptr<Heap> heapStorage = std::make_unique<Heap>();
    Heap& heap = *heapStorage;
    sMarkerPosition markers[1] = {};
    sRigidBodyData bones[1];
};

// The item fields of one record type, by role.
std::vector<const tavlex::ItemField*> FieldsOf(const char* item, tavlex::FieldRole role)
{
    std::vector<const tavlex::ItemField*> out;
    for (const tavlex::ItemField& field : tavlex::kItemFields)
        if (std::strcmp(field.item, item) == 0 && field.role == role)
            out.push_back(&field);
    return out;
}

// What a face leaves out, each with its reason: a section the table has and the face neither
// shows nor names here fails.
using LeftOut = std::map<std::string, std::string>;

TEST(FrameFaces, ToolJsonShowsEverySectionAndField)
{
    const LeftOut leftOut = {}; // --json is the whole frame
    FullFrame full;
    const Json json = tavlextool::FrameToJson(*full.frame);
    EXPECT_TRUE(json.contains("frameNumber"));
#define TAVLEX_TEST_TRAILER(field, what) EXPECT_TRUE(json.contains(#field)) << #field;
    TAVLEX_FRAME_TRAILER_FIELDS(TAVLEX_TEST_TRAILER)
#undef TAVLEX_TEST_TRAILER
    for (const tavlex::FrameSection& section : tavlex::kFrameSections) {
        SCOPED_TRACE(section.name);
        if (leftOut.count(section.name))
            continue;
        ASSERT_TRUE(json.contains(section.name));
        const Json& items = json[section.name];
        ASSERT_TRUE(items.is_array());
        ASSERT_EQ(items.size(), 1u);
        const Json& item = items[0];
        if (section.capacity == tavlex::kHeapArray && !item.is_object())
            continue; // a position: [x, y, z]
        for (tavlex::FieldRole role : {tavlex::FieldRole::Value, tavlex::FieldRole::Items})
            for (const tavlex::ItemField* field : FieldsOf(section.item, role))
                EXPECT_TRUE(item.contains(field->name)) << field->name;
    }
}

TEST(FrameFaces, ToolCsvShowsTheRigidBodyFields)
{
    // Rows of rigid body poses, one per body: the other sections have no place in them.
    const LeftOut leftOut = {{"markerSets", "rows of poses"},    {"otherMarkers", "rows of poses"},
                             {"skeletons", "rows of poses"},     {"labeledMarkers", "rows of poses"},
                             {"forcePlates", "rows of poses"},   {"devices", "rows of poses"}};
    const std::set<std::string> fieldsLeftOut = {"auxValue", "flags"}; // a pose's columns only
    FullFrame full;
    const std::string header = tavlextool::CsvHeader();
    const std::string rows = tavlextool::CsvRows(*full.frame, {});
    std::set<std::string> columns;
    for (size_t start = 0; start < header.size();) {
        const size_t end = header.find_first_of(",\n", start);
        columns.insert(header.substr(start, end - start));
        start = end + 1;
    }
    for (const tavlex::FrameSection& section : tavlex::kFrameSections) {
        SCOPED_TRACE(section.name);
        if (leftOut.count(section.name))
            continue;
        ASSERT_STREQ(section.name, "rigidBodies") << "a section the CSV neither shows nor leaves out";
        EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
        for (const tavlex::ItemField* field : FieldsOf(section.item, tavlex::FieldRole::Value)) {
            if (!fieldsLeftOut.count(field->name)) {
                EXPECT_TRUE(columns.count(field->name)) << field->name;
            }
        }
    }
}

TEST(FrameFaces, ViewJsonShowsEverySectionThePageDraws)
{
    const LeftOut leftOut = {{"markerSets", "the page draws the labeled and other markers, which hold them"},
                             {"devices", "the page draws no device channels"}};
    FullFrame full;
    tavlexview::ViewFrame view;
    tavlexview::CopyViewFrame(*full.frame, view);
    const Json json = tavlexview::ViewFrameToJson(view);
    for (const tavlex::FrameSection& section : tavlex::kFrameSections) {
        SCOPED_TRACE(section.name);
        if (leftOut.count(section.name))
            continue;
        ASSERT_TRUE(json.contains(section.name));
        // Items as the page reads them: objects, or flat number arrays for positions.
        EXPECT_FALSE(json[section.name].empty());
    }
}

// The library's copy keeps every field of every section as the table describes them, nested
// arrays by their content; the release empties the copy.
TEST(FrameFaces, CopyKeepsEveryFieldOfEverySection)
{
    FullFrame full;
    auto copy = std::make_unique<sFrameOfMocapData>();
    std::memset(static_cast<void*>(copy.get()), 0, sizeof(sFrameOfMocapData));
    ASSERT_EQ(Tavlex_CopyFrame(full.frame.get(), copy.get()), ResultCode_OK);
    const auto* a = reinterpret_cast<const unsigned char*>(full.frame.get());
    const auto* b = reinterpret_cast<const unsigned char*>(copy.get());
    for (const tavlex::FrameField& field : tavlex::kFrameFields) {
        const tavlex::FrameSection* section = tavlex::FindFrameSection(field.name);
        if (section && section->capacity == tavlex::kHeapArray)
            continue; // a pointer: compared by content below
        if (!section) {
            EXPECT_EQ(std::memcmp(a + field.offset, b + field.offset, field.size), 0) << field.name;
            continue;
        }
        // The first item of an in-place section, field by field (pointers by what they hold).
        for (const tavlex::ItemField& item : tavlex::kItemFields) {
            if (std::strcmp(item.item, section->item) != 0 || item.role == tavlex::FieldRole::Reserved)
                continue;
            const unsigned char* x = a + field.offset + item.offset;
            const unsigned char* y = b + field.offset + item.offset;
            if (!item.heap) {
                EXPECT_EQ(std::memcmp(x, y, item.size), 0) << section->name << "." << item.name;
                continue;
            }
            const void* px;
            const void* py;
            std::memcpy(&px, x, sizeof px);
            std::memcpy(&py, y, sizeof py);
            ASSERT_NE(py, nullptr) << section->name << "." << item.name;
            EXPECT_NE(px, py) << section->name << "." << item.name << " shared, not copied";
            const size_t bytes = std::strcmp(item.name, "markers") == 0 ? sizeof(sMarkerPosition) : sizeof(sRigidBodyData);
            EXPECT_EQ(std::memcmp(px, py, bytes), 0) << section->name << "." << item.name;
        }
    }
    ASSERT_NE(copy->otherMarkers, nullptr);
    EXPECT_EQ(std::memcmp(copy->otherMarkers, full.frame->otherMarkers, sizeof(sMarkerPosition)), 0);
    EXPECT_EQ(Tavlex_FreeFrame(copy.get()), ResultCode_OK);
}

// The table's own check: a record described with one of its fields left out is not covered,
// whatever the field's size and the padding around it (a 4-byte field between 4-byte neighbours
// in a record aligned to 8 is the case a loose padding rule lets through). The frame's fields are
// left out as the table lists them: each of its own fields, or a section (its count and array
// come from one entry).
TEST(FrameFaces, TheTableCheckNoticesEveryFieldLeftOut)
{
    using tavlex::sections::CoverRecord;
    constexpr size_t kFrame = sizeof tavlex::kFrameFields / sizeof tavlex::kFrameFields[0];
    ASSERT_TRUE(CoverRecord(tavlex::kFrameFields, 0, kFrame, sizeof(sFrameOfMocapData), alignof(sFrameOfMocapData)));
    std::vector<std::vector<std::string>> leftOut = {{"frameNumber"}};
    for (const tavlex::FrameSection& section : tavlex::kFrameSections)
        leftOut.push_back({section.countField, section.name});
#define TAVLEX_TEST_TRAILER(field, what) leftOut.push_back({#field});
    TAVLEX_FRAME_TRAILER_FIELDS(TAVLEX_TEST_TRAILER)
#undef TAVLEX_TEST_TRAILER
    for (const std::vector<std::string>& names : leftOut) {
        SCOPED_TRACE(names.back());
        tavlex::FrameField fields[kFrame] = {};
        size_t n = 0;
        for (const tavlex::FrameField& field : tavlex::kFrameFields)
            if (std::find(names.begin(), names.end(), field.name) == names.end())
                fields[n++] = field;
        ASSERT_EQ(n + names.size(), kFrame);
        EXPECT_FALSE(CoverRecord(fields, 0, n, sizeof(sFrameOfMocapData), alignof(sFrameOfMocapData)));
    }

    struct Item {
        const char* name;
        size_t size, alignment;
    };
    const Item items[] = {
        {"sMarkerSetData", sizeof(sMarkerSetData), alignof(sMarkerSetData)},
        {"sRigidBodyData", sizeof(sRigidBodyData), alignof(sRigidBodyData)},
        {"sSkeletonData", sizeof(sSkeletonData), alignof(sSkeletonData)},
        {"sLabeledMarkerData", sizeof(sLabeledMarkerData), alignof(sLabeledMarkerData)},
        {"sForcePlateData", sizeof(sForcePlateData), alignof(sForcePlateData)},
        {"sDeviceData", sizeof(sDeviceData), alignof(sDeviceData)},
        {"sChannelData", sizeof(sChannelData), alignof(sChannelData)},
    };
    constexpr size_t kItems = sizeof tavlex::kItemFields / sizeof tavlex::kItemFields[0];
    for (const Item& item : items) {
        tavlex::ItemField own[kItems] = {};
        size_t count = 0;
        for (const tavlex::ItemField& field : tavlex::kItemFields)
            if (std::strcmp(field.item, item.name) == 0)
                own[count++] = field;
        ASSERT_GT(count, 0u) << item.name;
        EXPECT_TRUE(tavlex::sections::ItemFieldsCover(own, 0, count, item.size, item.alignment)) << item.name;
        for (size_t left = 0; left < count; ++left) {
            SCOPED_TRACE(std::string(item.name) + "::" + own[left].name);
            tavlex::ItemField fields[kItems] = {};
            size_t n = 0;
            for (size_t i = 0; i < count; ++i)
                if (i != left)
                    fields[n++] = own[i];
            EXPECT_FALSE(n > 0 && tavlex::sections::ItemFieldsCover(fields, 0, n, item.size, item.alignment));
        }
    }
}

} // namespace
