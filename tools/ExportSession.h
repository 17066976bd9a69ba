// ExportSession.h - one export run, wherever its frames come from (a recording read by `tavlex
// export`, or the live stream of `tavlex record --c3d/--bvh`): the files asked for, each written
// beside its target and renamed over it only once complete; the frame timeline (frames outside
// --from/--to left out, lost frames written as gaps so that time stays uniform, repeated or
// late frames left out); the frame rate; and the summary.
#ifndef TAVLEX_TOOL_EXPORT_SESSION_H
#define TAVLEX_TOOL_EXPORT_SESSION_H

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BvhWriter.h"
#include "C3dWriter.h"
#include "CsvExportWriter.h"
#include "ExportLayout.h"
#include "OutputFile.h"

namespace tavlextool {

struct ExportTargets {
    std::string c3d, bvh, csv; // empty: not asked for
    tavlexexport::UpAxis up = tavlexexport::UpAxis::Y; // the recording's up axis
    double rate = 0;           // frames per second; 0: from the frames' time stamps
    int64_t from = std::numeric_limits<int64_t>::min(), to = std::numeric_limits<int64_t>::max();
    std::string source; // the recording: no output may take its name
    bool Any() const { return !c3d.empty() || !bvh.empty() || !csv.empty(); }
};

// A frame numbering that jumps further than this is a new run of the server's count (a restart),
// not a loss: filling it would write that many empty frames.
constexpr int64_t kLargestFilledGap = 100000;

class ExportSession {
public:
    ExportSession() = default;
    ~ExportSession() { Abandon(); }
    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;

    // Lays out the files from the descriptions and opens them. False with the reason (naming
    // the file) when the descriptions lack what an output needs or a file cannot be written.
    bool Start(const sDataDescriptions* descriptions, const ExportTargets& targets, std::string& error);
    // One frame, in arrival order. `bodyFlagsCarried`: the server's protocol carries rigid body
    // flags (2.6 and later). False once writing failed (Finish says why).
    bool Frame(const sFrameOfMocapData& frame, bool bodyFlagsCarried);
    // Finishes every file and renames it over its target. `fallbackRate`: the rate to use when
    // the time stamps do not tell one (0: none). False with the reason; nothing is then left
    // under a target's name.
    bool Finish(double fallbackRate, std::string& error);
    // Removes what was written; the targets stay as they were.
    void Abandon();

    uint64_t FramesWritten() const { return mWritten; }
    // The closing lines: what was written, and what was left out or filled, and why.
    std::vector<std::string> Summary() const;
    const std::vector<std::string>& Files() const { return mFileNames; }

private:
    struct Output {
        std::string target;
        OutputFile file;
        std::FILE* stream = nullptr;
    };
    bool Open(Output& output, const std::string& target, std::string& error);
    bool Write(const sFrameOfMocapData* frame, bool bodyFlagsCarried, int64_t number);
    double Rate(double fallbackRate) const;

    ExportTargets mTargets;
    tavlexexport::ExportLayout mLayout;
    std::unique_ptr<Output> mC3dFile, mCsvFile;
    std::vector<std::unique_ptr<Output>> mBvhFiles;
    std::unique_ptr<tavlexexport::C3dWriter> mC3d;
    std::unique_ptr<tavlexexport::CsvExportWriter> mCsv;
    std::vector<std::unique_ptr<tavlexexport::BvhWriter>> mBvh;
    std::vector<std::string> mFileNames;
    bool mStarted = false, mFailed = false, mAny = false;
    // Positions on the timeline of the first frame of the run and of the last frame written (the
    // numbers unwrapped), and the last frame's own number.
    int64_t mFirst = 0, mLast = 0;
    int32_t mLastNumber = 0;
    double mFirstTime = 0, mLastTime = 0; // their time stamps
    uint64_t mWritten = 0, mGaps = 0, mLate = 0, mOutside = 0, mRestarts = 0;
    double mRate = 0;
    double mPriorRate = 0; // the rate of the frames before the numbering started over
};

// The BVH file of one skeleton: OUT.bvh when there is one, OUT-<name>.bvh for each of several.
std::string BvhPathFor(const std::string& target, const std::string& skeleton, size_t skeletons);

} // namespace tavlextool

#endif // TAVLEX_TOOL_EXPORT_SESSION_H
