#pragma once

namespace vela {

// Hands libtiff's warnings and errors to the log instead of letting libtiff
// print them itself. Their words stay those libtiff's own handlers print,
// "module: message." and "module: Warning, message.", but the lines now come
// out whole and in order with the converter's own lines, whichever thread
// libtiff runs on: an error at Error level, a warning at Warning level, both
// as verbatim entries (no level letter, on standard error). Installed once at
// start-up, before any thread uses libtiff.
void InstallTiffDiagnostics();

} // namespace vela
