// BvhWriter.h - one skeleton's frames as a BVH file: the bone tree from the skeleton description
// (parents and offsets), then one MOTION line per frame with the root's translation and every
// bone's rotation relative to its parent, Z, X, Y (the order most BVH readers expect). Y up,
// centimetres. Streamed: the frame count and frame time are written again at the end.
#ifndef TAVLEX_BVH_WRITER_H
#define TAVLEX_BVH_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ExportLayout.h"

namespace tavlexexport {

// Euler angles (degrees) of a unit quaternion for R = Rz(z) Rx(x) Ry(y), the rotation of a
// BVH joint whose channels are "Zrotation Xrotation Yrotation".
Vec3 EulerZxyDegrees(const Quat& q);

class BvhWriter {
public:
    BvhWriter(const SkeletonTree& skeleton, UpAxis recorded);

    // Writes the hierarchy on `file` (seekable, empty). The writer does not close it.
    bool Begin(std::FILE* file, std::string& error);
    // The pose of this skeleton in `frame`; a frame without it repeats the last pose.
    bool WriteFrame(const sFrameOfMocapData& frame);
    // A lost frame: the last pose again, so that time stays uniform.
    bool WriteGap();
    bool Finish(double frameRate, std::string& error);

    uint32_t Frames() const { return mFrames; }
    // Frames that held no pose of this skeleton (the last pose was repeated).
    uint32_t FramesWithoutPose() const { return mWithoutPose; }

private:
    bool PutLine();
    void Hierarchy(std::string& out, int bone, int depth);

    const SkeletonTree& mSkeleton;
    AxisTurn mTurn;
    std::FILE* mFile = nullptr;
    long mCountAt = 0; // where the frame count and frame time are written
    bool mFailed = false;
    uint32_t mFrames = 0, mWithoutPose = 0;
    std::vector<int> mOrder;      // the bones in the order the hierarchy declares them
    std::vector<int> mFrameIndex; // per bone: its position in the frame's skeleton last time
    std::string mLine;            // the last pose, one MOTION line
};

} // namespace tavlexexport

#endif // TAVLEX_BVH_WRITER_H
