#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TavlexHelper.h"

namespace {

// The axis letters and frame of each TavlexEulerOrder value, in value order.
const char* const kOrderNames[24] = {"XYZs", "XYXs", "XZYs", "XZXs", "YZXs", "YZYs", "YXZs", "YXYs",
                                     "ZXYs", "ZXZs", "ZYXs", "ZYZs", "ZYXr", "XYXr", "YZXr", "XZXr",
                                     "XZYr", "YZYr", "ZXYr", "YXYr", "YXZr", "ZXZr", "XYZr", "ZYZr"};
const int kOrderCodes[24] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};

Quat AxisQuat(char axis, double angle)
{
    Quat q{0, 0, 0, std::cos(angle / 2)};
    const double s = std::sin(angle / 2);
    if (axis == 'X')
        q.x = s;
    else if (axis == 'Y')
        q.y = s;
    else
        q.z = s;
    return q;
}

Quat Mul(const Quat& a, const Quat& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The rotation that an order's three angles describe, built from single-axis rotations:
// static axes apply the first angle first (leftmost factor last); rotating axes the reverse.
Quat Compose(const std::string& name, double a, double b, double c)
{
    const bool rotating = name[3] == 'r';
    const Quat qa = AxisQuat(name[0], a), qb = AxisQuat(name[1], b), qc = AxisQuat(name[2], c);
    return rotating ? Mul(Mul(qa, qb), qc) : Mul(Mul(qc, qb), qa);
}

void ExpectSameRotation(const Quat& p, const Quat& q, const std::string& what)
{
    const double dot = p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w;
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << what;
}

void Convert(const Quat& q, int order, float out[3])
{
    const float in[4] = {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                         static_cast<float>(q.w)};
    TavlexHelper::QuatToEuler(in, static_cast<TavlexEulerOrder>(order), out[0], out[1], out[2]);
}

TEST(Euler, EveryOrderMatchesItsAxesAndRoundTrips)
{
    for (int order = 0; order < 24; ++order) {
        const std::string name = kOrderNames[order];
        const bool repeated = name[0] == name[2];
        // Angles inside the principal ranges so the conversion back is unique.
        const double a = 0.3, b = repeated ? 0.9 : 0.5, c = -0.7;
        const Quat q = Eul_ToQuat(Eul_(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c),
                                       kOrderCodes[order]));
        ExpectSameRotation(q, Compose(name, a, b, c), name);

        // Back to angles: the same rotation; for orders without a repeated axis, the same angles
        // (with a repeated axis, odd-parity orders report the middle angle negated).
        float angles[3];
        Convert(q, order, angles);
        ExpectSameRotation(Eul_ToQuat(Eul_(angles[0], angles[1], angles[2], kOrderCodes[order])), q, name);
        if (!repeated) {
            EXPECT_NEAR(angles[0], a, 1e-5) << name;
            EXPECT_NEAR(angles[1], b, 1e-5) << name;
            EXPECT_NEAR(angles[2], c, 1e-5) << name;
        }

        HMatrix m;
        Eul_ToHMatrix(Eul_(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c), kOrderCodes[order]),
                      m);
        const Quat back = Eul_FromHMatrix(m, kOrderCodes[order]);
        ExpectSameRotation(Eul_ToQuat(back), q, name + " through the matrix");
        EXPECT_EQ(back.w, kOrderCodes[order]);
        EXPECT_EQ(m[3][3], 1.0);
        EXPECT_EQ(m[0][3], 0.0);
    }
}

TEST(Euler, NinetyDegreesAboutX)
{
    const float h = std::sqrt(0.5f);
    const float q[4] = {h, 0, 0, h};
    struct Case {
        TavlexEulerOrder order;
        float first, second, third;
    };
    const Case cases[] = {
        {TavlexEulerOrder_XYZs, 1.5707964f, 0, 0},
        {TavlexEulerOrder_XYZr, 1.5707964f, 0, 0},
        {TavlexEulerOrder_ZYXs, 0, 0, 1.5707964f},
        {TavlexEulerOrder_ZYXr, 0, 0, 1.5707964f},
    };
    for (const Case& c : cases) {
        float a, b, d;
        TavlexHelper::QuatToEuler(q, c.order, a, b, d);
        EXPECT_NEAR(a, c.first, 1e-6) << c.order;
        EXPECT_NEAR(b, c.second, 1e-6) << c.order;
        EXPECT_NEAR(d, c.third, 1e-6) << c.order;
    }
}

TEST(Euler, IdentityZeroAndScaledQuaternions)
{
    const float identity[4] = {0, 0, 0, 1};
    const float zero[4] = {0, 0, 0, 0};
    const float unit[4] = {0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f};
    const float scaled[4] = {unit[0] * 3.5f, unit[1] * 3.5f, unit[2] * 3.5f, unit[3] * 3.5f};
    for (int order = 0; order < 24; ++order) {
        float a, b, c;
        for (const float* q : {identity, zero}) {
            TavlexHelper::QuatToEuler(q, static_cast<TavlexEulerOrder>(order), a, b, c);
            EXPECT_EQ(std::fabs(a) + std::fabs(b) + std::fabs(c), 0.0f) << kOrderNames[order];
        }
        float u[3], s[3];
        TavlexHelper::QuatToEuler(unit, static_cast<TavlexEulerOrder>(order), u[0], u[1], u[2]);
        TavlexHelper::QuatToEuler(scaled, static_cast<TavlexEulerOrder>(order), s[0], s[1], s[2]);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(u[i], s[i], 1e-5) << kOrderNames[order];
    }
}

TEST(Euler, SingularPosePutsTheWholeOuterRotationOnOneAngle)
{
    // Middle angle at 90 degrees: static orders carry it on the first angle (third is 0),
    // rotating orders on the third (first is 0).
    const Quat q = Mul(AxisQuat('Y', M_PI / 2), AxisQuat('X', 0.3));
    float angles[3];
    Convert(q, TavlexEulerOrder_XYZs, angles);
    EXPECT_NEAR(angles[0], 0.3f, 1e-5);
    EXPECT_NEAR(angles[1], 1.5707964f, 1e-5);
    EXPECT_EQ(angles[2], 0.0f);
    Convert(q, TavlexEulerOrder_ZYXr, angles);
    EXPECT_EQ(angles[0], 0.0f);
    EXPECT_NEAR(angles[1], 1.5707964f, 1e-5);
    EXPECT_NEAR(angles[2], 0.3f, 1e-5);

    // A repeated-axis order at its singular middle angle of 0: one outer angle takes it all.
    const Quat aboutX = AxisQuat('X', 0.4);
    Convert(aboutX, TavlexEulerOrder_XYXs, angles);
    EXPECT_NEAR(angles[0], 0.4f, 1e-5);
    EXPECT_NEAR(angles[1], 0.0f, 1e-5);
    EXPECT_EQ(angles[2], 0.0f);
    Convert(aboutX, TavlexEulerOrder_XYXr, angles);
    EXPECT_EQ(angles[0], 0.0f);
    EXPECT_NEAR(angles[2], 0.4f, 1e-5);
}

TEST(Euler, OrderOutsideTheTableLeavesTheOutputsUntouched)
{
    const float q[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    for (int order : {24, 31}) { // values the enumeration can hold beyond the 24 orders
        float a = 7, b = 8, c = 9;
        TavlexHelper::QuatToEuler(q, static_cast<TavlexEulerOrder>(order), a, b, c);
        EXPECT_EQ(a, 7);
        EXPECT_EQ(b, 8);
        EXPECT_EQ(c, 9);
    }
}

} // namespace
