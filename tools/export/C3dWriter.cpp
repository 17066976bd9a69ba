// C3dWriter.cpp - streaming C3D frames, then the header and parameters that describe them.
#include "C3dWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tavlexexport {

namespace {

// The point scale's magnitude: the largest coordinate over 32000 (what a reader converting the
// floats to 16-bit integers needs), and 1 mm / 32000 for a file without a measured point.
double ScaleFor(double largestMm) { return std::max(largestMm, 1.0) / 32000.0; }

} // namespace

// Turns the layout into the facts that the header and parameters are made from: z-up axes,
// millimetres, 1-based channel numbers. The layout is kept by reference and read again in PutFrame
// and Rescale, so it must outlive the writer and must not change.
C3dWriter::C3dWriter(const ExportLayout& layout, UpAxis recorded)
    : mLayout(layout), mTurn(ToZUp(recorded)), mReader(layout)
{
    for (const PointSource& p : layout.points) {
        mFacts.points.push_back({p.label, p.description});
    }
    for (const AnalogSource& a : layout.analog) {
        mFacts.channels.push_back({a.label, a.description, a.units});
    }
    for (const PlateGeometry& g : layout.plates) {
        C3dPlate plate;
        for (size_t k = 0; k < 4; ++k) {
            const Vec3 c = mTurn.Apply(g.cornersMetres[k].x, g.cornersMetres[k].y, g.cornersMetres[k].z);
            plate.cornersMm[k] = {static_cast<float>(c.x * 1000), static_cast<float>(c.y * 1000),
                                  static_cast<float>(c.z * 1000)};
        }
        // ORIGIN goes from the plate's origin, below the surface, up to the surface's centre: its
        // z is negative in the plate's axes (z down). A description with a positive z gives the
        // opposite vector, which is turned round.
        const double flip = g.originMetres.z > 0 ? -1.0 : 1.0;
        // These axes belong to the plate, so mTurn is not applied. An origin of (0.001, 0, 0.04) m
        // has a positive z, so the whole vector is reversed to (-1, 0, -40) mm; one with z at or
        // below zero is only scaled.
        plate.originMm = {static_cast<float>(flip * g.originMetres.x * 1000),
                          static_cast<float>(flip * g.originMetres.y * 1000),
                          static_cast<float>(flip * g.originMetres.z * 1000)};
        for (size_t k = 0; k < 6; ++k) {
            // analogIndex counts from 0 in layout.analog, whose order mFacts.channels and the
            // samples in PutFrame share, so index 0 becomes channel 1.
            plate.channels[k] = g.analogIndex[k] + 1;
        }
        mFacts.plates.push_back(plate);
    }
}

C3dFacts C3dWriter::FactsFor(double frameRate) const
{
    C3dFacts f = mFacts;
    f.frames = mFrames;
    f.frameRate = static_cast<float>(frameRate);
    // The minus sign marks float data. Until a valid point is written mLargest is 0 and the
    // magnitude is 1/32000.
    f.pointScale = static_cast<float>(-ScaleFor(mLargest));
    return f;
}

bool C3dWriter::Begin(std::FILE* file, std::string& error)
{
    mFile = file;
    // The parameter section's length is one byte of its first block.
    const int blocks = C3dParameterBlocks(mFacts);
    if (blocks > kC3dMaxParameterBlocks) {
        error = "the labels and descriptions of " + std::to_string(mFacts.points.size()) + " points and " +
                std::to_string(mFacts.channels.size()) + " analog channels take " + std::to_string(blocks) +
                " parameter blocks, more than the " + std::to_string(kC3dMaxParameterBlocks) +
                " a C3D file holds (shorter names or fewer points)";
        mFailed = true;
        return false;
    }
    mDataStart = C3dDataStart(mFacts);
    // Frame count and rate are still 0 here; this write reserves the blocks so that frames can
    // follow directly. Finish overwrites them in place, which works because the section's size
    // does not depend on those values.
    const C3dFacts f = FactsFor(0);
    const std::vector<uint8_t> header = C3dHeader(f), parameters = C3dParameters(f);
    if (std::fwrite(header.data(), 1, header.size(), mFile) != header.size() ||
        std::fwrite(parameters.data(), 1, parameters.size(), mFile) != parameters.size()) {
        error = std::strerror(errno);
        mFailed = true;
        return false;
    }
    return true;
}

bool C3dWriter::WriteFrame(const sFrameOfMocapData& frame, bool bodyFlagsCarried)
{
    return PutFrame(&frame, bodyFlagsCarried);
}

bool C3dWriter::WriteGap()
{
    ++mGaps;
    return PutFrame(nullptr, false);
}

// Builds one whole frame in mBuffer and writes it at the current file position, so frames must
// come in order. A null `frame` is a gap. After a failed write, later calls return false.
bool C3dWriter::PutFrame(const sFrameOfMocapData* frame, bool bodyFlagsCarried)
{
    if (mFile == nullptr || mFailed) {
        return false;
    }
    if (!mStarted) {
        // The samples per frame are fixed by the first frame: C3D has one analog rate.
        mStarted = true;
        // A leading gap, or a first frame without samples, settles on 1; later frames with more
        // samples then lose the rest.
        mFacts.analogSamplesPerFrame = frame != nullptr ? std::max(1, AnalogSamplesIn(*frame, mLayout)) : 1;
    }
    const size_t points = mLayout.points.size(), channels = mLayout.analog.size();
    const int samples = mFacts.analogSamplesPerFrame;
    // Zero is what remains for analog values the frame lacks. With 2 points, 6 channels and 10
    // samples the frame is 8 + 60 = 68 floats.
    mBuffer.assign(points * 4 + channels * static_cast<size_t>(samples), 0.0f);
    if (frame != nullptr) {
        mReader.Read(*frame, bodyFlagsCarried, mSamples);
        for (size_t i = 0; i < points; ++i) {
            float* out = &mBuffer[i * 4];
            const PointSample& s = mSamples[i];
            if (!s.valid) {
                out[3] = -1.0f;
                continue;
            }
            const Vec3 v = mTurn.Apply(s.x, s.y, s.z);
            out[0] = static_cast<float>(v.x * 1000);
            out[1] = static_cast<float>(v.y * 1000);
            out[2] = static_cast<float>(v.z * 1000);
            mLargest = std::max({mLargest, std::fabs(static_cast<double>(out[0])),
                                 std::fabs(static_cast<double>(out[1])), std::fabs(static_cast<double>(out[2]))});
            // Zero means no valid point so far. If the first one reaches 1600 mm the unit becomes
            // 0.05 mm, and it is kept for the frames that follow so that Rescale can convert them
            // all from one known unit.
            if (mProvisionalScale == 0) {
                // The residuals are written in units of the scale seen so far; Finish rescales
                // them should a later frame reach further.
                mProvisionalScale = ScaleFor(mLargest);
            }
            out[3] = C3dResidualWord(s.errorMetres * 1000, mProvisionalScale);
            // Words of 0 and -1 mean the same at any scale, so only positive ones make a rescale
            // necessary.
            mResidualsWritten = mResidualsWritten || out[3] > 0;
        }
        if (channels > 0 && AnalogSamplesIn(*frame, mLayout) != samples) {
            ++mAnalogMismatch;
        }
        float* analog = &mBuffer[points * 4];
        for (int s = 0; s < samples; ++s) {
            for (size_t c = 0; c < channels; ++c) {
                float value = 0;
                if (AnalogValue(*frame, mLayout.analog[c], s, value)) {
                    // Channels run fastest: with 6 channels, sample 2 of channel 1 (both from 0)
                    // lands at 2 x 6 + 1 = 13.
                    analog[static_cast<size_t>(s) * channels + c] = value;
                }
            }
        }
    } else {
        for (size_t i = 0; i < points; ++i) {
            mBuffer[i * 4 + 3] = -1.0f;
        }
    }
    if (std::fwrite(mBuffer.data(), sizeof(float), mBuffer.size(), mFile) != mBuffer.size()) {
        mFailed = true;
        return false;
    }
    ++mFrames;
    return true;
}

// Residual words written in units of `from` mm, rewritten in units of `to` mm.
bool C3dWriter::Rescale(double from, double to, std::string& error)
{
    const size_t points = mLayout.points.size();
    const size_t frameFloats = points * 4 + mLayout.analog.size() * static_cast<size_t>(mFacts.analogSamplesPerFrame);
    if (points == 0) {
        return true;
    }
    std::vector<float> frame(frameFloats);
    for (uint32_t i = 0; i < mFrames; ++i) {
        // Blocks count from 1, so data starting at block 3 begins at byte 1024. Frames have equal
        // length, hence the plain multiplication.
        const long at = static_cast<long>((static_cast<size_t>(mDataStart) - 1) * kC3dBlockBytes +
                                          static_cast<size_t>(i) * frameFloats * sizeof(float));
        if (std::fseek(mFile, at, SEEK_SET) != 0 ||
            std::fread(frame.data(), sizeof(float), points * 4, mFile) != points * 4) {
            error = std::string("cannot read back the frames: ") + std::strerror(errno);
            return false;
        }
        bool changed = false;
        for (size_t p = 0; p < points; ++p) {
            float& word = frame[p * 4 + 3];
            if (word > 0) {
                // word x from is the residual in mm again: 10 units of 0.05 mm are 0.5 mm, or 5
                // units of 0.1 mm.
                word = C3dResidualWord(word * from, to);
                changed = true;
            }
        }
        // The read moved the position past the points, and a stream needs a seek between reading
        // and writing anyway. Analog samples are left as they are.
        if (changed && (std::fseek(mFile, at, SEEK_SET) != 0 ||
                        std::fwrite(frame.data(), sizeof(float), points * 4, mFile) != points * 4)) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool C3dWriter::Finish(double frameRate, std::string& error)
{
    if (mFile == nullptr || mFailed) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    if (mFrames == 0) {
        error = "no frames to write";
        return false;
    }
    // The data ends on a block boundary.
    const size_t used = static_cast<size_t>(std::ftell(mFile)) % kC3dBlockBytes;
    // Three frames of 272 bytes take 816 bytes, which ends 304 bytes into a block, so 208 zero
    // bytes follow. This has to come before Rescale, which moves the file position that ftell and
    // the padding rely on.
    if (used != 0) {
        const std::vector<uint8_t> pad(kC3dBlockBytes - used, 0);
        if (std::fwrite(pad.data(), 1, pad.size(), mFile) != pad.size()) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
    }
    const double scale = ScaleFor(mLargest);
    if (mResidualsWritten && scale != mProvisionalScale && !Rescale(mProvisionalScale, scale, error)) {
        return false;
    }
    const C3dFacts f = FactsFor(frameRate);
    const std::vector<uint8_t> header = C3dHeader(f), parameters = C3dParameters(f);
    if (std::fseek(mFile, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), mFile) != header.size() ||
        std::fwrite(parameters.data(), 1, parameters.size(), mFile) != parameters.size() ||
        std::fflush(mFile) != 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace tavlexexport
