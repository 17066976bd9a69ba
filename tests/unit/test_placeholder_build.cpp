/*
 * Fails when the packet struct's size in memory changes.
 */
#include <gtest/gtest.h>

#include "TavlexPacket.h"

TEST(Build, PacketBufferSize) { EXPECT_EQ(sizeof(tavlex::sPacket), 100004u); }
