/*
 * Process exit codes; the usage text prints each number with its meaning.
 */
#pragma once

#include <cstdint>

namespace vela {

enum class ExitCode : int32_t {
    Success = 0,
    TerminationHookError = 1,
    CliOptionsError = 2,
    ProcessingFailure = 3,
    MandatoryLibraryMissing = 4,
};

} // namespace vela
