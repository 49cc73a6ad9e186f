#pragma once

// Tests that run the converter inside the test process (so that a test hook
// can reach into it) bind the camera driver once per suite, and leave no
// hook behind them.

#include "app/ExitCode.h"
#include "app/OutputFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vela::test {

class InProcessConversion : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BindDriver(); }
    static void TearDownTestSuite() { UnbindDriver(); }
    void TearDown() override { DamageVerifiedOutputsForTests(nullptr); }

    // The converter in-process over `dir`, as a user would call it.
    static ExitCode Run(const TempDir& dir, std::vector<std::string> options)
    {
        return static_cast<ExitCode>(ConvertInProcess(dir.Path(), std::move(options)));
    }
};

} // namespace vela::test
