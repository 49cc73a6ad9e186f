// What the colour helper refuses, and the texts it gives through
// oz_color_get_last_error_message.

#include "ColorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vela::test {
namespace {

::testing::AssertionResult Contains(const std::string& text, const char* part)
{
    // A part is enough, since the full texts may also carry an entry name or further numbers.
    if (text.find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

// Each case spoils one argument and keeps the others usable, so the code and text can be traced to
// that argument. The expected texts also fix which check answers.
TEST(ColorErrors, ImageEntriesRefuseWhatTheyCannotProcess)
{
    ColorContext context;
    ASSERT_EQ(context.Set(2, 12, OZ_COLOR_FORMAT_16, 16, 8), 0) << LastColorError();
    // Created, but Set is never called on it, so no apply has succeeded for this context.
    ColorContext unapplied;
    // The destination starts as zeros, three samples per pixel, which lets the last check notice
    // any write by a refused call.
    std::vector<uint16_t> source(16 * 8, 100), rgb(16 * 8 * 3);
    const OxRegion fits = Roi(0, 0, 16, 8);
    const OxRegion tooWide = Roi(0, 0, 17, 8);
    // Covers x 4..7 and y 0..8, so the message must name 4x9.
    const OxRegion tooHigh = Roi(4, 0, 4, 9);
    // The fields run first x, last x, x binning, then the same for y, with both ends included.
    // Here x goes from 10 to 3.
    const OxRegion reversed{10, 3, 1, 0, 7, 1};
    const OxRegion noBinning{0, 15, 0, 0, 7, 1};
    // Well formed, but too small: columns 0..2 are 3 pixels, and 3 / 4 gives 0 binned columns. The
    // 8 rows stay 8, hence 0x8 in the message.
    const OxRegion belowOneBinnedPixel{0, 2, 4, 0, 7, 1};

    struct Case {
        const char* name;
        // The call is stored and made later in the loop, so that each error text is read before
        // the next case can replace it.
        std::function<int32_t()> call;
        int32_t code;
        const char* text;
    };
    const auto& lib = Color();
    const Case cases[] = {
        {"null context", [&] { return lib.debayerAndWhiteBalance(nullptr, source.data(), &fits, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "oz_color_debayer_and_white_balance: colour context is null"},
        {"context never applied", [&] { return lib.debayer(unapplied.Get(), source.data(), &fits, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_CONTEXT, "oz_color_context_apply_changes has not succeeded"},
        {"null source", [&] { return lib.debayerAndWhiteBalance(context.Get(), nullptr, &fits, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "source pointer is null"},
        {"null ROI", [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), nullptr, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "ROI pointer is null"},
        {"null destination", [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), &fits, nullptr); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "destination pointer is null"},
        {"null RGB to balance", [&] { return lib.whiteBalance(context.Get(), nullptr, &fits); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "oz_color_white_balance: RGB pointer is null"},
        {"ROI wider than the context",
         [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), &tooWide, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT,
         "ROI of 17x8 binned pixels does not match the colour context's image of 16x8 pixels"},
        {"ROI higher than the context",
         [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), &tooHigh, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "ROI of 4x9 binned pixels does not match"},
        {"ROI ends before it starts",
         [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), &reversed, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "ROI x 10..3, y 0..7 with binning 1x1 is malformed"},
        {"binning 0", [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), &noBinning, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "with binning 0x1 is malformed"},
        {"ROI below one binned pixel",
         [&] { return lib.debayerAndWhiteBalance(context.Get(), source.data(), &belowOneBinnedPixel, rgb.data()); },
         OZ_COLOR_ERROR_INVALID_ARGUMENT, "ROI of 0x8 binned pixels does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This must come before the text check, because LastColorError tells of a failure that has
        // already happened.
        EXPECT_EQ(c.call(), c.code);
        EXPECT_TRUE(Contains(LastColorError(), c.text));
    }
    // Nothing of the refused calls reached the destination.
    EXPECT_EQ(rgb, std::vector<uint16_t>(rgb.size(), 0));
}

TEST(ColorErrors, ApplyChangesRefusesSettingsItCannotUse)
{
    // NaN needs a case of its own: every ordered comparison with it is false, so a plain test for
    // scale < 0 would let it pass.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int32_t mask;
        uint16_t bitDepth;
        int32_t format;
        Gains gains;
        const char* text;
    };
    // The depth cases cover two separate limits: 17 exceeds the general range, while 12 is within
    // it but too large for 8-bit samples. The last case also fixes the order in which the gains
    // are printed, red, green, blue.
    const Case cases[] = {
        {"format code 1", 2, 12, 1, {}, "format code 1 is not supported (0 or 2)"},
        {"format code 7", 2, 12, 7, {}, "format code 7 is not supported"},
        {"colour mask 6", 6, 12, OZ_COLOR_FORMAT_16, {}, "colour mask 6 is not a Bayer pattern"},
        {"colour mask 0 (mono)", 0, 12, OZ_COLOR_FORMAT_16, {}, "colour mask 0 is not a Bayer pattern"},
        {"bit depth 17", 2, 17, OZ_COLOR_FORMAT_16, {}, "bit depth 17 is outside 1 to 16"},
        {"12 bits in 8-bit samples", 2, 12, OZ_COLOR_FORMAT_8, {}, "bit depth 12 does not fit 8-bit samples"},
        {"NaN scale", 2, 12, OZ_COLOR_FORMAT_16, {1.0f, nan, 1.0f}, "are not all finite and >= 0"},
        {"infinite scale", 2, 12, OZ_COLOR_FORMAT_16, {infinity, 1.0f, 1.0f}, "are not all finite and >= 0"},
        {"negative scale", 2, 12, OZ_COLOR_FORMAT_16, {1.0f, 1.0f, -0.5f}, "1, 1, -0.5 are not all finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case means that no accepted settings from an earlier case can
        // influence the answer.
        ColorContext context;
        EXPECT_EQ(context.Set(c.mask, c.bitDepth, c.format, 8, 8, c.gains), OZ_COLOR_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(Contains(LastColorError(), c.text));
    }
}

// A refused change leaves the settings that were accepted last in force.
TEST(ColorErrors, RefusedChangeKeepsTheAcceptedSettings)
{
    ColorContext context;
    ASSERT_EQ(context.Set(2, 12, OZ_COLOR_FORMAT_16, 4, 4, {2.0f, 1.0f, 1.0f}), 0) << LastColorError();
    // Set has already written the red gain of -1 into the context's fields when apply refuses it.
    // The debayering below must therefore work from what the first apply accepted, not from the
    // fields.
    ASSERT_NE(context.Set(2, 12, OZ_COLOR_FORMAT_16, 4, 4, {-1.0f, 1.0f, 1.0f}), 0);
    const std::vector<uint32_t> field(16, 100);
    const auto rgb = RunDebayer(context, OZ_COLOR_FORMAT_16, field, Roi(0, 0, 4, 4));
    // 4 x 4 pixels with 3 samples each make 48. RunDebayer returns an empty vector on failure, so
    // this has to stop the test before rgb[0] is read.
    ASSERT_EQ(rgb.size(), 48u);
    // With mask 2 the pixel at (0, 0) is a red site, so its red sample is 100 * 2 = 200. A gain of
    // -1 would have been clipped to 0.
    EXPECT_EQ(rgb[0], 200u);
}

TEST(ColorErrors, EntriesTheConverterNeverCallsAnswerNotSupported)
{
    ColorContext context;
    // The context is applied and the pointers below are valid, so a refusal cannot be blamed on a
    // bad argument.
    ASSERT_EQ(context.Set(2, 12, OZ_COLOR_FORMAT_16, 8, 8), 0) << LastColorError();
    std::vector<uint16_t> pixels(8 * 8 * 3);
    const OxRegion roi = Roi(0, 0, 8, 8);
    float exposure = 0.0f;
    const auto& lib = Color();
    // Each name serves both as the trace and as the start of the expected message, so it must
    // match the exported entry exactly.
    const std::pair<const char*, std::function<int32_t()>> entries[] = {
        {"oz_color_auto_exposure", [&] { return lib.autoExposure(context.Get(), pixels.data(), &roi, &exposure); }},
        {"oz_color_auto_exposure_abort", [&] { return lib.autoExposureAbort(context.Get()); }},
        {"oz_color_auto_white_balance", [&] { return lib.autoWhiteBalance(context.Get(), pixels.data(), &roi); }},
        {"oz_color_auto_exposure_and_white_balance",
         [&] { return lib.autoExposureAndWhiteBalance(context.Get(), pixels.data(), &roi, &exposure); }},
        {"oz_color_convert_format",
         [&] { return lib.convertFormat(context.Get(), pixels.data(), &roi, pixels.data(), OZ_COLOR_FORMAT_8); }},
    };
    for (const auto& [name, call] : entries) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), OZ_COLOR_ERROR_NOT_SUPPORTED);
        // Compared as a whole, not by part, because nothing but the entry name varies in this
        // text.
        EXPECT_EQ(LastColorError(), std::string(name) + " is not supported by this colour helper");
    }
}

TEST(ColorErrors, KernelSelectionRefusesUnknownForms)
{
    // A null second argument is passed on purpose: the caller need not ask which kernel was
    // selected.
    EXPECT_EQ(Color().selectKernel(4, nullptr), OZ_COLOR_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(Contains(LastColorError(), "no kernel 4"));
    EXPECT_EQ(Color().selectKernel(-1, nullptr), OZ_COLOR_ERROR_INVALID_ARGUMENT);
    // The calls above show that -1 is not a valid kernel, so an output the helper left unwritten
    // would fail the comparison.
    int32_t selected = -1;
    ASSERT_EQ(Color().selectKernel(OZ_COLOR_KERNEL_AUTOMATIC, &selected), 0);
    // SupportedKernels lists the forms from baseline to AVX-512, so its last entry is the widest
    // this machine accepts, and the automatic choice must agree with it.
    EXPECT_EQ(selected, SupportedKernels().back());
}

} // namespace
} // namespace vela::test
