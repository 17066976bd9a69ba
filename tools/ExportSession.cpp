// ExportSession.cpp - the files of one export, the timeline of its frames, its summary.
#include "ExportSession.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <sys/stat.h>

namespace tavlextool {

using namespace tavlexexport;

// Runs one export from the descriptions to the finished files. Start checks the output names and
// opens a file and a writer for each; Frame then decides where each arriving frame falls on one
// timeline and passes it, or gaps, to the writers through Write; Finish settles the rate,
// completes and closes the files and only then commits them. A failure in Start leaves mStarted
// false and one in Write sets mFailed; either makes later Frame calls return false. Abandon, also
// run by the destructor, drops the outputs, and Summary reads the counters these steps leave
// behind.
std::string BvhPathFor(const std::string& target, const std::string& skeleton, size_t skeletons)
{
    if (skeletons <= 1) {
        return target;
    }
    std::string stem = target;
    const std::string suffix = ".bvh";
    // An ending .bvh comes off so that it isn't doubled: "take.bvh" with skeleton "Actor 1" among
    // several gives "take-Actor_1.bvh". The strict size test leaves a target that is just ".bvh"
    // as it is.
    if (stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
        stem.resize(stem.size() - suffix.size());
    }
    std::string name = skeleton;
    for (char& c : name) {
        // Other characters, a slash or a space included, become an underscore, so the name can't
        // add a directory. "A 1" and "A_1" then give the same path, which Start refuses as two
        // outputs of one name. The cast keeps isalnum's argument in range for bytes above 0x7F.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
            c = '_';
        }
    }
    return stem + "-" + name + suffix;
}

namespace {

// One file under two names (or one name twice): the same string, or the same existing file.
bool SameFile(const std::string& a, const std::string& b)
{
    if (a == b) {
        return true;
    }
    struct stat first, second;
    // Device and inode together identify a file, so links and differently spelled paths are
    // caught. A target that doesn't exist yet fails stat and is compared by its string alone.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace

bool ExportSession::Open(Output& output, const std::string& target, std::string& error)
{
    output.target = target;
    if (!output.file.Open(target, error)) {
        error = "cannot write " + target + ": " + error;
        return false;
    }
    // The writers go back to the start to put down the counts: a regular file only.
    output.stream = std::fopen(output.file.WritePath().c_str(), "w+b");
    if (output.stream == nullptr || std::fseek(output.stream, 0, SEEK_SET) != 0) {
        error = "cannot write " + target + ": " + (output.stream ? "not a regular file" : std::strerror(errno));
        return false;
    }
    // Large writes: a frame is many small values.
    std::setvbuf(output.stream, nullptr, _IOFBF, 1 << 20);
    mFileNames.push_back(target);
    return true;
}

bool ExportSession::Start(const sDataDescriptions* descriptions, const ExportTargets& targets, std::string& error)
{
    mTargets = targets;
    if (descriptions == nullptr) {
        error = "no descriptions: C3D, BVH and CSV all need the names and layout they give";
        return false;
    }
    mLayout = LayoutFromDescriptions(descriptions);
    if (!targets.bvh.empty() && mLayout.skeletons.empty()) {
        error = "the descriptions hold no skeleton: --bvh needs one";
        return false;
    }
    // An output renamed over the recording would replace what it was made from, and two
    // outputs of one name would keep only the last.
    std::vector<std::string> names;
    for (const std::string* t : {&targets.c3d, &targets.csv}) {
        if (!t->empty()) {
            names.push_back(*t);
        }
    }
    if (!targets.bvh.empty()) {
        for (const SkeletonTree& tree : mLayout.skeletons) {
            names.push_back(BvhPathFor(targets.bvh, tree.name, mLayout.skeletons.size()));
        }
    }
    // The names are checked before the first file is opened, so a refusal here has touched nothing
    // on disk. Each name is compared with those before it, which covers every pair once.
    for (size_t i = 0; i < names.size(); ++i) {
        if (!targets.source.empty() && SameFile(names[i], targets.source)) {
            error = "cannot write " + names[i] + ": it is the recording itself";
            return false;
        }
        for (size_t k = 0; k < i; ++k) {
            if (SameFile(names[i], names[k])) {
                error = "cannot write " + names[i] + ": it is named for two outputs";
                return false;
            }
        }
    }
    if (!targets.c3d.empty()) {
        if (mLayout.points.empty() && mLayout.analog.empty()) {
            error = "the descriptions hold no marker set, rigid body, force plate or device: nothing for --c3d";
            return false;
        }
        if (mLayout.points.size() > 32767) {
            error = "more points (" + std::to_string(mLayout.points.size()) + ") than a C3D file can hold (32767)";
            return false;
        }
        // The Output is stored in the member before Open can fail, so the destructor's Abandon
        // finds whatever Open left behind.
        mC3dFile.reset(new Output);
        if (!Open(*mC3dFile, targets.c3d, error)) {
            return false;
        }
        mC3d.reset(new C3dWriter(mLayout, targets.up));
        if (!mC3d->Begin(mC3dFile->stream, error)) {
            error = "cannot write " + targets.c3d + ": " + error;
            return false;
        }
    }
    if (!targets.csv.empty()) {
        mCsvFile.reset(new Output);
        if (!Open(*mCsvFile, targets.csv, error)) {
            return false;
        }
        mCsv.reset(new CsvExportWriter(mLayout, targets.up));
        if (!mCsv->Begin(mCsvFile->stream, error)) {
            error = "cannot write " + targets.csv + ": " + error;
            return false;
        }
    }
    if (!targets.bvh.empty()) {
        for (const SkeletonTree& tree : mLayout.skeletons) {
            // Files, writers and mLayout.skeletons share one order; Finish and Summary rely on an
            // index meaning the same skeleton in all three.
            mBvhFiles.emplace_back(new Output);
            if (!Open(*mBvhFiles.back(), BvhPathFor(targets.bvh, tree.name, mLayout.skeletons.size()), error)) {
                return false;
            }
            mBvh.emplace_back(new BvhWriter(tree, targets.up));
            if (!mBvh.back()->Begin(mBvhFiles.back()->stream, error)) {
                error = "cannot write " + mBvhFiles.back()->target + ": " + error;
                return false;
            }
        }
    }
    mStarted = true;
    return true;
}

// A null frame means a lost one: each writer puts down a gap instead, so the files stay in step.
// The writer's call stands before "&& ok", so one writer's failure doesn't keep the others from
// getting the frame.
bool ExportSession::Write(const sFrameOfMocapData* frame, bool bodyFlagsCarried, int64_t number)
{
    bool ok = true;
    if (mC3d) {
        ok = (frame ? mC3d->WriteFrame(*frame, bodyFlagsCarried) : mC3d->WriteGap()) && ok;
    }
    if (mCsv) {
        ok = (frame ? mCsv->WriteFrame(*frame, bodyFlagsCarried) : mCsv->WriteGap(number)) && ok;
    }
    for (auto& bvh : mBvh) {
        ok = (frame ? bvh->WriteFrame(*frame) : bvh->WriteGap()) && ok;
    }
    mFailed = mFailed || !ok;
    return ok;
}

bool ExportSession::Frame(const sFrameOfMocapData& frame, bool bodyFlagsCarried)
{
    if (!mStarted || mFailed) {
        return false;
    }
    const int64_t number = frame.frameNumber;
    // The range applies to the frame's own number, and frames outside it don't touch the timeline:
    // numbers between --from and the first frame that arrives inside are not filled.
    if (number < mTargets.from || number > mTargets.to) {
        ++mOutside;
        return true;
    }
    if (mAny) {
        // Numbers are serial: the server's count goes on from the largest 32-bit number to the
        // smallest, so the step is the difference modulo 2^32, read as signed.
        const uint32_t difference = static_cast<uint32_t>(frame.frameNumber) - static_cast<uint32_t>(mLastNumber);
        // The bits are reread as signed: from 2147483647 to -2147483648 the difference is 1, and
        // from 10 back to 8 it is 0xFFFFFFFE, read as -2.
        int32_t signedStep;
        std::memcpy(&signedStep, &difference, sizeof signedStep);
        const int64_t step = signedStep;
        if (step <= 0) {
            // Time runs one way in the file: a frame repeated or late is left out.
            ++mLate;
            return true;
        }
        // step - 1 is the number of lost frames, so exactly 100000 are still filled and 100001
        // start a new run.
        if (step - 1 > kLargestFilledGap) {
            // A new run of the count: the files go on without a gap, and the rate is taken
            // from the frames since.
            ++mRestarts;
            // Taken before mFirst moves, while the first and last stamps still belong to the old
            // run. A run too short to tell a rate yields the earlier one or 0, and 0 leaves
            // mPriorRate alone.
            const double runRate = Rate(0);
            mPriorRate = runRate > 0 ? runRate : mPriorRate;
            // This makes mFirst equal to mLast once the step is added below, so the new run begins
            // with a span of zero frames.
            mFirst = mLast + step;
            mFirstTime = frame.timestamp;
        } else {
            // Last number 10 and next 13 give step 3 and gaps for 11 and 12. The sum is unsigned
            // so that it wraps like the server's count.
            for (int64_t k = 1; k < step; ++k) {
                const int32_t lost = static_cast<int32_t>(static_cast<uint32_t>(mLastNumber) + static_cast<uint32_t>(k));
                if (!Write(nullptr, bodyFlagsCarried, lost)) {
                    return false;
                }
                ++mGaps;
                ++mWritten;
            }
        }
        mLast += step;
    } else {
        mAny = true;
        mFirst = mLast = number;
        mFirstTime = frame.timestamp;
    }
    if (!Write(&frame, bodyFlagsCarried, number)) {
        return false;
    }
    ++mWritten;
    mLastNumber = frame.frameNumber;
    mLastTime = frame.timestamp;
    return true;
}

// A rate given in the targets wins, then the current run's time stamps, then the rate of the run
// before, then the fallback.
double ExportSession::Rate(double fallbackRate) const
{
    if (mTargets.rate > 0) {
        return mTargets.rate;
    }
    // Frames between the first and the last over the time between their stamps; servers run at
    // whole rates, and one within 0.02 % of a whole number is taken as it.
    const double seconds = mLastTime - mFirstTime;
    const double frames = static_cast<double>(mLast - mFirst);
    if (frames >= 1 && seconds > 0 && std::isfinite(seconds)) {
        // 1200 frames in 10.001 s give 119.988, within 0.024 of 120, so 120 is returned. 59.94006
        // is further than 0.012 from 60 and is rounded to 59.94 instead.
        const double rate = frames / seconds;
        const double whole = std::round(rate);
        if (whole >= 1 && std::fabs(rate - whole) <= 2e-4 * whole) {
            return whole;
        }
        return std::round(rate * 1000) / 1000;
    }
    return mPriorRate > 0 ? mPriorRate : fallbackRate;
}

bool ExportSession::Finish(double fallbackRate, std::string& error)
{
    if (!mStarted) {
        error = "not started";
        return false;
    }
    if (mWritten == 0) {
        error = mOutside > 0 ? "no frame between --from and --to" : "no frames";
        Abandon();
        return false;
    }
    mRate = Rate(fallbackRate);
    if (!(mRate > 0)) {
        error = "the frames' time stamps do not tell the frame rate: give it with --rate";
        Abandon();
        return false;
    }
    // The writer's Finish runs while the arguments are evaluated, and why is taken by reference,
    // so the message it stored is there when this body reads it. An unfinished stream stays open
    // for Abandon to close.
    auto close = [&](Output& output, bool finished, const std::string& why) {
        if (!finished) {
            error = "cannot write " + output.target + ": " + why;
            return false;
        }
        // fclose writes out the last buffered bytes, so a full disk may show only here. The
        // pointer is cleared either way because the stream is gone even when closing failed.
        const bool closed = std::fclose(output.stream) == 0;
        output.stream = nullptr;
        if (!closed) {
            error = "cannot write " + output.target + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };
    std::string why;
    bool ok = true;
    if (mC3d) {
        ok = ok && close(*mC3dFile, mC3d->Finish(mRate, why), why);
    }
    if (mCsv) {
        // After a failure the remaining writers aren't finished, so error keeps naming the first
        // file that failed.
        ok = ok && close(*mCsvFile, mCsv->Finish(why), why);
    }
    for (size_t i = 0; i < mBvh.size() && ok; ++i) {
        ok = close(*mBvhFiles[i], mBvh[i]->Finish(mRate, why), why);
    }
    if (!ok) {
        Abandon();
        return false;
    }
    // Every file is complete: only now do they take their targets' names.
    std::vector<Output*> outputs;
    if (mC3dFile) {
        outputs.push_back(mC3dFile.get());
    }
    if (mCsvFile) {
        outputs.push_back(mCsvFile.get());
    }
    for (auto& b : mBvhFiles) {
        outputs.push_back(b.get());
    }
    for (Output* output : outputs) {
        if (!output->file.Commit(why)) {
            error = "cannot write " + output->target + ": " + why;
            Abandon();
            return false;
        }
    }
    return true;
}

void ExportSession::Abandon()
{
    auto drop = [](Output* output) {
        if (output == nullptr) {
            return;
        }
        // The stream is null when Finish has closed it or Open never got that far. Clearing it
        // here means a repeated call, such as the destructor's, doesn't close it twice.
        if (output->stream != nullptr) {
            std::fclose(output->stream);
            output->stream = nullptr;
        }
        output->file.Abandon();
    };
    drop(mC3dFile.get());
    drop(mCsvFile.get());
    for (auto& b : mBvhFiles) {
        drop(b.get());
    }
}

std::vector<std::string> ExportSession::Summary() const
{
    std::vector<std::string> lines;
    char text[512];
    // mWritten counts the gaps as well, so 1200 frames at 120 Hz last 10 s even when some were
    // lost. Before Finish sets mRate the duration is 0.
    const double duration = mRate > 0 ? static_cast<double>(mWritten) / mRate : 0.0;
    size_t channels = mLayout.analog.size();
    std::snprintf(text, sizeof text,
                  "exported %llu frames at %g Hz (%.2f s): %zu points, %zu analog channels%s, %llu lost frames "
                  "written as gaps",
                  static_cast<unsigned long long>(mWritten), mRate, duration, mLayout.points.size(), channels,
                  mC3d ? (" at " + std::to_string(mC3d->AnalogSamplesPerFrame()) + " samples a frame").c_str() : "",
                  static_cast<unsigned long long>(mGaps));
    lines.push_back(text);
    if (mLate > 0) {
        lines.push_back(std::to_string(mLate) + " frames repeated or out of order were left out");
    }
    if (mRestarts > 0) {
        lines.push_back("the frame numbering started over " + std::to_string(mRestarts) +
                        " times: those jumps are not filled");
    }
    if (mOutside > 0) {
        lines.push_back(std::to_string(mOutside) + " frames outside --from/--to were left out");
    }
    for (const std::string& plate : mLayout.platesLeftOut) {
        lines.push_back("force plate " + plate +
                        " has no Fx, Fy, Fz, Mx, My, Mz channels: its channels are analog only, not a FORCE_PLATFORM");
    }
    if (mC3d && mC3d->AnalogMismatchFrames() > 0) {
        lines.push_back(std::to_string(mC3d->AnalogMismatchFrames()) + " frames carried another number of analog "
                        "samples than the first (" + std::to_string(mC3d->AnalogSamplesPerFrame()) +
                        "): their last sample repeats, or samples past it are left out");
    }
    for (size_t i = 0; i < mBvh.size(); ++i) {
        const SkeletonTree& tree = mLayout.skeletons[i];
        if (!tree.dropped.empty()) {
            lines.push_back("skeleton " + tree.name + ": " + std::to_string(tree.dropped.size()) +
                            " bones whose parents do not lead to a root were left out");
        }
        if (mBvh[i]->FramesWithoutPose() > 0) {
            lines.push_back("skeleton " + tree.name + ": " + std::to_string(mBvh[i]->FramesWithoutPose()) +
                            " frames without its pose repeat the pose before");
        }
    }
    for (const std::string& file : mFileNames) {
        lines.push_back("wrote " + file);
    }
    return lines;
}

} // namespace tavlextool
