#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vela::test {

// One page of a TIFF file as libtiff reads it back: the tags the converter
// writes (absent ones empty) and the raw bytes of its single strip, or for a
// compressed page every strip decoded by libtiff.
struct TiffPage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 0;
    uint16_t sampleFormat = 0;
    uint16_t photometric = 0;
    uint16_t planarConfig = 0;
    uint16_t orientation = 0;
    uint16_t compression = 0;
    uint16_t predictor = 0;
    uint32_t rowsPerStrip = 0;
    std::optional<uint16_t> maxSampleValue;
    std::optional<uint32_t> subfileType;
    std::optional<std::pair<uint16_t, uint16_t>> pageNumber;
    std::optional<std::string> software;
    std::optional<std::string> description;
    uint32_t strips = 0;
    std::vector<uint8_t> pixels;

    // Sample `channel` of pixel (x, y), in machine byte order.
    uint32_t Sample(uint32_t x, uint32_t y, uint32_t channel = 0) const;
};

struct TiffFile {
    bool bigTiff = false;
    std::vector<TiffPage> pages;
};

// Reads every directory; fails the current test (and returns what it got)
// when libtiff cannot.
TiffFile ReadTiff(const std::filesystem::path& path);

// Where each page's first strip starts in a file libtiff wrote page after
// page: a page's bytes, its directory included, run up to the next page's
// start. Fails the current test when libtiff cannot read a page's strips.
std::vector<uint64_t> PageStarts(const std::filesystem::path& path);

} // namespace vela::test
