/*
 * Gives the colour tests access to the helper library and an independent calculation to hold its
 * results against. Color() opens the library on first use and fills a table of entry points,
 * through which all other calls go. ColorContext owns one helper context and passes settings on by
 * writing fields and then applying them. RunDebayer and RunWhiteBalance narrow 32-bit samples to
 * the helper's width, make one call and widen the result again, so that it compares directly with
 * ReferenceDebayer, which works pixel by pixel. Kernel selection takes no context and stays in
 * force after the call that made it.
 */
#include "ColorTestSupport.h"

#include "runtime/ColorRuntimeLoader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vela::test {

namespace {

// The library is opened directly, not through the converter's loader, so
// that these tests hold even when the loader is what is broken.
#ifdef _WIN32
void* OpenLibrary(const std::string& path, std::string& error)
{
    HMODULE handle = LoadLibraryA(path.c_str());
    // GetLastError is read at once, before another system call can overwrite it.
    if (!handle)
        error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
}
void* Symbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
#else
void* OpenLibrary(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // with a message and not a later call. RTLD_LOCAL keeps its names from serving libraries
    // loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        error = dlerror();
    return handle;
}
void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
#endif

// F is deduced from the table field, so the field's declared type alone decides the signature
// used. A missing entry throws, which keeps a partly filled table from being returned.
template <typename F> void Bind(void* handle, F& entry, const char* name)
{
    entry = reinterpret_cast<F>(Symbol(handle, name));
    if (!entry)
        throw std::runtime_error(std::string("colour helper lacks ") + name);
}

// Mirrors an index at the edge pixel without repeating that pixel: for n = 4 the period is 6, -1
// becomes 1 and 4 becomes 2. The period is even, so odd stays odd and even stays even, and a
// mirrored neighbour has the same Bayer colour. n must be at least 2, since 1 would make the
// period 0.
int64_t Reflect(int64_t i, int64_t n)
{
    const int64_t period = 2 * (n - 1);
    i %= period;
    // The remainder of a negative number is negative or zero in C++, so it is moved up into
    // 0..period-1.
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

// The paper's filters, weights times 16 (so that all are whole numbers).
using Filter = int[5][5];
// The weights of each filter add up to 16, so a flat area of 100 gives 1600 sixteenths, which is
// 100 again.
constexpr Filter kGreenAtRedOrBlue = {
    {0, 0, -2, 0, 0}, {0, 0, 4, 0, 0}, {-2, 4, 8, 4, -2}, {0, 0, 4, 0, 0}, {0, 0, -2, 0, 0}};
// Red at a green site whose row holds red sites (and blue alike).
constexpr Filter kAtGreenFromRow = {
    {0, 0, 1, 0, 0}, {0, -2, 0, -2, 0}, {-2, 8, 10, 8, -2}, {0, -2, 0, -2, 0}, {0, 0, 1, 0, 0}};
// Red at a green site whose column holds red sites (and blue alike).
constexpr Filter kAtGreenFromColumn = {
    {0, 0, -2, 0, 0}, {0, -2, 8, -2, 0}, {1, 0, 10, 0, 1}, {0, -2, 8, -2, 0}, {0, 0, -2, 0, 0}};
// Red at a blue site, and blue at a red one.
constexpr Filter kOppositeChroma = {
    {0, 0, -3, 0, 0}, {0, 4, 0, 4, 0}, {-3, 0, 12, 0, -3}, {0, 4, 0, 4, 0}, {0, 0, -3, 0, 0}};

} // namespace

const ColorLibrary& Color()
{
    // Initialised once, even if several threads arrive together; if loading throws, the next call
    // tries again. The library is not closed, so the pointers stay valid for the rest of the run.
    static const ColorLibrary library = [] {
        const std::string path = (BinDir() / ColorRuntimeLoader::LibraryFileName()).string();
        std::string error;
        void* handle = OpenLibrary(path, error);
        if (!handle)
            throw std::runtime_error("cannot load " + path + ": " + error);
        ColorLibrary l{};
        Bind(handle, l.lastError, "oz_color_get_last_error_message");
        Bind(handle, l.create, "oz_color_context_create");
        Bind(handle, l.release, "oz_color_context_release");
        Bind(handle, l.apply, "oz_color_context_apply_changes");
        Bind(handle, l.debayer, "oz_color_debayer");
        Bind(handle, l.whiteBalance, "oz_color_white_balance");
        Bind(handle, l.debayerAndWhiteBalance, "oz_color_debayer_and_white_balance");
        Bind(handle, l.autoExposure, "oz_color_auto_exposure");
        Bind(handle, l.autoExposureAbort, "oz_color_auto_exposure_abort");
        Bind(handle, l.autoWhiteBalance, "oz_color_auto_white_balance");
        Bind(handle, l.autoExposureAndWhiteBalance, "oz_color_auto_exposure_and_white_balance");
        Bind(handle, l.convertFormat, "oz_color_convert_format");
        Bind(handle, l.selectKernel, "oz_color_select_kernel");
        return l;
    }();
    return library;
}

std::string LastColorError()
{
    char text[OZ_COLOR_ERROR_TEXT_SIZE] = {};
    // Tells the helper how much room the buffer has.
    uint32_t size = sizeof text;
    if (Color().lastError(text, &size) != 0)
        return "<no error text>";
    // strnlen bounds the read even if the text fills the buffer without a terminating zero.
    return std::string(text, strnlen(text, sizeof text));
}

// Finds out by selecting each form in turn, listed from baseline to widest.
std::vector<int32_t> SupportedKernels()
{
    std::vector<int32_t> kernels;
    for (int32_t k : {OZ_COLOR_KERNEL_BASELINE, OZ_COLOR_KERNEL_AVX2, OZ_COLOR_KERNEL_AVX512}) {
        int32_t selected = -1;
        if (Color().selectKernel(k, &selected) == 0 && selected == k)
            kernels.push_back(k);
    }
    // Probing leaves the last accepted form selected, so the choice goes back to automatic. A
    // kernel chosen earlier with SelectKernel is lost and must be selected again.
    Color().selectKernel(OZ_COLOR_KERNEL_AUTOMATIC, nullptr);
    return kernels;
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for
// fatal failures.
void SelectKernel(int32_t kernel)
{
    int32_t selected = -1;
    ASSERT_EQ(Color().selectKernel(kernel, &selected), 0) << LastColorError();
    ASSERT_EQ(selected, kernel);
}

ColorContext::ColorContext()
{
    if (Color().create(&context) != 0 || !context)
        throw std::runtime_error("cannot create a colour context: " + LastColorError());
}

ColorContext::~ColorContext() { Color().release(&context); }

int32_t ColorContext::Set(int32_t colorMask, uint16_t bitDepth, int32_t formatCode, uint16_t width, uint16_t height,
                          Gains gains)
{
    // Writing the fields is not enough, since apply decides whether they are accepted. After a
    // refusal they still hold the refused values.
    OzColorContextFields& f = Fields();
    f.colorMask = colorMask;
    f.bitDepth = bitDepth;
    f.formatCode = formatCode;
    f.wbScaleRed = gains.red;
    f.wbScaleGreen = gains.green;
    f.wbScaleBlue = gains.blue;
    f.width = width;
    f.height = height;
    return Color().apply(context);
}

// Coordinates count from the sensor origin, not from the ROI. Mask 5 puts red at odd x and odd y,
// so (1, 1) is red, (0, 0) blue and (1, 0) green. A mask other than 3, 4 or 5 is treated like 2,
// with red at (0, 0).
Channel SiteColour(int32_t colorMask, int64_t x, int64_t y)
{
    const int64_t redX = colorMask == 3 || colorMask == 5 ? 1 : 0;
    const int64_t redY = colorMask == 4 || colorMask == 5 ? 1 : 0;
    const bool xRed = (x & 1) == redX;
    const bool yRed = (y & 1) == redY;
    if (xRed && yRed)
        return kRed;
    if (!xRed && !yRed)
        return kBlue;
    return kGreen;
}

OxRegion Roi(uint16_t x1, uint16_t y1, uint32_t width, uint32_t height)
{
    // The ends are inclusive: 16 columns from 0 end at 15. A width or height of 0 would put the
    // end before the start.
    return OxRegion{x1, uint16_t(x1 + width - 1), 1, y1, uint16_t(y1 + height - 1), 1};
}

uint32_t BalancedSample(uint32_t sample, float gain, uint32_t maxValue)
{
    const float v = float(sample) * gain;
    // The value is clamped before conversion, because turning a negative float into an unsigned
    // integer is undefined. In the default rounding mode halves go to the even number, so 2.5
    // becomes 2 and 3.5 becomes 4.
    return uint32_t(std::nearbyint(std::fmin(std::fmax(v, 0.0f), float(maxValue))));
}

// Balances the whole mosaic first and interpolates afterwards, so the filters see samples already
// clipped to maxValue. The mosaic must hold width * height samples, with both sizes at least 2
// because of Reflect.
std::vector<uint32_t> ReferenceDebayer(const std::vector<uint32_t>& mosaic, uint32_t width, uint32_t height,
                                       int32_t colorMask, uint16_t x1, uint16_t y1, Gains gains, uint32_t maxValue,
                                       std::vector<int64_t>* unclipped)
{
    // Indexed by Channel, so the order here must follow its values.
    const float gain[3] = {gains.red, gains.green, gains.blue};
    // The ROI origin shifts the pattern: with mask 2 and x1 = 1, the first pixel of an even row is
    // green, not red.
    auto colour = [&](int64_t x, int64_t y) { return SiteColour(colorMask, x1 + x, y1 + y); };
    std::vector<int64_t> balanced(mosaic.size());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = size_t(y) * width + x;
            balanced[at] = BalancedSample(mosaic[at], gain[colour(x, y)], maxValue);
        }
    }
    auto filter = [&](const Filter& f, int64_t x, int64_t y) {
        int64_t sum = 0;
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                if (f[dy + 2][dx + 2])
                    sum += f[dy + 2][dx + 2] * balanced[Reflect(y + dy, height) * width + Reflect(x + dx, width)];
            }
        }
        return sum;
    };

    std::vector<uint32_t> rgb(size_t(width) * height * 3);
    if (unclipped)
        unclipped->assign(rgb.size(), 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Channel own = colour(x, y);
            for (int c = 0; c < 3; ++c) {
                // Values stay whole by being kept times 16. At a green site the right-hand
                // neighbour decides the filter: if it has colour c, the row holds c, otherwise the
                // column does. That lookup uses coordinates only, so x + 1 may lie beyond the last
                // column.
                int64_t sixteenths;
                if (c == own)
                    sixteenths = 16 * balanced[size_t(y) * width + x];
                else if (own != kGreen)
                    sixteenths = filter(c == kGreen ? kGreenAtRedOrBlue : kOppositeChroma, x, y);
                else
                    sixteenths = filter(colour(x + 1, y) == c ? kAtGreenFromRow : kAtGreenFromColumn, x, y);
                const size_t at = (size_t(y) * width + x) * 3 + c;
                // Stored before rounding and clipping, so a caller can see overshoot: -32 here
                // means -2, which ends up as 0 in rgb.
                if (unclipped)
                    (*unclipped)[at] = sixteenths;
                const double value = std::nearbyint(double(sixteenths) / 16.0);
                rgb[at] = uint32_t(std::fmin(std::fmax(value, 0.0), double(maxValue)));
            }
        }
    }
    return rgb;
}

namespace {

// `samples` narrowed into a heap block of exactly their count.
template <typename S> std::unique_ptr<S[]> Narrowed(const std::vector<uint32_t>& samples)
{
    // Having no spare room behind the last sample lets a memory checker notice an access beyond
    // it.
    std::unique_ptr<S[]> block(new S[samples.size()]);
    // The cast drops high bits, so 300 would become 44 in 8-bit samples; callers must pass values
    // that fit.
    for (size_t i = 0; i < samples.size(); ++i)
        block[i] = S(samples[i]);
    return block;
}

// The helper is given no buffer sizes, so roi must describe exactly as many pixels as mosaic
// holds.
template <typename S>
std::vector<uint32_t> RunDebayerWith(const ColorContext& context, const std::vector<uint32_t>& mosaic,
                                     const OxRegion& roi)
{
    const size_t samples = mosaic.size() * 3;
    const std::unique_ptr<S[]> source = Narrowed<S>(mosaic);
    const std::unique_ptr<S[]> rgb(new S[samples]);
    if (Color().debayerAndWhiteBalance(context.Get(), source.get(), &roi, rgb.get()) != 0) {
        // Records the failure without ending the test. Callers recognise the empty result by its
        // size and should check that before indexing.
        ADD_FAILURE() << "debayering failed: " << LastColorError();
        return {};
    }
    return std::vector<uint32_t>(rgb.get(), rgb.get() + samples);
}

// The helper balances in place, so it works on a narrowed copy and the caller's samples stay as
// they were.
template <typename S>
std::vector<uint32_t> RunWhiteBalanceWith(const ColorContext& context, const std::vector<uint32_t>& rgb,
                                          const OxRegion& roi)
{
    const std::unique_ptr<S[]> pixels = Narrowed<S>(rgb);
    if (Color().whiteBalance(context.Get(), pixels.get(), &roi) != 0) {
        ADD_FAILURE() << "white balance failed: " << LastColorError();
        return {};
    }
    return std::vector<uint32_t>(pixels.get(), pixels.get() + rgb.size());
}

} // namespace

// formatCode only picks the buffer type here; it must equal the code the context was applied with,
// or the helper would read samples of the wrong width.
std::vector<uint32_t> RunDebayer(const ColorContext& context, int32_t formatCode, const std::vector<uint32_t>& mosaic,
                                 const OxRegion& roi)
{
    return formatCode == OZ_COLOR_FORMAT_8 ? RunDebayerWith<uint8_t>(context, mosaic, roi)
                                           : RunDebayerWith<uint16_t>(context, mosaic, roi);
}

std::vector<uint32_t> RunWhiteBalance(const ColorContext& context, int32_t formatCode, const std::vector<uint32_t>& rgb,
                                      const OxRegion& roi)
{
    return formatCode == OZ_COLOR_FORMAT_8 ? RunWhiteBalanceWith<uint8_t>(context, rgb, roi)
                                           : RunWhiteBalanceWith<uint16_t>(context, rgb, roi);
}

} // namespace vela::test
