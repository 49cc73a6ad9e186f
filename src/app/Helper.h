#pragma once

#include "app/ExitCode.h"

#include <string>
#include <vector>

namespace vela {

// The converter's application object: main creates it from the command line,
// lets it parse its options and run, and logs its usage text at exit.
class Helper {
public:
    Helper(int argc, char** argv);
    ~Helper();

    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // True when the conversion may run.
    bool ParseOptions();
    // ExitCode::Success or ExitCode::ProcessingFailure.
    ExitCode Run();

    // The ".ksf" files of `folder`, as folder + "/" + name, in byte-wise name
    // order; directories and other suffixes are left out.
    static std::vector<std::string> ListInputFiles(const std::string& folder);

    const std::string& UsageText() const { return usageText; }

private:
    // Reads, assembles and decodes every stored frame of one file.
    bool CheckFile(const std::string& path);

    int argc;
    char** argv;
    bool helpRequested = false;
    std::string usageText;
    std::string folder = ".";
};

} // namespace vela
