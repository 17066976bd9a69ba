// quattoeuler.cpp - Ken Shoemake's Euler angle conversion (Graphics Gems IV), carried out in
// double precision throughout.
#include <cfloat>
#include <cmath>

#include "TavlexHelper.h"

namespace {

// Converts rotations between three Euler angles, quaternions and 4x4 matrices, for any axis order
// packed into one integer. An angle set travels in a Quat: x, y and z hold radians and w holds the
// order code, so a result of the From functions can go straight into the To functions. Both
// directions decode that code first, then use one set of formulas indexed by the decoded axes,
// with swaps and sign changes covering rotating frames and odd parity. A quaternion reaches angles
// by way of a matrix.
enum { X = 0, Y = 1, Z = 2, W = 3 };
constexpr int kFrameRotating = 1;
constexpr int kRepetitionYes = 1;
constexpr int kParityOdd = 1;
constexpr int kSafeAxis[4] = {0, 1, 2, 0};
// The fourth entry is needed because i + 1 reaches 3 when i is 2; it wraps round to axis 1.
constexpr int kNextAxis[4] = {1, 2, 0, 1};

struct Order {
    int i, j, k, h, parity, repetition, frame;
};

// Takes the order code's bits back in reverse: frame, repetition, parity, inner axis.
Order DecodeOrder(unsigned code)
{
    // Code 20 (binary 10100) gives frame 0, repetition 0, parity 1 and i = 2, then j =
    // kNextAxis[3] = 1 and k = kNextAxis[2] = 0, which is the order Z, Y, X.
    Order o;
    o.frame = static_cast<int>(code & 1u);
    code >>= 1;
    o.repetition = static_cast<int>(code & 1u);
    code >>= 1;
    o.parity = static_cast<int>(code & 1u);
    code >>= 1;
    o.i = kSafeAxis[code & 3u];
    o.j = kNextAxis[o.i + o.parity];
    o.k = kNextAxis[o.i + 1 - o.parity];
    o.h = o.repetition ? o.k : o.i;
    return o;
}

unsigned CodeOf(double w) { return static_cast<unsigned>(w); }

void ClearHomogeneous(HMatrix M)
{
    // The result is a pure rotation: no translation and no projection.
    M[W][X] = M[W][Y] = M[W][Z] = M[X][W] = M[Y][W] = M[Z][W] = 0.0;
    M[W][W] = 1.0;
}

} // namespace

Quat Eul_(float ai, float aj, float ah, int order)
{
    Quat ea;
    ea.x = ai;
    ea.y = aj;
    ea.z = ah;
    // Order codes are small integers, which a float holds exactly, so the decoder gets the same
    // bits back.
    ea.w = static_cast<float>(order);
    return ea;
}

Quat Eul_ToQuat(Quat ea)
{
    const Order o = DecodeOrder(CodeOf(ea.w));
    // Rotating-frame angles equal fixed-frame angles applied in the opposite order, so swapping
    // the outer two lets the fixed-frame formulas serve both.
    if (o.frame == kFrameRotating) {
        const double t = ea.x;
        ea.x = ea.z;
        ea.z = t;
    }
    // Odd parity takes two sign changes here, the middle angle now and the j component at the end,
    // where the matrix conversion negates all three angles.
    if (o.parity == kParityOdd)
        ea.y = -ea.y;
    const double ti = ea.x * 0.5, tj = ea.y * 0.5, th = ea.z * 0.5;
    const double ci = std::cos(ti), cj = std::cos(tj), ch = std::cos(th);
    const double si = std::sin(ti), sj = std::sin(tj), sh = std::sin(th);
    const double cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    double a[3];
    Quat qu;
    if (o.repetition == kRepetitionYes) {
        a[o.i] = cj * (cs + sc);
        a[o.j] = sj * (cc + ss);
        a[o.k] = sj * (cs - sc);
        qu.w = cj * (cc - ss);
    } else {
        a[o.i] = cj * sc - sj * cs;
        a[o.j] = cj * ss + sj * cc;
        a[o.k] = cj * cs - sj * sc;
        qu.w = cj * cc + sj * ss;
    }
    if (o.parity == kParityOdd)
        a[o.j] = -a[o.j];
    qu.x = a[X];
    qu.y = a[Y];
    qu.z = a[Z];
    return qu;
}

void Eul_ToHMatrix(Quat ea, HMatrix M)
{
    const Order o = DecodeOrder(CodeOf(ea.w));
    if (o.frame == kFrameRotating) {
        const double t = ea.x;
        ea.x = ea.z;
        ea.z = t;
    }
    if (o.parity == kParityOdd) {
        ea.x = -ea.x;
        ea.y = -ea.y;
        ea.z = -ea.z;
    }
    const double ci = std::cos(ea.x), cj = std::cos(ea.y), ch = std::cos(ea.z);
    const double si = std::sin(ea.x), sj = std::sin(ea.y), sh = std::sin(ea.z);
    const double cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    const int i = o.i, j = o.j, k = o.k;
    if (o.repetition == kRepetitionYes) {
        M[i][i] = cj;
        M[i][j] = sj * si;
        M[i][k] = sj * ci;
        M[j][i] = sj * sh;
        M[j][j] = -cj * ss + cc;
        M[j][k] = -cj * cs - sc;
        M[k][i] = -sj * ch;
        M[k][j] = cj * sc + cs;
        M[k][k] = cj * cc - ss;
    } else {
        M[i][i] = cj * ch;
        M[i][j] = sj * sc - cs;
        M[i][k] = sj * cc + ss;
        M[j][i] = cj * sh;
        M[j][j] = sj * ss + cc;
        M[j][k] = sj * cs - sc;
        M[k][i] = -sj;
        M[k][j] = cj * si;
        M[k][k] = cj * ci;
    }
    ClearHomogeneous(M);
}

Quat Eul_FromHMatrix(HMatrix M, int order)
{
    const Order o = DecodeOrder(static_cast<unsigned>(order));
    const int i = o.i, j = o.j, k = o.k;
    // About 1.9e-6; below this the sine or cosine of the middle angle counts as zero and the outer
    // two axes as aligned.
    const double threshold = 16 * static_cast<double>(FLT_EPSILON);
    Quat ea;
    if (o.repetition == kRepetitionYes) {
        // With a repeated axis, sy is the size of the middle angle's sine. It is never negative,
        // so the middle angle comes out between 0 and pi before the parity change.
        const double sy = std::sqrt(M[i][j] * M[i][j] + M[i][k] * M[i][k]);
        if (sy > threshold) {
            ea.x = std::atan2(M[i][j], M[i][k]);
            ea.y = std::atan2(sy, M[i][i]);
            ea.z = std::atan2(M[j][i], -M[k][i]);
        } else {
            ea.x = std::atan2(-M[j][k], M[j][j]);
            ea.y = std::atan2(sy, M[i][i]);
            ea.z = 0;
        }
    } else {
        // Here cy is the size of the middle angle's cosine, which keeps that angle between -pi/2
        // and pi/2.
        const double cy = std::sqrt(M[i][i] * M[i][i] + M[j][i] * M[j][i]);
        if (cy > threshold) {
            ea.x = std::atan2(M[k][j], M[k][k]);
            ea.y = std::atan2(-M[k][i], cy);
            ea.z = std::atan2(M[j][i], M[i][i]);
        } else {
            // With the outer axes aligned only their sum or difference can be recovered, so x
            // takes all of it and z becomes 0. Fixed X, Y, Z angles of 50, 90 and 20 degrees come
            // back as 30, 90 and 0.
            ea.x = std::atan2(-M[j][k], M[j][j]);
            ea.y = std::atan2(-M[k][i], cy);
            ea.z = 0;
        }
    }
    if (o.parity == kParityOdd) {
        ea.x = -ea.x;
        ea.y = -ea.y;
        ea.z = -ea.z;
    }
    if (o.frame == kFrameRotating) {
        const double t = ea.x;
        ea.x = ea.z;
        ea.z = t;
    }
    ea.w = static_cast<float>(order);
    return ea;
}

Quat Eul_FromQuat(Quat q, int order)
{
    HMatrix M;
    const double n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Dividing by the squared length lets q have any nonzero length; a zero quaternion gives s =
    // 0, hence the identity matrix and zero angles.
    const double s = (n > 0.0) ? (2.0 / n) : 0.0;
    const double xs = q.x * s, ys = q.y * s, zs = q.z * s;
    const double wx = q.w * xs, wy = q.w * ys, wz = q.w * zs;
    const double xx = q.x * xs, xy = q.x * ys, xz = q.x * zs;
    const double yy = q.y * ys, yz = q.y * zs, zz = q.z * zs;
    M[X][X] = 1.0 - (yy + zz);
    M[X][Y] = xy - wz;
    M[X][Z] = xz + wy;
    M[Y][X] = xy + wz;
    M[Y][Y] = 1.0 - (xx + zz);
    M[Y][Z] = yz - wx;
    M[Z][X] = xz - wy;
    M[Z][Y] = yz + wx;
    M[Z][Z] = 1.0 - (xx + yy);
    ClearHomogeneous(M);
    return Eul_FromHMatrix(M, order);
}
