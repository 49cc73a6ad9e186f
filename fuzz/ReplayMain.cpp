// Stands in for libFuzzer's main in the ordinary build: runs every input
// named on the command line (files, or folders taken recursively in name
// order) through the target once, so that ctest replays the corpus and the
// regression inputs without clang. A crash fails the test as it would fail
// the fuzzer, and so does an input after which the process has needed more
// than 1 GB (the fuzzer's own limits are lower still): an input that once
// made the converter allocate gigabytes fails here too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

constexpr long kRssLimitMb = 1024;

long PeakRssMb()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024; // kilobytes on Linux
}

std::vector<fs::path> InputsUnder(const fs::path& path)
{
    std::vector<fs::path> inputs;
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::recursive_directory_iterator(path))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
    } else {
        inputs.push_back(path);
    }
    return inputs;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-", 0) == 0)
            continue; // libFuzzer's options, accepted so that both builds share one command line
        for (const fs::path& input : InputsUnder(arg)) {
            std::ifstream in(input, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", input.c_str());
                return 1;
            }
            // An exactly sized copy, as libFuzzer hands it over, so that a
            // sanitizer build sees a read past the input's end.
            std::vector<uint8_t> copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::printf("replaying %s (%zu bytes)\n", input.c_str(), copy.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
            ++replayed;
            if (const long peak = PeakRssMb(); peak > kRssLimitMb) {
                std::fprintf(stderr, "%s: peak memory %ld MB, above the limit of %ld MB\n", input.c_str(), peak,
                             kRssLimitMb);
                return 1;
            }
        }
    }
    std::printf("%zu input(s) replayed\n", replayed);
    // Nothing found means a wrong path, not a pass.
    return replayed == 0 ? 1 : 0;
}
