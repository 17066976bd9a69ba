// EulerOrders.h - Euler orders by name and rigid body rotations as angles in degrees.
#ifndef TAVLEX_TOOL_EULER_ORDERS_H
#define TAVLEX_TOOL_EULER_ORDERS_H

#include <string>

#include "TavlexHelper.h"

namespace tavlextool {

// Names such as "XYZs" or "ZYXr"; false for an unknown name.
bool ParseEulerOrder(const std::string& name, TavlexEulerOrder& order);
const char* EulerOrderName(TavlexEulerOrder order);
// Three angles in degrees about the axes in the order the name lists them.
void EulerDegrees(const sRigidBodyData& body, TavlexEulerOrder order, double angles[3]);

} // namespace tavlextool

#endif // TAVLEX_TOOL_EULER_ORDERS_H
