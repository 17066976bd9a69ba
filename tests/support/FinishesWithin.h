// FinishesWithin.h - runs a scenario that might deadlock in a child process with an alarm, so
// a hang fails the test after a bounded time instead of hanging the suite.
#ifndef TAVLEX_TEST_FINISHES_WITHIN_H
#define TAVLEX_TEST_FINISHES_WITHIN_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

// The scenario returns true when it saw what it expected. In the child a hang is ended by
// SIGALRM after `seconds`, a false result exits 1; either fails the expectation.
#define EXPECT_FINISHES_WITHIN(seconds, scenario)                                                                      \
    do {                                                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                                \
        EXPECT_EXIT(                                                                                                   \
            {                                                                                                          \
                alarm(seconds);                                                                                        \
                std::_Exit((scenario)() ? 0 : 1);                                                                      \
            },                                                                                                         \
            ::testing::ExitedWithCode(0), "");                                                                         \
    } while (0)

#endif // TAVLEX_TEST_FINISHES_WITHIN_H
