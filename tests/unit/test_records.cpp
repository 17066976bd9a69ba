/*
 * Pins the defaults that a newly constructed record starts with, and the enum values and array
 * capacities of the shared types, so that a change to one of them fails here.
 */
#include <gtest/gtest.h>

#include "TavlexTypes.h"

namespace {

TEST(Records, DefaultConstructionSetsOnlyWhatItPromises)
{
    // Only id and flags are checked; nothing is claimed about the other fields.
    sRigidBodyData body;
    EXPECT_EQ(body.id, 0);
    EXPECT_EQ(body.flags, 0);

    static sFrameOfMocapData frame; // its rigid bodies are default-constructed
    EXPECT_EQ(frame.rigidBodies[999].id, 0);
    EXPECT_EQ(frame.rigidBodies[999].flags, 0);

    const sTavlexClientConnectParams params;
    EXPECT_EQ(params.connectionType, ConnectionType_Multicast);
    EXPECT_EQ(params.commandPort, 0);
    EXPECT_EQ(params.dataPort, 0);
    EXPECT_EQ(params.hostAddress, nullptr);
    EXPECT_EQ(params.interfaceAddress, nullptr);
    EXPECT_EQ(params.multicastGroupAddress, nullptr);
}

TEST(Records, CodesAndCapacities)
{
    EXPECT_EQ(ResultCode_Network, 3);
    EXPECT_EQ(ResultCode_InvalidOperation, 6);
    EXPECT_EQ(Verbosity_Error, 4);
    EXPECT_EQ(DescriptionType_Device, 4);
    // sizeof on a member needs no object: total bytes over element bytes gives the capacity.
    EXPECT_EQ(sizeof(sFrameOfMocapData::devices) / sizeof(sDeviceData), 32u);
    EXPECT_EQ(sizeof(sChannelData::values) / sizeof(float), 30u);
    EXPECT_EQ(sizeof(sForcePlateDescription::channelNames), 32u * 256u);
    EXPECT_EQ(TAVLEX_INVALID_SOCKET, -1);
}

} // namespace
