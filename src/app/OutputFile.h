#pragma once

#include <string>

#include "common/AtomicFile.h"

namespace vela {

// Removes the temporary file of an output whose writing failed, so that no
// half-written file is mistaken for a good one (a file of an earlier run
// under the final name stays as it was), and reports the outcome under the
// output's final name: "Removed output file" (information) or "Cannot
// remove output file" (error). True when the temporary file is gone.
bool RemoveFailedOutput(AtomicFile& file);

// Gives a complete output its final name; on failure logs why (the caller
// then reports the output as failed and removes it).
bool CommitOutput(AtomicFile& file);

// For --skip-existing: whether a complete output named `fileName` is there.
// Outputs get their names only once whole, so any regular file under the
// name is one; a folder or a symbolic link there is not. Logs the info line
// for the kept output when it is.
bool KeepExistingOutput(const std::string& fileName);

} // namespace vela
