#include "app/ConsoleControl.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // As in the converter: before any thread exists, so that only the
    // receiving thread ever takes the signals.
    vela::ConsoleControl::Block();
    // Death tests re-run this program instead of forking a threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
