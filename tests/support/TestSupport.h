#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vela::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::filesystem::path operator/(const std::string& name) const { return path / name; }

private:
    std::filesystem::path path;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int exitCode = -1; // 128 + signal number when killed by a signal
};

// Runs `argv` (argv[0] is the program path) in `workingDir` and captures its
// standard output and standard error separately.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& workingDir);

// The build's output folder (converter and libraries) and the folder of the
// library variants made for tests.
std::filesystem::path BinDir();
std::filesystem::path VariantsDir();

// The whole file as bytes.
std::string ReadFile(const std::filesystem::path& path);

} // namespace vela::test
