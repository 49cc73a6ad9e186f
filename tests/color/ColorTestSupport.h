#pragma once

#include "orvix_color.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vela::test {

// The colour helper library of this build, bound once for the test program
// through dlopen, entry by entry as its header declares them.
struct ColorLibrary {
    oz_color_get_last_error_message_fn lastError;
    oz_color_context_create_fn create;
    oz_color_context_release_fn release;
    oz_color_context_apply_changes_fn apply;
    oz_color_debayer_fn debayer;
    oz_color_white_balance_fn whiteBalance;
    oz_color_debayer_and_white_balance_fn debayerAndWhiteBalance;
    oz_color_auto_exposure_fn autoExposure;
    oz_color_auto_exposure_abort_fn autoExposureAbort;
    oz_color_auto_white_balance_fn autoWhiteBalance;
    oz_color_auto_exposure_and_white_balance_fn autoExposureAndWhiteBalance;
    oz_color_convert_format_fn convertFormat;
    oz_color_select_kernel_fn selectKernel;
};
const ColorLibrary& Color();
std::string LastColorError();

// The kernels this processor runs (baseline first); each test that checks
// pixels runs once per kernel. SelectKernel fails the test when the library
// refuses one it listed.
std::vector<int32_t> SupportedKernels();
void SelectKernel(int32_t kernel);

struct Gains {
    float red = 1.0f, green = 1.0f, blue = 1.0f;
};

// A colour context, released with the object. Set writes the fields the
// converter writes and applies them; it returns the library's result.
class ColorContext {
public:
    ColorContext();
    ~ColorContext();
    ColorContext(const ColorContext&) = delete;
    ColorContext& operator=(const ColorContext&) = delete;

    int32_t Set(int32_t colorMask, uint16_t bitDepth, int32_t formatCode, uint16_t width, uint16_t height,
                Gains gains = {});
    OzColorContextFields& Fields() { return *reinterpret_cast<OzColorContextFields*>(context); }
    OzColorContext* Get() const { return context; }

private:
    OzColorContext* context = nullptr;
};

enum Channel { kRed = 0, kGreen = 1, kBlue = 2 };

// The colour of sensor pixel (x, y) under a colour mask (2 Rggb, 3 Grbg,
// 4 Gbrg, 5 Bggr: the pattern at sensor pixel (0, 0)).
Channel SiteColour(int32_t colorMask, int64_t x, int64_t y);

// A ROI of width x height binned pixels whose first pixel is sensor pixel
// (x1, y1), without binning.
OxRegion Roi(uint16_t x1, uint16_t y1, uint32_t width, uint32_t height);

// A sample times its gain in single precision, clipped to 0 ... maxValue
// and rounded to nearest (halves to even): the balance the library applies
// to every sample before and without interpolation.
uint32_t BalancedSample(uint32_t sample, float gain, uint32_t maxValue);

// What the library must produce, computed here from the published filters of
// gradient-corrected linear interpolation (Malvar, He and Cutler, 2004) as
// 5 x 5 tables, with borders mirrored (index -k reads k): the mosaic's
// samples times their gain in single precision, clipped to 0 ... maxValue and
// rounded to nearest (halves to even), then filtered, rounded and clipped the
// same way. `unclipped`, when given, receives the filtered values before the
// clipping, in 16ths. Width and height at least 2.
std::vector<uint32_t> ReferenceDebayer(const std::vector<uint32_t>& mosaic, uint32_t width, uint32_t height,
                                       int32_t colorMask, uint16_t x1, uint16_t y1, Gains gains, uint32_t maxValue,
                                       std::vector<int64_t>* unclipped = nullptr);

// Runs oz_color_debayer_and_white_balance on a copy of `mosaic` in a heap
// buffer of exactly width * height samples of the format's size, into one of
// exactly width * height * 3, and returns the result widened (empty, with the
// failure recorded, when the library fails).
std::vector<uint32_t> RunDebayer(const ColorContext& context, int32_t formatCode, const std::vector<uint32_t>& mosaic,
                                 const OxRegion& roi);

// Runs oz_color_white_balance in place on a copy of the interleaved `rgb` in
// a heap buffer of exactly its size, and returns the result widened (empty,
// with the failure recorded, when the library fails).
std::vector<uint32_t> RunWhiteBalance(const ColorContext& context, int32_t formatCode, const std::vector<uint32_t>& rgb,
                                      const OxRegion& roi);

} // namespace vela::test
