// The C3D writer, read back by the tests' own reader: the structure readers are strict about
// (header equal to parameters, block pointers, types, label widths, analog order, long files),
// the values (points x 1000 with z up, invalid points, plate channels), and the header written
// out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "C3dReader.h"
#include "C3dWriter.h"
#include "ExportFixtures.h"

using namespace tavlexexport;
using exporttest::Descriptions;
using exporttest::Frame;
using exporttest::TempPath;

namespace {

tavlexsim::SimWorldConfig Scene(int markerSets, int markersPerSet, int bodies, int plates, int devices,
                                int channels = 9)
{
    tavlexsim::SimWorldConfig c;
    c.frameRate = 240.0;
    c.markerSets = markerSets;
    c.markersPerSet = markersPerSet;
    c.rigidBodies = bodies;
    c.skeletons = 1;
    c.forcePlates = plates;
    c.devices = devices;
    c.channels = channels;
    c.valuesPerChannel = 10;
    return c;
}

// Writes frames first .. first + count - 1 of the world, with the frames in `gaps` lost.
bool Export(const tavlexsim::SimWorld& world, const ExportLayout& layout, const std::string& path, int count,
            const std::vector<int>& gaps = {}, UpAxis up = UpAxis::Y)
{
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    if (file == nullptr) {
        return false;
    }
    C3dWriter writer(layout, up);
    std::string error;
    bool ok = writer.Begin(file, error);
    Frame frame;
    for (int i = 0; i < count && ok; ++i) {
        if (std::find(gaps.begin(), gaps.end(), i) != gaps.end()) {
            ok = writer.WriteGap();
            continue;
        }
        ok = frame.Decode(world.FrameAt(static_cast<uint64_t>(i))) && writer.WriteFrame(*frame.record, true);
    }
    ok = ok && writer.Finish(world.config().frameRate, error);
    std::fclose(file);
    return ok;
}

} // namespace

// Scenes of every shape: no analog at all, plates and devices, more than 255 points and
// channels (LABELS2, SCALE2, ...), no points.
TEST(C3dWriter, StructureHoldsForEveryShapeOfScene)
{
    struct Case {
        const char* name;
        tavlexsim::SimWorldConfig scene;
        int expectPoints, expectChannels, expectPlates;
    } cases[] = {
        {"markers only", Scene(1, 4, 0, 0, 0), 4, 0, 0},
        {"plates and a device", Scene(2, 5, 2, 2, 1), 12, 27, 2},
        {"past 255 labels", Scene(3, 100, 10, 8, 8, 32), 310, 8 * 32 + 8 * 32, 8},
        {"bodies only", Scene(0, 0, 3, 1, 0), 3, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavlexsim::SimWorld world(c.scene);
        Descriptions d;
        ASSERT_TRUE(exporttest::Describe(world, d));
        const ExportLayout layout = LayoutFromDescriptions(d.list);
        TempPath file(".c3d");
        ASSERT_TRUE(Export(world, layout, file.path, 5));
        c3dtest::C3d c3d;
        std::vector<std::string> problems;
        EXPECT_TRUE(c3dtest::ReadC3d(file.path, c3d, problems));
        for (const std::string& p : problems) {
            ADD_FAILURE() << p;
        }
        EXPECT_EQ(c3d.points, c.expectPoints);
        EXPECT_EQ(c3d.channels, c.expectChannels);
        EXPECT_EQ(c3d.Find("FORCE_PLATFORM:USED")->Int(), c.expectPlates);
        EXPECT_EQ(c3d.frames, 5u);
        EXPECT_EQ(c3d.rate, 240.0f);
        EXPECT_EQ(c3d.samplesPerFrame, c.expectChannels > 0 ? 10 : 1);
        EXPECT_EQ(c3d.Find("POINT:UNITS")->Strings().at(0), "mm");
        // One width per label parameter, space-padded.
        const c3dtest::Parameter* labels = c3d.Find("POINT:LABELS");
        ASSERT_NE(labels, nullptr);
        if (c.expectPoints > 255) {
            EXPECT_NE(c3d.Find("POINT:LABELS2"), nullptr);
            EXPECT_EQ(c3d.Find("POINT:LABELS2")->dims[0], labels->dims[0]) << "one width across the parts";
        }
        if (c.expectChannels > 255) {
            EXPECT_NE(c3d.Find("ANALOG:LABELS2"), nullptr);
            EXPECT_NE(c3d.Find("ANALOG:SCALE2"), nullptr);
        }
    }
}

// Names as long as a description holds (255 bytes) make labels and descriptions 255 wide: a
// parameter record then holds fewer than 255 of them, so that its offset to the next fits a
// signed 16-bit word, and a scene whose parameters would pass the 255 blocks a C3D file can
// hold is refused, naming why, in place of a file whose parameter length wrapped.
TEST(C3dWriter, LongNamesKeepRecordsAndParameterSectionInBounds)
{
    struct Case {
        const char* name;
        int markerSets;
        bool written;
    } cases[] = {
        {"one wide set of 200 markers", 1, true},
        {"two wide sets of 200 markers", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavlexsim::SimWorld world(Scene(c.markerSets, 200, 0, 0, 0));
        Descriptions d;
        ASSERT_TRUE(exporttest::Describe(world, d));
        for (int i = 0; i < d.list->count; ++i) {
            if (d.list->descriptions[i].type == DescriptionType_MarkerSet) {
                auto* set = static_cast<sMarkerSetDescription*>(d.list->descriptions[i].data);
                std::memset(set->name, 'S', 250);
                set->name[250] = '\0';
                set->name[0] = static_cast<char>('A' + i);
            }
        }
        const ExportLayout layout = LayoutFromDescriptions(d.list);
        TempPath file(".c3d");
        std::FILE* out = std::fopen(file.path.c_str(), "w+b");
        ASSERT_NE(out, nullptr);
        C3dWriter writer(layout, UpAxis::Y);
        std::string error;
        Frame frame;
        bool ok = writer.Begin(out, error);
        for (int i = 0; i < 3 && ok; ++i) {
            ok = frame.Decode(world.FrameAt(static_cast<uint64_t>(i))) && writer.WriteFrame(*frame.record, true);
        }
        ok = ok && writer.Finish(240.0, error);
        std::fclose(out);
        ASSERT_EQ(ok, c.written) << error;
        if (!c.written) {
            EXPECT_NE(error.find("more than the 255 a C3D file holds"), std::string::npos) << error;
            continue;
        }
        c3dtest::C3d c3d;
        std::vector<std::string> problems;
        EXPECT_TRUE(c3dtest::ReadC3d(file.path, c3d, problems));
        for (const std::string& p : problems) {
            ADD_FAILURE() << p;
        }
        EXPECT_EQ(c3d.points, 200);
        ASSERT_EQ(c3d.pointLabels.size(), 200u);
        EXPECT_EQ(c3d.pointLabels[199].substr(0, 5), "ASSSS");
        EXPECT_GE(c3d.Find("POINT:LABELS")->dims[0], 240);
    }
}

// Points are the stream's markers and body origins x 1000, turned to z up; lost frames and
// absent points are invalid (residual -1, zeros); plates' channels are the frames' values in
// the file's order (sample after sample), moments in N.mm.
TEST(C3dWriter, ValuesAreTheStreamsInMillimetresWithZUp)
{
    tavlexsim::SimWorld world(Scene(2, 3, 2, 2, 1));
    Descriptions d;
    ASSERT_TRUE(exporttest::Describe(world, d));
    const ExportLayout layout = LayoutFromDescriptions(d.list);
    TempPath file(".c3d");
    const int count = 12;
    const std::vector<int> gaps = {4, 5};
    ASSERT_TRUE(Export(world, layout, file.path, count, gaps));
    c3dtest::C3d c3d;
    std::vector<std::string> problems;
    ASSERT_TRUE(c3dtest::ReadC3d(file.path, c3d, problems)) << (problems.empty() ? "" : problems[0]);
    ASSERT_EQ(c3d.frames, static_cast<uint32_t>(count));
    const std::vector<std::string> expectLabels = {
        "MarkerSet1:MarkerSet1_Marker1", "MarkerSet1:MarkerSet1_Marker2", "MarkerSet1:MarkerSet1_Marker3",
        "MarkerSet2:MarkerSet2_Marker1", "MarkerSet2:MarkerSet2_Marker2", "MarkerSet2:MarkerSet2_Marker3",
        "RigidBody1",                    "RigidBody2"};
    EXPECT_EQ(c3d.pointLabels, expectLabels);
    ASSERT_EQ(c3d.channels, 27);
    EXPECT_EQ(c3d.analogLabels[0], "ForcePlate1:Fx");
    EXPECT_EQ(c3d.analogLabels[9], "ForcePlate2:Fx");
    EXPECT_EQ(c3d.analogLabels[18], "Device1:Device1_Ch1");
    // 1-based channels of Fx..Mz of each plate.
    const c3dtest::Parameter* channel = c3d.Find("FORCE_PLATFORM:CHANNEL");
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(channel->Int(static_cast<size_t>(k)), 1 + k);
        EXPECT_EQ(channel->Int(static_cast<size_t>(6 + k)), 10 + k);
    }
    EXPECT_EQ(c3d.Find("FORCE_PLATFORM:TYPE")->Int(0), 2);
    EXPECT_LT(c3d.Find("FORCE_PLATFORM:ORIGIN")->Float(2), 0.0f) << "ORIGIN z below the surface";
    const std::vector<std::string> units = c3d.Find("ANALOG:UNITS")->Strings();
    EXPECT_EQ(units[0], "N");
    EXPECT_EQ(units[3], "N.mm");

    float largest = 0;
    for (int f = 0; f < count; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const bool lost = std::find(gaps.begin(), gaps.end(), f) != gaps.end();
        const tavlexsim::SimFrame sim = world.FrameAt(static_cast<uint64_t>(f));
        std::vector<tavlexsim::SimVec3> expect;
        for (const auto& set : sim.markerSets) {
            expect.insert(expect.end(), set.markers.begin(), set.markers.end());
        }
        for (const auto& body : sim.rigidBodies) {
            expect.push_back({body.x, body.y, body.z});
        }
        for (size_t p = 0; p < expect.size(); ++p) {
            const float* point = c3d.Point(static_cast<size_t>(f), p);
            if (lost) {
                EXPECT_EQ(point[3], -1.0f);
                EXPECT_EQ(point[0], 0.0f);
                continue;
            }
            // y up on the wire: (x, y, z) -> (x, -z, y).
            EXPECT_FLOAT_EQ(point[0], expect[p].x * 1000.0f);
            EXPECT_FLOAT_EQ(point[1], -expect[p].z * 1000.0f);
            EXPECT_FLOAT_EQ(point[2], expect[p].y * 1000.0f);
            largest = std::max({largest, std::fabs(point[0]), std::fabs(point[1]), std::fabs(point[2])});
            // Markers carry no error ("processed"); bodies their mean marker error.
            if (p < 6) {
                EXPECT_EQ(point[3], 0.0f);
            } else {
                const double expectUnits =
                    std::round(sim.rigidBodies[p - 6].auxValue * 1000.0 / std::fabs(static_cast<double>(c3d.scale)));
                EXPECT_NEAR(point[3], std::max(1.0, expectUnits), 1.0);
            }
        }
        for (int s = 0; s < 10; ++s) {
            for (int c = 0; c < 27; ++c) {
                const float value = c3d.Analog(static_cast<size_t>(f), s, c);
                if (lost) {
                    EXPECT_EQ(value, 0.0f);
                    continue;
                }
                const auto& device = c < 18 ? sim.forcePlates[static_cast<size_t>(c / 9)]
                                            : sim.devices[0];
                const float wire = device.channels[static_cast<size_t>(c % 9)][static_cast<size_t>(s)];
                const bool moment = c < 18 && c % 9 >= 3 && c % 9 < 6;
                EXPECT_FLOAT_EQ(value, moment ? wire * 1000.0f : wire) << "sample " << s << " channel " << c;
            }
        }
    }
    EXPECT_FLOAT_EQ(-c3d.scale, largest / 32000.0f) << "the scale's magnitude is the largest coordinate / 32000";
}

// A rigid body the server does not track (bit 0 of its flags clear, from 2.6 on) and a marker
// set missing from a frame are invalid points; a recording without flags counts bodies tracked.
TEST(C3dWriter, UntrackedAndAbsentPointsAreInvalid)
{
    tavlexsim::SimWorld world(Scene(2, 2, 2, 0, 0));
    Descriptions d;
    ASSERT_TRUE(exporttest::Describe(world, d));
    const ExportLayout layout = LayoutFromDescriptions(d.list);
    for (const bool flagsCarried : {true, false}) {
        SCOPED_TRACE(flagsCarried ? "flags carried" : "no flags");
        TempPath file(".c3d");
        std::FILE* out = std::fopen(file.path.c_str(), "w+b");
        ASSERT_NE(out, nullptr);
        C3dWriter writer(layout, UpAxis::Z);
        std::string error;
        ASSERT_TRUE(writer.Begin(out, error));
        tavlexsim::SimFrame sim = world.FrameAt(0);
        sim.rigidBodies[1].flags = 0;
        sim.markerSets.erase(sim.markerSets.begin()); // the first set is not in the frame
        Frame frame;
        ASSERT_TRUE(frame.Decode(sim));
        ASSERT_TRUE(writer.WriteFrame(*frame.record, flagsCarried));
        ASSERT_TRUE(writer.Finish(100, error));
        std::fclose(out);
        c3dtest::C3d c3d;
        std::vector<std::string> problems;
        ASSERT_TRUE(c3dtest::ReadC3d(file.path, c3d, problems));
        const float expectResidual[6] = {-1, -1, 0, 0, 1, flagsCarried ? -1.0f : 1.0f};
        for (size_t p = 0; p < 6; ++p) {
            const float word = c3d.Point(0, p)[3];
            if (expectResidual[p] > 0) {
                EXPECT_GT(word, 0.0f) << "point " << p;
            } else {
                EXPECT_EQ(word, expectResidual[p]) << "point " << p;
            }
        }
        // z up on the wire: coordinates as they are, x 1000.
        EXPECT_FLOAT_EQ(c3d.Point(0, 2)[2], sim.markerSets[0].markers[0].z * 1000.0f);
    }
}

// More frames than the header's 16 bits count: header 65535, POINT:FRAMES a float,
// POINT:LONG_FRAMES and TRIAL:ACTUAL_END_FIELD the true count; every frame is there.
TEST(C3dWriter, MoreThan65535FramesAreCountedWhereReadersLook)
{
    tavlexsim::SimWorld world(Scene(1, 1, 0, 0, 0));
    Descriptions d;
    ASSERT_TRUE(exporttest::Describe(world, d));
    const ExportLayout layout = LayoutFromDescriptions(d.list);
    TempPath file(".c3d");
    std::FILE* out = std::fopen(file.path.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    C3dWriter writer(layout, UpAxis::Y);
    std::string error;
    ASSERT_TRUE(writer.Begin(out, error));
    Frame frame;
    ASSERT_TRUE(frame.Decode(world.FrameAt(0)));
    const uint32_t frames = 70001;
    for (uint32_t i = 0; i < frames; ++i) {
        frame.record->frameNumber = static_cast<int32_t>(i + 1);
        frame.record->markerSets[0].markers[0][0] = static_cast<float>(i) / 1000.0f;
        ASSERT_TRUE(i % 1000 == 7 ? writer.WriteGap() : writer.WriteFrame(*frame.record, true));
    }
    ASSERT_TRUE(writer.Finish(240, error));
    std::fclose(out);
    c3dtest::C3d c3d;
    std::vector<std::string> problems;
    EXPECT_TRUE(c3dtest::ReadC3d(file.path, c3d, problems));
    for (const std::string& p : problems) {
        ADD_FAILURE() << p;
    }
    EXPECT_EQ(c3d.frames, frames);
    EXPECT_EQ(c3d.lastFrame, 65535);
    EXPECT_EQ(c3d.Find("POINT:FRAMES")->type, 4);
    EXPECT_EQ(c3d.Find("TRIAL:ACTUAL_END_FIELD")->Word(0), frames & 0xFFFF);
    EXPECT_EQ(c3d.Find("TRIAL:ACTUAL_END_FIELD")->Word(1), frames >> 16);
    for (uint32_t i : {0u, 65534u, 65535u, 70000u}) {
        EXPECT_FLOAT_EQ(c3d.Point(i, 0)[0], static_cast<float>(i)) << "frame " << i;
    }
    EXPECT_EQ(c3d.Point(68007, 0)[3], -1.0f) << "a lost frame";
}

// The header of a small file, written out by hand from the format's table of header words.
TEST(C3dWriter, HeaderMatchesTheHandWrittenBytes)
{
    ExportLayout layout;
    PointSource point;
    point.label = "A:M1";
    point.description = "marker 1 of A";
    layout.points.push_back(point);
    TempPath file(".c3d");
    std::FILE* out = std::fopen(file.path.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    C3dWriter writer(layout, UpAxis::Y);
    std::string error;
    ASSERT_TRUE(writer.Begin(out, error));
    sFrameOfMocapData* frame = new sFrameOfMocapData();
    std::memset(static_cast<void*>(frame), 0, sizeof *frame);
    float marker[1][3] = {{1.0f, 2.0f, 3.0f}}; // metres, y up -> (1000, -3000, 2000) mm
    frame->markerSetCount = 1;
    frame->markerSets[0].markerCount = 1;
    frame->markerSets[0].markers = marker;
    ASSERT_TRUE(writer.WriteFrame(*frame, true));
    ASSERT_TRUE(writer.WriteFrame(*frame, true));
    delete frame;
    ASSERT_TRUE(writer.Finish(100, error));
    std::fclose(out);

    std::ifstream in(file.path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 512u);
    std::vector<uint8_t> expect(512, 0);
    const std::vector<std::pair<size_t, std::vector<uint8_t>>> words = {
        {0, {0x02, 0x50}},              // word 1: parameters in block 2, key 0x50
        {2, {0x01, 0x00}},              // word 2: 1 point
        {4, {0x00, 0x00}},              // word 3: no analog values per frame
        {6, {0x01, 0x00}},              // word 4: first frame 1
        {8, {0x02, 0x00}},              // word 5: last frame 2
        {10, {0x00, 0x00}},             // word 6: no interpolation gap
        {12, {0x00, 0x00, 0xC0, 0xBD}}, // words 7-8: scale -3000/32000 = -0.09375
        {16, {0x06, 0x00}},             // word 9: data from block 6 (1546 bytes of parameters: 4 blocks)
        {18, {0x01, 0x00}},             // word 10: 1 analog sample per frame
        {20, {0x00, 0x00, 0xC8, 0x42}}, // words 11-12: 100 frames per second
        {298, {0x39, 0x30}},            // word 150: 12345, 4-character event labels
    };
    for (const auto& w : words) {
        std::copy(w.second.begin(), w.second.end(), expect.begin() + static_cast<long>(w.first));
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512), expect);
    // Block 2 starts with the section header: 1, 0x50, 4 blocks, Intel; then POINT's group.
    const std::vector<uint8_t> section = {0x01, 0x50, 0x04, 0x54, 0x05, 0xFF, 'P', 'O', 'I', 'N', 'T'};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 512 + 11), section);
    // POINT:USED: name 4, group 1, "USED", next in 37 bytes, int16, scalar, 1, its description.
    std::vector<uint8_t> used = {0x04, 0x01, 'U', 'S', 'E', 'D', 37, 0x00, 0x02, 0x00, 0x01, 0x00, 30};
    const std::string text = "Number of points in each frame";
    used.insert(used.end(), text.begin(), text.end());
    EXPECT_NE(std::search(bytes.begin() + 512, bytes.begin() + 2048, used.begin(), used.end()), bytes.begin() + 2048);
    // The data: two frames of one point (4 floats), then zeros to the end of block 6.
    EXPECT_EQ(bytes.size(), 6u * 512u);
}
