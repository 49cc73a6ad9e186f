#pragma once

// Permission checks seen from a user without privileges. Root may write a
// write-protected file and list a folder it may not read, so a test of such
// a refusal proves nothing when it runs as root, as CI does. These helpers
// run the program under test as the user "nobody" when this process is
// root, and as this process's own user otherwise.

#ifndef _WIN32

#include <filesystem>
#include <string>
#include <vector>

namespace vela::test {

// Whether this process is root, so that the helpers change the user.
bool RunsAsRoot();

// `argv` to run as a user without privileges: as root, through setpriv as
// nobody with its group and no supplementary groups; otherwise unchanged.
// Throws std::runtime_error when root finds no setpriv.
std::vector<std::string> AsUnprivilegedUser(std::vector<std::string> argv);

// The converter at a path that user can run: this build's, or, when one of
// the folders on its way is closed to others, a copy with its libraries in
// a folder of its own.
std::filesystem::path UnprivilegedConverterPath();

// Gives `folder` (not what it holds) to that user, so that it may create
// and remove entries there; nothing when this process is not root.
void GiveToUnprivilegedUser(const std::filesystem::path& folder);

// The user and group ids that user has: nobody's as root, else this
// process's own.
unsigned UnprivilegedUid();
unsigned UnprivilegedGid();

} // namespace vela::test

#endif
