// CsvExportWriter.cpp - export rows.
#include "CsvExportWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tavlexexport {

namespace {

// Labels are printable ASCII; a comma or quote in one is quoted.
std::string Field(const std::string& text)
{
    // Quoting follows the usual CSV rule: the field is wrapped in quotes and inner quotes are
    // doubled, so a,"b becomes "a,""b".
    if (text.find_first_of(",\"") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Puts the comma before the value, so a row must already hold its first cell. Nine significant
// digits are enough to get the same 32-bit float back.
void Number(std::string& row, double value, const char* format = "%.9g")
{
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    row += ',';
    row += text;
}

} // namespace

CsvExportWriter::CsvExportWriter(const ExportLayout& layout, UpAxis recorded)
    : mLayout(layout), mTurn(ToZUp(recorded)), mReader(layout)
{
}

bool CsvExportWriter::Begin(std::FILE* file, std::string&)
{
    mFile = file;
    return true;
}

// Fixes the column order that WriteFrame and WriteGap must repeat: coordinates of the points,
// quaternions of the bodies, then the channels sample by sample. The sample count stays as set
// here for the whole file.
void CsvExportWriter::Header(int samples)
{
    mSamples = samples;
    std::string h = "frame,time (s)";
    for (const PointSource& p : mLayout.points) {
        for (const char* axis : {"X", "Y", "Z"}) {
            h += "," + Field(p.label + " " + axis + " (mm)");
        }
    }
    for (const PointSource& p : mLayout.points) {
        if (p.kind == PointSource::BodyOrigin) {
            for (const char* axis : {"qx", "qy", "qz", "qw"}) {
                h += "," + Field(p.label + " " + axis);
            }
        }
    }
    for (int s = 0; s < mSamples; ++s) {
        for (const AnalogSource& a : mLayout.analog) {
            std::string name = a.label + "[" + std::to_string(s + 1) + "]";
            if (!a.units.empty()) {
                name += " (" + a.units + ")";
            }
            h += "," + Field(name);
        }
    }
    // Put counts what it writes as a row, so the header is taken off again. When Put fails nothing
    // was added, and subtracting would wrap the unsigned count.
    if (Put(h + "\n")) {
        --mRows; // rows count frames
    }
}

bool CsvExportWriter::WriteFrame(const sFrameOfMocapData& frame, bool bodyFlagsCarried)
{
    if (!mStarted) {
        mStarted = true;
        Header(std::max(1, AnalogSamplesIn(frame, mLayout)));
    }
    mReader.Read(frame, bodyFlagsCarried, mPoints);
    mRow = std::to_string(frame.frameNumber);
    Number(mRow, frame.timestamp, "%.9f");
    for (const PointSample& s : mPoints) {
        if (!s.valid) {
            mRow += ",,,";
            continue;
        }
        const Vec3 v = mTurn.Apply(s.x, s.y, s.z);
        // Rounded to float like the coordinates in C3dWriter, so both exports carry the same
        // values.
        Number(mRow, static_cast<float>(v.x * 1000));
        Number(mRow, static_cast<float>(v.y * 1000));
        Number(mRow, static_cast<float>(v.z * 1000));
    }
    for (size_t i = 0; i < mLayout.points.size(); ++i) {
        const PointSource& p = mLayout.points[i];
        if (p.kind != PointSource::BodyOrigin) {
            continue;
        }
        const sRigidBodyData* body = nullptr;
        // The reader delivers positions only, so the orientation is looked up by id in the frame.
        // mPoints runs parallel to layout.points, and an untracked body gets empty cells here too.
        if (mPoints[i].valid) {
            for (int k = 0; k < std::max(0, std::min(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES)); ++k) {
                if (frame.rigidBodies[k].id == p.bodyId) {
                    body = &frame.rigidBodies[k];
                    break;
                }
            }
        }
        if (body == nullptr) {
            mRow += ",,,,";
            continue;
        }
        const Quat q = mTurn.Apply(Quat{body->qx, body->qy, body->qz, body->qw});
        Number(mRow, static_cast<float>(q.x));
        Number(mRow, static_cast<float>(q.y));
        Number(mRow, static_cast<float>(q.z));
        Number(mRow, static_cast<float>(q.w));
    }
    for (int s = 0; s < mSamples; ++s) {
        for (const AnalogSource& a : mLayout.analog) {
            float value = 0;
            // A channel with fewer samples than the header has columns repeats its last value; the
            // cell is empty only if the frame has no data for the channel. Samples beyond the
            // header's count are not written.
            if (AnalogValue(frame, a, s, value)) {
                Number(mRow, value);
            } else {
                mRow += ',';
            }
        }
    }
    mRow += '\n';
    return Put(mRow);
}

bool CsvExportWriter::WriteGap(int64_t frameNumber)
{
    if (!mStarted) {
        mStarted = true;
        Header(1);
    }
    // The leading 1 is the time column. Two points, one of them a body, with 6 channels and 1
    // sample give 1 + 6 + 6 + 4 = 17 commas, hence 18 columns with the frame number.
    size_t cells = 1 + mLayout.points.size() * 3 + mLayout.analog.size() * static_cast<size_t>(mSamples);
    for (const PointSource& p : mLayout.points) {
        cells += p.kind == PointSource::BodyOrigin ? 4 : 0;
    }
    mRow = std::to_string(frameNumber) + std::string(cells, ',') + "\n";
    return Put(mRow);
}

bool CsvExportWriter::Put(const std::string& text)
{
    if (mFile == nullptr || mFailed) {
        return false;
    }
    if (std::fwrite(text.data(), 1, text.size(), mFile) != text.size()) {
        mFailed = true;
        return false;
    }
    ++mRows;
    return true;
}

bool CsvExportWriter::Finish(std::string& error)
{
    // Flushing here reports write errors that the stream's buffer had held back.
    if (mFile == nullptr || mFailed || std::fflush(mFile) != 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace tavlexexport
