// What SO_RCVBUF reads back on Linux is twice the grant: the verdict on it, from fixed values.
#include <gtest/gtest.h>

#include "support/ReceiveBufferSize.h"

TEST(ReceiveBufferSize, ShortOnlyWhenLessWasGranted)
{
    struct Case {
        int requested, reported;
        bool isShort;
    };
    const Case cases[] = {
        {1048576, 2097152, false}, // granted in full, reported doubled
        {1048576, 8388608, false}, // more than asked
        {1048576, 2097150, true},  // two bytes short of the grant
        {1048576, 1048576, true},  // half of what was asked (the read-back equal to the request)
        {1048576, 425984, true},   // the default net.core.rmem_max cap
        {1048576, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavlex::ReceiveBufferShort(c.requested, c.reported), c.isShort) << c.reported;
        EXPECT_EQ(tavlex::GrantedReceiveBuffer(c.reported), c.reported / 2);
    }
}
