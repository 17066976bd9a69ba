// TavlexPyRecording.cpp - a recording's frames decoded one at a time into per-entity columns,
// then laid out as arrays over the session. Memory is the arrays: one datagram and one frame
// record are held at a time.
#include "TavlexPyRecording.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TavlexClient.h"
#include "TavlexFrameSections.h"
#include "TavlexPyDescriptions.h"
#include "TavlexPyErrors.h"
#include "TavlexPyFrame.h"
#include "TavlexPyFrameSnapshot.h"
#include "TavlexPyGil.h"
#include "TavlexPyRecordingSource.h"
#include "TavlexPyText.h"

namespace tavlexpy {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows are frames; a column per id, made when the id first appears and filled with `absent` up to
// the row it is written in (and at the end up to the last row). A new id's column is made only
// when `admit()` allows it; null when it does not.
template <typename Value>
struct Columns {
    std::vector<int32_t> ids; // in order of first appearance
    std::unordered_map<int32_t, size_t> index;
    std::vector<std::vector<Value>> columns;
    std::vector<Value> absents;
    size_t reserve = 0;

    template <typename Admit>
    Value* At(int32_t id, size_t row, const Value& absent, Admit&& admit)
    {
        auto found = index.find(id);
        if (found == index.end()) {
            if (!admit()) {
                return nullptr;
            }
            found = index.emplace(id, columns.size()).first;
            ids.push_back(id);
            columns.emplace_back();
            columns.back().reserve(reserve);
            absents.push_back(absent);
        }
        std::vector<Value>& column = columns[found->second];
        if (column.size() <= row) {
            column.resize(row + 1, absents[found->second]);
        }
        return &column[row];
    }

    void Finish(size_t rows)
    {
        for (size_t c = 0; c < columns.size(); ++c) {
            columns[c].resize(rows, absents[c]);
        }
    }
};

struct MarkerPoint {
    float xyz[3];
};

// A force plate's values: rows of channels x subframes, laid out again when a frame brings more.
struct PlateColumn {
    size_t channels = 0;
    size_t subframes = 0;
    std::vector<float> values; // rows * channels * subframes

    void Fit(size_t rows, size_t wantChannels, size_t wantSubframes)
    {
        if (wantChannels > channels || wantSubframes > subframes) {
            const size_t c = std::max(channels, wantChannels);
            const size_t s = std::max(subframes, wantSubframes);
            const size_t had = channels && subframes ? values.size() / (channels * subframes) : 0;
            std::vector<float> grown(had * c * s, kNaN);
            for (size_t r = 0; r < had; ++r) {
                for (size_t ch = 0; ch < channels; ++ch) {
                    std::memcpy(&grown[(r * c + ch) * s], &values[(r * channels + ch) * subframes],
                                subframes * sizeof(float));
                }
            }
            values.swap(grown);
            channels = c;
            subframes = s;
        }
        if (values.size() < rows * channels * subframes) {
            values.resize(rows * channels * subframes, kNaN);
        }
    }
};

// A step of the frame numbering up to this many numbers is a run of lost frames, kept as rows
// that say so; a longer one (a restart, a jump) is not filled. All filled rows together are at
// most as many as the frames received, so a hostile numbering cannot make the arrays grow.
constexpr uint32_t kLongestFilledGap = 1000;

struct Session {
    std::vector<int32_t> frameNumbers;
    std::vector<uint8_t> received; // 0 for a row that stands for a lost frame
    std::vector<double> times;
    std::vector<double> timestamps;
    Columns<RigidBodyRecord> bodies;
    Columns<MarkerPoint> markers;
    std::vector<int32_t> plateIds;
    std::unordered_map<int32_t, size_t> plateIndex;
    std::vector<PlateColumn> plates;
    uint64_t undecodable = 0;
    uint64_t firstTime = 0;
    std::string refused; // why the arrays were not made, when they would be too large
};

// Every array holds a value per row: frame number, received, time and timestamp.
constexpr uint64_t kBytesPerRow = sizeof(int32_t) + sizeof(bool) + 2 * sizeof(double);

// The bytes of the arrays a session makes, by section: each id (or force plate) is a column as
// long as the whole recording, whether the id is in one frame or in all.
struct ArraySizes {
    uint64_t rows = 0;
    uint64_t bodies = 0, markers = 0, plates = 0, channels = 0, subframes = 0;
};

// True when the arrays fit in `limit` bytes; otherwise false, with the largest section, its ids,
// the rows and the total in `why`.
bool WithinLimit(const ArraySizes& a, uint64_t limit, std::string& why)
{
    const uint64_t perRow[3] = {a.bodies * sizeof(RigidBodyRecord), a.markers * sizeof(MarkerPoint),
                                a.plates * a.channels * a.subframes * sizeof(float)};
    uint64_t total = 0;
    bool overflow = false;
    uint64_t bytes[3] = {};
    for (int i = 0; i < 3; ++i) {
        overflow |= __builtin_mul_overflow(perRow[i], a.rows, &bytes[i]);
        overflow |= __builtin_add_overflow(total, bytes[i], &total);
    }
    uint64_t fixed = 0;
    overflow |= __builtin_mul_overflow(kBytesPerRow, a.rows, &fixed);
    overflow |= __builtin_add_overflow(total, fixed, &total);
    if (!overflow && total <= limit) {
        return true;
    }
    static const char* const names[3] = {"rigid bodies", "labeled markers", "force plates"};
    const uint64_t ids[3] = {a.bodies, a.markers, a.plates};
    const int largest = static_cast<int>(std::max_element(perRow, perRow + 3) - perRow);
    // With no id at all the rows alone are too many; no section is to blame.
    why = (perRow[largest] ? std::string(names[largest]) + ": " + std::to_string(ids[largest]) + " distinct ids over "
                           : std::string()) +
          std::to_string(a.rows) + " rows would make arrays of " +
          (overflow ? std::string("more than 2^64") : std::to_string(total)) + " bytes, more than max_bytes=" +
          std::to_string(limit);
    return false;
}

RigidBodyRecord AbsentBody(int32_t id)
{
    RigidBodyRecord r{};
    r.id = id;
    for (float& v : r.position) v = kNaN;
    for (float& v : r.orientation) v = kNaN;
    r.error = kNaN;
    r.valid = 0;
    return r;
}

// Decodes every frame of the source into `out`. No Python: runs without the GIL. Stops with
// `out.refused` set, before allocating, when the arrays would take more than `maxBytes`.
void DecodeAll(RecordingSource& source, const uint8_t* version, const std::vector<int32_t>& describedBodies,
               uint64_t maxBytes, Session& out)
{
    const size_t capacity = static_cast<size_t>(source.FrameCount());
    // The arrays have a row per frame the file holds at least (every column is reserved that
    // long), and more where lost frames are filled in.
    const auto sizes = [&](size_t rows) {
        ArraySizes a;
        a.rows = std::max<uint64_t>(capacity, rows);
        a.bodies = out.bodies.ids.size();
        a.markers = out.markers.ids.size();
        a.plates = out.plates.size();
        for (const PlateColumn& p : out.plates) {
            a.channels = std::max<uint64_t>(a.channels, p.channels);
            a.subframes = std::max<uint64_t>(a.subframes, p.subframes);
        }
        return a;
    };
    const auto admits = [&](const ArraySizes& a) {
        if (WithinLimit(a, maxBytes, out.refused)) {
            return true;
        }
        out.refused += " (at byte offset " + std::to_string(source.Offset()) + ")";
        return false;
    };
    // The arrays of a value per row are made for every frame the file holds, ids or none.
    if (!admits(sizes(0))) {
        return;
    }
    out.frameNumbers.reserve(capacity);
    out.received.reserve(capacity);
    out.times.reserve(capacity);
    out.timestamps.reserve(capacity);
    out.bodies.reserve = capacity;
    out.markers.reserve = capacity;
    for (int32_t id : describedBodies) {
        if (!out.bodies.At(id, 0, AbsentBody(id), [&] {
                ArraySizes a = sizes(1);
                ++a.bodies;
                return admits(a);
            })) {
            return;
        }
    }
    // One record for the whole session: a released record is empty, so no clearing per frame.
    auto record = std::make_unique<sFrameOfMocapData>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    const MarkerPoint absentPoint{{kNaN, kNaN, kNaN}};
    const uint8_t* datagram = nullptr;
    size_t bytes = 0;
    uint64_t time = 0;
    uint64_t receivedFrames = 0;
    uint64_t filledRows = 0;
    while (source.Next(datagram, bytes, time)) {
        // The payload as its header counts it (a recording keeps checked datagrams only).
        if (bytes < 4) {
            ++out.undecodable;
            continue;
        }
        const size_t payloadBytes = std::min<size_t>(bytes - 4, static_cast<size_t>(datagram[2] | (datagram[3] << 8)));
        if (TavlexClient::DecodeFrame(datagram + 4, static_cast<int>(payloadBytes), version, record.get()) !=
            ResultCode_OK) {
            ++out.undecodable;
            continue;
        }
        ++receivedFrames;
        if (out.frameNumbers.empty()) {
            out.firstTime = time;
        } else {
            // Serial numbers: the step is the 32-bit difference, so a wrap is a step of one.
            const uint32_t step = static_cast<uint32_t>(record->frameNumber) -
                                  static_cast<uint32_t>(out.frameNumbers.back());
            if (step > 1 && step <= kLongestFilledGap && filledRows + (step - 1) <= receivedFrames) {
                for (uint32_t k = 1; k < step; ++k) {
                    out.frameNumbers.push_back(
                        static_cast<int32_t>(static_cast<uint32_t>(out.frameNumbers.back()) + 1u));
                    out.received.push_back(0);
                    out.times.push_back(std::nan(""));
                    out.timestamps.push_back(std::nan(""));
                }
                filledRows += step - 1;
            }
        }
        const size_t row = out.frameNumbers.size();
        if (row >= capacity && !admits(sizes(row + 1))) {
            TavlexClient::FreeFrame(record.get());
            return;
        }
        out.frameNumbers.push_back(record->frameNumber);
        out.received.push_back(1);
        out.times.push_back(static_cast<double>(static_cast<int64_t>(time - out.firstTime)) * 1e-9);
        out.timestamps.push_back(record->timestamp);

        const int bodies = tavlex::BoundedCount(record->rigidBodyCount, TAVLEX_MAX_RIGID_BODIES);
        for (int b = 0; b < bodies; ++b) {
            const sRigidBodyData& d = record->rigidBodies[b];
            RigidBodyRecord* cell = out.bodies.At(d.id, row, AbsentBody(d.id), [&] {
                ArraySizes a = sizes(row + 1);
                ++a.bodies;
                return admits(a);
            });
            if (!cell) {
                TavlexClient::FreeFrame(record.get());
                return;
            }
            *cell = RigidBodyRecordOf(d);
        }
        const int markers = tavlex::BoundedCount(record->labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS);
        for (int m = 0; m < markers; ++m) {
            const sLabeledMarkerData& d = record->labeledMarkers[m];
            MarkerPoint* cell = out.markers.At(d.id, row, absentPoint, [&] {
                ArraySizes a = sizes(row + 1);
                ++a.markers;
                return admits(a);
            });
            if (!cell) {
                TavlexClient::FreeFrame(record.get());
                return;
            }
            MarkerPoint& p = *cell;
            p.xyz[0] = d.x;
            p.xyz[1] = d.y;
            p.xyz[2] = d.z;
        }
        const int plates = tavlex::BoundedCount(record->forcePlateCount, TAVLEX_MAX_FORCE_PLATES);
        for (int f = 0; f < plates; ++f) {
            const sForcePlateData& d = record->forcePlates[f];
            const size_t channels = static_cast<size_t>(tavlex::BoundedCount(d.channelCount, TAVLEX_MAX_CHANNELS));
            size_t subframes = 0;
            for (size_t c = 0; c < channels; ++c) {
                subframes = std::max(subframes, static_cast<size_t>(tavlex::BoundedCount(
                                                    d.channels[c].frameCount, TAVLEX_MAX_CHANNEL_FRAMES)));
            }
            auto found = out.plateIndex.find(d.id);
            const bool known = found != out.plateIndex.end();
            if (!known || channels > out.plates[found->second].channels ||
                subframes > out.plates[found->second].subframes) {
                ArraySizes grown = sizes(row + 1);
                grown.plates += known ? 0 : 1;
                grown.channels = std::max<uint64_t>(grown.channels, channels);
                grown.subframes = std::max<uint64_t>(grown.subframes, subframes);
                if (!admits(grown)) {
                    TavlexClient::FreeFrame(record.get());
                    return;
                }
            }
            if (!known) {
                found = out.plateIndex.emplace(d.id, out.plates.size()).first;
                out.plateIds.push_back(d.id);
                out.plates.emplace_back();
            }
            PlateColumn& plate = out.plates[found->second];
            plate.Fit(row + 1, channels, subframes);
            for (size_t c = 0; c < channels; ++c) {
                const size_t values =
                    static_cast<size_t>(tavlex::BoundedCount(d.channels[c].frameCount, TAVLEX_MAX_CHANNEL_FRAMES));
                std::memcpy(&plate.values[(row * plate.channels + c) * plate.subframes], d.channels[c].values,
                            values * sizeof(float));
            }
        }
        TavlexClient::FreeFrame(record.get());
    }
    const size_t rows = out.frameNumbers.size();
    out.bodies.Finish(rows);
    out.markers.Finish(rows);
    for (PlateColumn& plate : out.plates) {
        plate.Fit(rows, 0, 0);
    }
}

template <typename T>
py::array_t<T> ArrayOf(const std::vector<T>& values)
{
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) {
        std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    }
    return out;
}

py::dict ServerOf(const tavlexsim::RecordedSession& s)
{
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&s.serverAddress);
    py::dict d;
    d["address"] = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                   std::to_string(a[3]);
    d["command_port"] = s.serverCommandPort;
    d["app"] = WireText(s.appName);
    d["app_version"] = py::make_tuple(s.appVersion[0], s.appVersion[1], s.appVersion[2], s.appVersion[3]);
    d["protocol_version"] =
        py::make_tuple(s.protocolVersion[0], s.protocolVersion[1], s.protocolVersion[2], s.protocolVersion[3]);
    d["clock_frequency"] = s.clockFrequency;
    return d;
}

py::dict ReadRecording(const std::string& path, bool partial, uint64_t maxBytes)
{
    RecordingSource source;
    std::string error;
    bool opened = false;
    WithoutGil([&] {
        opened = source.Open(path, error);
    });
    if (!opened) {
        Raise(ErrorKind::Recording, path + ": " + error);
    }
    if (!source.Damage().empty() && !partial) {
        Raise(ErrorKind::Recording, path + ": " + source.Damage() +
                                        " (read_recording(path, partial=True) reads the frames before it)");
    }
    const tavlexsim::RecordedSession& recorded = source.Session();
    const uint8_t* version = recorded.protocolVersion.data();

    py::object descriptions = py::none();
    std::vector<int32_t> describedBodies;
    if (recorded.hasDescriptions) {
        sDataDescriptions* list = nullptr;
        if (TavlexClient::DecodeDataDescriptions(recorded.descriptions.data(),
                                                 static_cast<int>(recorded.descriptions.size()), version,
                                                 &list) == ResultCode_OK &&
            list) {
            std::unique_ptr<sDataDescriptions, void (*)(sDataDescriptions*)> owned(list,
                                                                                 &TavlexClient::FreeDescriptions);
            descriptions = ConvertDescriptions(*list);
            for (py::handle body : descriptions.attr("rigid_bodies")) {
                describedBodies.push_back(body.attr("id").cast<int32_t>());
            }
        }
    }

    Session s;
    WithoutGil([&] {
        DecodeAll(source, version, describedBodies, maxBytes, s);
    });
    if (!s.refused.empty()) {
        Raise(ErrorKind::Recording, path + ": " + s.refused);
    }
    if (!source.Error().empty()) {
        Raise(ErrorKind::Recording, path + ": " + source.Error());
    }
    const auto dim = [](size_t v) { return static_cast<py::ssize_t>(v); };
    const size_t n = s.frameNumbers.size();

    // Rigid bodies as described, then any others in order of appearance.
    const size_t bodyCount = s.bodies.ids.size();
    py::array bodies(RigidBodyDtype(), std::vector<py::ssize_t>{dim(n), dim(bodyCount)});
    auto* bodyOut = static_cast<RigidBodyRecord*>(bodies.mutable_data());
    // Labeled markers by ascending id.
    std::vector<size_t> markerOrder(s.markers.ids.size());
    for (size_t i = 0; i < markerOrder.size(); ++i) markerOrder[i] = i;
    std::sort(markerOrder.begin(), markerOrder.end(),
              [&](size_t a, size_t b) { return s.markers.ids[a] < s.markers.ids[b]; });
    std::vector<int32_t> markerIds;
    for (size_t i : markerOrder) markerIds.push_back(s.markers.ids[i]);
    py::array_t<float> markers(std::vector<py::ssize_t>{dim(n), dim(markerOrder.size()), 3});
    float* markerOut = markers.mutable_data();
    // Force plates: one block with the most channels and subframes any plate had, NaN elsewhere.
    size_t channels = 0, subframes = 0;
    for (const PlateColumn& p : s.plates) {
        channels = std::max(channels, p.channels);
        subframes = std::max(subframes, p.subframes);
    }
    py::array_t<float> plates(std::vector<py::ssize_t>{dim(n), dim(s.plates.size()), dim(channels), dim(subframes)});
    float* plateOut = plates.mutable_data();
    WithoutGil([&] {
        for (size_t r = 0; r < n; ++r) {
            for (size_t b = 0; b < bodyCount; ++b) {
                bodyOut[r * bodyCount + b] = s.bodies.columns[b][r];
            }
            for (size_t m = 0; m < markerOrder.size(); ++m) {
                std::memcpy(markerOut + (r * markerOrder.size() + m) * 3, s.markers.columns[markerOrder[m]][r].xyz,
                            3 * sizeof(float));
            }
        }
        std::fill(plateOut, plateOut + n * s.plates.size() * channels * subframes, kNaN);
        for (size_t p = 0; p < s.plates.size(); ++p) {
            const PlateColumn& plate = s.plates[p];
            for (size_t r = 0; r < n; ++r) {
                for (size_t c = 0; c < plate.channels; ++c) {
                    std::memcpy(plateOut + ((r * s.plates.size() + p) * channels + c) * subframes,
                                &plate.values[(r * plate.channels + c) * plate.subframes],
                                plate.subframes * sizeof(float));
                }
            }
        }
    });

    py::dict out;
    out["server"] = ServerOf(recorded);
    out["descriptions"] = descriptions;
    out["frame_number"] = ArrayOf(s.frameNumbers);
    py::array_t<bool> received(dim(n));
    for (size_t r = 0; r < n; ++r) {
        received.mutable_data()[r] = s.received[r] != 0;
    }
    out["received"] = received;
    out["time"] = ArrayOf(s.times);
    out["timestamp"] = ArrayOf(s.timestamps);
    out["start_time"] = n ? static_cast<double>(s.firstTime) * 1e-9 : std::nan("");
    out["rigid_body_ids"] = ArrayOf(s.bodies.ids);
    out["rigid_bodies"] = bodies;
    out["marker_ids"] = ArrayOf(markerIds);
    out["markers"] = markers;
    out["force_plate_ids"] = ArrayOf(s.plateIds);
    out["force_plates"] = plates;
    out["undecodable"] = s.undecodable;
    out["damage"] = source.Damage();
    return out;
}

} // namespace

void DefineRecording(py::module_& module)
{
    module.def("_read_recording", &ReadRecording, py::arg("path"), py::arg("partial") = false,
               py::arg("max_bytes"));
}

} // namespace tavlexpy
