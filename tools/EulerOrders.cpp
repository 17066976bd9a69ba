// EulerOrders.cpp - the Euler order names and the conversion to degrees.
#include "EulerOrders.h"

#include <cmath>

namespace tavlextool {

namespace {

// Translates between the textual and enum forms of an Euler order and turns a rigid body's
// quaternion into three angles. One constant table serves both directions: ParseEulerOrder
// searches it by name and EulerOrderName by value, so a new order needs just one row. EulerDegrees
// doesn't consult the table; it hands the order straight to TavlexHelper.
struct EulerName {
    const char* name;
    TavlexEulerOrder order;
};
constexpr EulerName kEulerNames[] = {
    {"XYZs", TavlexEulerOrder_XYZs}, {"XYXs", TavlexEulerOrder_XYXs}, {"XZYs", TavlexEulerOrder_XZYs},
    {"XZXs", TavlexEulerOrder_XZXs}, {"YZXs", TavlexEulerOrder_YZXs}, {"YZYs", TavlexEulerOrder_YZYs},
    {"YXZs", TavlexEulerOrder_YXZs}, {"YXYs", TavlexEulerOrder_YXYs}, {"ZXYs", TavlexEulerOrder_ZXYs},
    {"ZXZs", TavlexEulerOrder_ZXZs}, {"ZYXs", TavlexEulerOrder_ZYXs}, {"ZYZs", TavlexEulerOrder_ZYZs},
    {"ZYXr", TavlexEulerOrder_ZYXr}, {"XYXr", TavlexEulerOrder_XYXr}, {"YZXr", TavlexEulerOrder_YZXr},
    {"XZXr", TavlexEulerOrder_XZXr}, {"XZYr", TavlexEulerOrder_XZYr}, {"YZYr", TavlexEulerOrder_YZYr},
    {"ZXYr", TavlexEulerOrder_ZXYr}, {"YXYr", TavlexEulerOrder_YXYr}, {"YXZr", TavlexEulerOrder_YXZr},
    {"ZXZr", TavlexEulerOrder_ZXZr}, {"XYZr", TavlexEulerOrder_XYZr}, {"ZYZr", TavlexEulerOrder_ZYZr},
};

} // namespace

bool ParseEulerOrder(const std::string& name, TavlexEulerOrder& order)
{
    // The match is exact and case-sensitive: "XYZs" is found, "xyzs" is not. On a miss, order
    // keeps the value the caller gave it.
    for (const EulerName& entry : kEulerNames) {
        if (name == entry.name) {
            order = entry.order;
            return true;
        }
    }
    return false;
}

const char* EulerOrderName(TavlexEulerOrder order)
{
    for (const EulerName& entry : kEulerNames) {
        if (entry.order == order) {
            return entry.name;
        }
    }
    // Reached for a value without a row; callers get printable text, never null.
    return "?";
}

void EulerDegrees(const sRigidBodyData& body, TavlexEulerOrder order, double angles[3])
{
    const float quaternion[4] = {body.qx, body.qy, body.qz, body.qw};
    float first = 0.0f, second = 0.0f, third = 0.0f;
    TavlexHelper::QuatToEuler(quaternion, order, first, second, third);
    // The helper's angles are in radians, so pi/2 becomes 90.
    const double toDegrees = 180.0 / M_PI;
    angles[0] = first * toDegrees;
    angles[1] = second * toDegrees;
    angles[2] = third * toDegrees;
}

} // namespace tavlextool
