// C3dWriter.h - frames into a C3D file as they come, with memory that does not grow with the
// recording: the header and parameters go out first with what is known, and are written again,
// with the frame count, rate and point scale, when the last frame is in.
#ifndef TAVLEX_C3D_WRITER_H
#define TAVLEX_C3D_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "C3dFile.h"
#include "ExportLayout.h"

namespace tavlexexport {

class C3dWriter {
public:
    C3dWriter(const ExportLayout& layout, UpAxis recorded);

    // Starts the file on `file` (binary, seekable, empty). The writer does not close it.
    bool Begin(std::FILE* file, std::string& error);
    // One frame: every point (invalid where the frame lacks it), then the analog samples.
    bool WriteFrame(const sFrameOfMocapData& frame, bool bodyFlagsCarried);
    // A lost frame: every point invalid, analog values 0.
    bool WriteGap();
    // Writes the header and parameters for the frames written, at `frameRate` frames a second.
    bool Finish(double frameRate, std::string& error);

    uint32_t Frames() const { return mFrames; }
    uint32_t GapFrames() const { return mGaps; }
    size_t Points() const { return mLayout.points.size(); }
    size_t Channels() const { return mLayout.analog.size(); }
    int AnalogSamplesPerFrame() const { return mFacts.analogSamplesPerFrame; }
    // Frames whose channels carried another number of samples than the first frame's.
    uint32_t AnalogMismatchFrames() const { return mAnalogMismatch; }

private:
    bool PutFrame(const sFrameOfMocapData* frame, bool bodyFlagsCarried);
    bool Rescale(double from, double to, std::string& error);
    C3dFacts FactsFor(double frameRate) const;

    const ExportLayout& mLayout;
    AxisTurn mTurn;
    std::FILE* mFile = nullptr;
    C3dFacts mFacts;
    int mDataStart = 0;
    bool mStarted = false, mFailed = false, mResidualsWritten = false;
    double mProvisionalScale = 0; // |POINT:SCALE| the residuals were written in
    double mLargest = 0;          // largest |coordinate| written, mm
    uint32_t mFrames = 0, mGaps = 0, mAnalogMismatch = 0;
    FramePoints mReader;
    std::vector<PointSample> mSamples;
    std::vector<float> mBuffer; // one frame
};

} // namespace tavlexexport

#endif // TAVLEX_C3D_WRITER_H
