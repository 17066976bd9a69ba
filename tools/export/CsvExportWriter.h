// CsvExportWriter.h - the export as one CSV row per frame: the frame number and time, every
// point's coordinates (mm, z up, as in the C3D file), every rigid body's orientation, and every
// analog sample of the frame (N, N.mm, or as the server sends them). Lost frames are rows with
// their frame number and empty cells.
#ifndef TAVLEX_CSV_EXPORT_WRITER_H
#define TAVLEX_CSV_EXPORT_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ExportLayout.h"

namespace tavlexexport {

class CsvExportWriter {
public:
    CsvExportWriter(const ExportLayout& layout, UpAxis recorded);

    // The header row is written with the first frame (its analog samples per frame name the
    // columns). The writer does not close `file`.
    bool Begin(std::FILE* file, std::string& error);
    bool WriteFrame(const sFrameOfMocapData& frame, bool bodyFlagsCarried);
    bool WriteGap(int64_t frameNumber);
    bool Finish(std::string& error);

    uint32_t Rows() const { return mRows; }

private:
    bool Put(const std::string& text);
    void Header(int samples);

    const ExportLayout& mLayout;
    AxisTurn mTurn;
    std::FILE* mFile = nullptr;
    bool mFailed = false, mStarted = false;
    int mSamples = 1;
    uint32_t mRows = 0;
    FramePoints mReader;
    std::vector<PointSample> mPoints;
    std::string mRow;
};

} // namespace tavlexexport

#endif // TAVLEX_CSV_EXPORT_WRITER_H
