#pragma once

#include <string>

namespace vela {

// Removes an output file whose writing failed, so that no half-written file
// is mistaken for a good one, and reports the outcome: "Removed output file"
// (information) or "Cannot remove output file" (error). True when the file
// is gone.
bool RemoveFailedOutput(const std::string& fileName);

} // namespace vela
