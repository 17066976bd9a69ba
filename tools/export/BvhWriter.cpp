// BvhWriter.cpp - BVH hierarchy and motion.
#include "BvhWriter.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tavlexexport {

namespace {

constexpr double kCentimetres = 100.0; // metres on the wire
constexpr double kDegrees = 180.0 / 3.14159265358979323846;

Quat Conjugate(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }

Quat Multiply(const Quat& a, const Quat& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quat Normalized(const Quat& q)
{
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(n > 0) || !std::isfinite(n)) {
        return {};
    }
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

void Number(std::string& out, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", std::isfinite(value) ? value : 0.0);
    if (!out.empty() && out.back() != '\n') {
        out += ' ';
    }
    out += std::strcmp(text, "-0.0000") == 0 ? "0.0000" : text;
}

// The frame count and frame time at fixed widths, so that the final values fit where the
// first ones were.
std::string CountLines(uint32_t frames, double frameTime)
{
    char text[96];
    std::snprintf(text, sizeof text, "Frames: %-10u\nFrame Time: %-14.10f\n", frames, frameTime);
    return text;
}

} // namespace

Vec3 EulerZxyDegrees(const Quat& unit)
{
    const Quat q = Normalized(unit);
    // R = Rz Rx Ry: R21 = sin x, R01 = -sin z cos x, R11 = cos z cos x, R20 = -cos x sin y,
    // R22 = cos x cos y.
    const double r21 = 2 * (q.y * q.z + q.w * q.x);
    const double r01 = 2 * (q.x * q.y - q.w * q.z);
    const double r11 = 1 - 2 * (q.x * q.x + q.z * q.z);
    const double r20 = 2 * (q.x * q.z - q.w * q.y);
    const double r22 = 1 - 2 * (q.x * q.x + q.y * q.y);
    Vec3 e;
    const double s = std::max(-1.0, std::min(1.0, r21));
    e.x = std::asin(s);
    if (std::fabs(s) < 0.9999999) {
        e.z = std::atan2(-r01, r11);
        e.y = std::atan2(-r20, r22);
    } else { // x at +-90 degrees: z and y turn about one axis; all of it goes to z
        const double r00 = 1 - 2 * (q.y * q.y + q.z * q.z);
        const double r10 = 2 * (q.x * q.y + q.w * q.z);
        e.z = std::atan2(r10, r00);
        e.y = 0;
    }
    return {e.x * kDegrees, e.y * kDegrees, e.z * kDegrees};
}

BvhWriter::BvhWriter(const SkeletonTree& skeleton, UpAxis recorded) : mSkeleton(skeleton), mTurn(ToYUp(recorded)) {}

void BvhWriter::Hierarchy(std::string& out, int bone, int depth)
{
    mOrder.push_back(bone);
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const Bone& b = mSkeleton.bones[static_cast<size_t>(bone)];
    out += indent + (b.parent < 0 ? "ROOT " : "JOINT ") + b.name + "\n" + indent + "{\n";
    // The root's offset is 0: its translation channels carry where it is.
    const Vec3 o = b.parent < 0 ? Vec3{} : mTurn.Apply(b.offsetMetres.x, b.offsetMetres.y, b.offsetMetres.z);
    std::string offset;
    Number(offset, o.x * kCentimetres);
    Number(offset, o.y * kCentimetres);
    Number(offset, o.z * kCentimetres);
    out += indent + "  OFFSET " + offset + "\n";
    out += indent + (b.parent < 0 ? "  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
                                  : "  CHANNELS 3 Zrotation Xrotation Yrotation\n");
    bool leaf = true;
    for (size_t c = 0; c < mSkeleton.bones.size(); ++c) {
        if (mSkeleton.bones[c].parent == bone) {
            Hierarchy(out, static_cast<int>(c), depth + 1);
            leaf = false;
        }
    }
    if (leaf) {
        out += indent + "  End Site\n" + indent + "  {\n" + indent + "    OFFSET 0.0000 0.0000 0.0000\n" + indent +
               "  }\n";
    }
    out += indent + "}\n";
}

bool BvhWriter::Begin(std::FILE* file, std::string& error)
{
    mFile = file;
    mOrder.clear();
    std::string text = "HIERARCHY\n";
    for (size_t b = 0; b < mSkeleton.bones.size(); ++b) {
        if (mSkeleton.bones[b].parent < 0) {
            Hierarchy(text, static_cast<int>(b), 0);
        }
    }
    text += "MOTION\n";
    mCountAt = static_cast<long>(text.size());
    text += CountLines(0, 0);
    if (std::fwrite(text.data(), 1, text.size(), mFile) != text.size()) {
        error = std::strerror(errno);
        mFailed = true;
        return false;
    }
    // Until a pose arrives: every bone at rest.
    mLine.clear();
    for (int b : mOrder) {
        for (int k = 0; k < (mSkeleton.bones[static_cast<size_t>(b)].parent < 0 ? 6 : 3); ++k) {
            Number(mLine, 0);
        }
    }
    mLine += '\n';
    return true;
}

bool BvhWriter::WriteFrame(const sFrameOfMocapData& frame)
{
    const sSkeletonData* skeleton = nullptr;
    for (int s = 0; s < std::max(0, std::min(frame.skeletonCount, TAVLEX_MAX_SKELETONS)); ++s) {
        if (frame.skeletons[s].id == mSkeleton.id) {
            skeleton = &frame.skeletons[s];
            break;
        }
    }
    if (skeleton == nullptr || skeleton->rigidBodies == nullptr) {
        ++mWithoutPose;
        return PutLine();
    }
    const int count = skeleton->rigidBodyCount;
    const size_t bones = mSkeleton.bones.size();
    mFrameIndex.resize(bones, -1);
    // World orientations (file axes) of the bones found; a bone the frame lacks keeps its
    // parent's, so that it reads as not turned.
    std::vector<Quat> world(bones);
    std::string line;
    // In the order the hierarchy declares the joints (parents first).
    for (int order : mOrder) {
        const auto b = static_cast<size_t>(order);
        // Bone ids in frames carry the skeleton's id in their upper 16 bits.
        const int32_t want = mSkeleton.bones[b].id & 0xFFFF;
        int& at = mFrameIndex[b];
        if (at < 0 || at >= count || (skeleton->rigidBodies[at].id & 0xFFFF) != want) {
            at = -1;
            for (int k = 0; k < count; ++k) {
                if ((skeleton->rigidBodies[k].id & 0xFFFF) == want) {
                    at = k;
                    break;
                }
            }
        }
        const int parent = mSkeleton.bones[b].parent;
        const Quat parentWorld = parent < 0 ? Quat{} : world[static_cast<size_t>(parent)];
        if (at < 0) {
            world[b] = parentWorld;
        } else {
            const sRigidBodyData& r = skeleton->rigidBodies[at];
            world[b] = Normalized(mTurn.Apply(Quat{r.qx, r.qy, r.qz, r.qw}));
        }
        if (parent < 0) {
            if (at >= 0) {
                const sRigidBodyData& r = skeleton->rigidBodies[at];
                const Vec3 p = mTurn.Apply(r.x, r.y, r.z);
                Number(line, p.x * kCentimetres);
                Number(line, p.y * kCentimetres);
                Number(line, p.z * kCentimetres);
            } else {
                Number(line, 0);
                Number(line, 0);
                Number(line, 0);
            }
        }
        // Bones come with their poses in the world: a joint turns by its parent's inverse.
        const Vec3 e = EulerZxyDegrees(Multiply(Conjugate(parentWorld), world[b]));
        Number(line, e.z);
        Number(line, e.x);
        Number(line, e.y);
    }
    mLine = line + "\n";
    return PutLine();
}

bool BvhWriter::WriteGap() { return PutLine(); }

bool BvhWriter::PutLine()
{
    if (mFile == nullptr || mFailed) {
        return false;
    }
    if (std::fwrite(mLine.data(), 1, mLine.size(), mFile) != mLine.size()) {
        mFailed = true;
        return false;
    }
    ++mFrames;
    return true;
}

bool BvhWriter::Finish(double frameRate, std::string& error)
{
    if (mFile == nullptr || mFailed) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    const std::string counts = CountLines(mFrames, frameRate > 0 ? 1.0 / frameRate : 0.0);
    if (std::fseek(mFile, mCountAt, SEEK_SET) != 0 ||
        std::fwrite(counts.data(), 1, counts.size(), mFile) != counts.size() || std::fflush(mFile) != 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace tavlexexport
