// Colour helper stand-in: version, errors, context, buffers, and the entries
// that demosaic and white-balance (their work is done in Debayer.cpp).
#include "orvix_color.h"

#include "Debayer.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#ifdef _WIN32
#include <malloc.h>
#endif

// Only the entry points leave the library.
#ifdef _WIN32
#define OZ_EXPORT extern "C" __declspec(dllexport)
#else
// The unmangled C name lets callers look an entry up by its plain name, and the attribute keeps it
// exported even when the library is built with hidden symbols.
#define OZ_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace color = orvix::color;

#ifndef COLOR_VERSION_MAJOR
// The build may define each version number itself. They are stored through uint16_t pointers, so
// each must lie in 0 to 65535.
#define COLOR_VERSION_MAJOR 2
#endif
#ifndef COLOR_VERSION_MINOR
#define COLOR_VERSION_MINOR 1
#endif
#ifndef COLOR_VERSION_BUILD
#define COLOR_VERSION_BUILD 0
#endif

// The public fields come first, at the offsets callers write to; what the
// last successful apply_changes accepted is kept apart, so a half-edited
// context never reaches the processing entries.
struct OzColorContext {
    // Must stay the first member. Callers edit these at will, and nothing here takes effect before
    // oz_color_context_apply_changes accepts it.
    OzColorContextFields fields;
    // PrepareJob takes its settings from this copy alone, so an edit or a refused apply leaves the
    // previously accepted settings in force.
    OzColorContextFields applied;
    // False until the first accepted apply. A later refusal does not reset it, since `applied`
    // still holds usable settings.
    bool valid;
};

namespace {

constexpr uint32_t kContextMagic = 0x4F5A4358; // "OZCX"

// Success must stay 0 and the failures nonzero: DebayerEntry and oz_color_white_balance take a
// nonzero result as failure.
enum ErrorCode : int32_t {
    kOk = 0,
    kInvalidArgument = OZ_COLOR_ERROR_INVALID_ARGUMENT,
    kOutOfMemory = OZ_COLOR_ERROR_OUT_OF_MEMORY,
    kInvalidContext = OZ_COLOR_ERROR_INVALID_CONTEXT,
    kNotSupported = OZ_COLOR_ERROR_NOT_SUPPORTED,
};

// One text per thread, so a failure has to be asked about on the thread where it happened; calls
// on other threads cannot overwrite it.
thread_local std::string lastError;

int32_t Fail(ErrorCode code, std::string message)
{
    lastError = std::move(message);
    return code;
}

// Clears the text so that an earlier failure is not reported after a later call has succeeded.
int32_t Succeed()
{
    lastError.clear();
    return kOk;
}

const char* GenericMessage(int32_t code)
{
    switch (code) {
    case kOk: return "No error";
    case kInvalidArgument: return "Invalid argument";
    case kOutOfMemory: return "Out of memory";
    case kInvalidContext: return "Invalid colour context";
    case kNotSupported: return "Operation not supported";
    default: return "Unknown error code";
    }
}

// `size` is the buffer's capacity on entry and the full length with its terminator on return. A
// text that does not fit is cut, still with kOk: "Out of memory" with a size of 8 writes "Out of "
// and sets the size to 14, which tells the caller how much to provide.
int32_t CopyText(const std::string& text, char* out, uint32_t* size)
{
    if (!out || !size || *size == 0)
        return Fail(kInvalidArgument, "Text buffer or size is missing");
    std::snprintf(out, *size, "%s", text.c_str());
    *size = static_cast<uint32_t>(text.size() + 1);
    // Not Succeed(), which would clear lastError: the stored message stays readable, so a caller
    // can ask again with a larger buffer.
    return kOk;
}

int32_t NotSupported(const char* entry)
{
    return Fail(kNotSupported, std::string(entry) + " is not supported by this colour helper");
}

// A white-balance scale multiplies samples; a negative, infinite or NaN one
// (a damaged frame header) has no meaning and is refused.
bool ValidScale(float scale) { return std::isfinite(scale) && scale >= 0.0f; }

} // namespace

OZ_EXPORT int32_t oz_color_get_lib_version(uint16_t* major, uint16_t* minor, uint16_t* build)
{
#ifdef COLOR_VERSION_FAILS
    (void)major;
    (void)minor;
    (void)build;
    return Fail(kNotSupported, "Version query failed");
#else
    // All three pointers are checked before the first write, so a refused call changes none of the
    // outputs.
    if (!major || !minor || !build)
        return Fail(kInvalidArgument, "oz_color_get_lib_version: a version pointer is null");
    *major = COLOR_VERSION_MAJOR;
    *minor = COLOR_VERSION_MINOR;
    *build = COLOR_VERSION_BUILD;
    return Succeed();
#endif
}

OZ_EXPORT int32_t oz_color_get_last_error_message(char* text, uint32_t* size)
{
    return CopyText(lastError, text, size);
}

OZ_EXPORT int32_t oz_color_get_error_message(int32_t code, char* text, uint32_t* size)
{
    return CopyText(GenericMessage(code), text, size);
}

OZ_EXPORT int32_t oz_color_context_create(OzColorContext** context)
{
    if (!context)
        return Fail(kInvalidArgument, "oz_color_context_create: context pointer is null");
    // The nothrow form turns a failed allocation into an error code; an exception must not cross
    // the C interface. The parentheses zero the fields not set below.
    auto* created = new (std::nothrow) OzColorContext();
    if (!created)
        return Fail(kOutOfMemory, "oz_color_context_create: out of memory");
    created->fields.magic = kContextMagic;
    // Scales of 1 are neutral, so a caller who never sets the white balance gets unscaled samples.
    created->fields.wbScaleRed = created->fields.wbScaleGreen = created->fields.wbScaleBlue = 1.0f;
    created->valid = false;
    *context = created;
    return Succeed();
}

// Takes the address of the caller's pointer in order to null it: a second release through the same
// variable is refused with kInvalidArgument.
OZ_EXPORT int32_t oz_color_context_release(OzColorContext** context)
{
    if (!context || !*context)
        return Fail(kInvalidArgument, "oz_color_context_release: no context given");
    if ((*context)->fields.magic != kContextMagic)
        return Fail(kInvalidContext, "oz_color_context_release: not a colour context");
    (*context)->fields.magic = 0;
    delete *context;
    *context = nullptr;
    return Succeed();
}

OZ_EXPORT int32_t oz_color_context_apply_changes(OzColorContext* context)
{
    if (!context || context->fields.magic != kContextMagic)
        return Fail(kInvalidContext, "oz_color_context_apply_changes: not a colour context");
    const OzColorContextFields& f = context->fields;
    // An empty text means that no check has failed; the first one that fails fills it and ends the
    // chain. The bit depth limits also keep the shift in PrepareJob defined and its maximum within
    // the sample type: 16 bits give 65535, 8 bits give 255.
    char reason[160] = {};
    if (f.colorMask < 2 || f.colorMask > 5)
        std::snprintf(reason, sizeof reason, "colour mask %d is not a Bayer pattern (2 to 5)", f.colorMask);
    else if (f.formatCode != OZ_COLOR_FORMAT_16 && f.formatCode != OZ_COLOR_FORMAT_8)
        std::snprintf(reason, sizeof reason, "format code %d is not supported (0 or 2)", f.formatCode);
    else if (f.bitDepth < 1 || f.bitDepth > 16)
        std::snprintf(reason, sizeof reason, "bit depth %u is outside 1 to 16", f.bitDepth);
    else if (f.formatCode == OZ_COLOR_FORMAT_8 && f.bitDepth > 8)
        std::snprintf(reason, sizeof reason, "bit depth %u does not fit 8-bit samples", f.bitDepth);
    else if (f.width < 2 || f.height < 2)
        std::snprintf(reason, sizeof reason, "image size %ux%u is below 2x2", f.width, f.height);
    else if (!ValidScale(f.wbScaleRed) || !ValidScale(f.wbScaleGreen) || !ValidScale(f.wbScaleBlue))
        std::snprintf(reason, sizeof reason, "white-balance scales %g, %g, %g are not all finite and >= 0",
                      double(f.wbScaleRed), double(f.wbScaleGreen), double(f.wbScaleBlue));
    if (reason[0])
        return Fail(kInvalidArgument, std::string("Invalid colour context: ") + reason);

    // Reached only when every check has passed. If 12 bits were accepted and the caller then tries
    // 17, the apply fails and processing goes on with 12.
    context->applied = f;
    context->valid = true;
    return Succeed();
}

namespace {

// oz_color_select_kernel casts the public number straight to DebayerKernel, so the two lists must
// agree; a mismatch stops the build.
static_assert(int32_t(color::DebayerKernel::Automatic) == OZ_COLOR_KERNEL_AUTOMATIC &&
                  int32_t(color::DebayerKernel::Baseline) == OZ_COLOR_KERNEL_BASELINE &&
                  int32_t(color::DebayerKernel::Avx2) == OZ_COLOR_KERNEL_AVX2 &&
                  int32_t(color::DebayerKernel::Avx512) == OZ_COLOR_KERNEL_AVX512,
              "kernel numbers of the header");

// Shared by all contexts and threads. Relaxed order is enough, because no other data is published
// along with the number.
std::atomic<int32_t> selectedKernel{OZ_COLOR_KERNEL_AUTOMATIC};

bool ValidContext(const OzColorContext* context) { return context && context->fields.magic == kContextMagic; }

// The checks shared by the three image entries. On success `job` holds the
// ROI's size and the applied context's sample format, pattern phase and
// gains; the caller adds its buffers.
int32_t PrepareJob(const char* entry, const OzColorContext* context, const void* source, const OxRegion* roi,
                   const void* destination, color::DebayerJob& job, const char* sourceName = "source")
{
    // Puts the entry's name before each message, as in "oz_color_debayer: ROI pointer is null".
    auto fail = [entry](ErrorCode code, const std::string& text) { return Fail(code, entry + (": " + text)); };
    if (!context)
        return fail(kInvalidArgument, "colour context is null");
    if (!ValidContext(context))
        return fail(kInvalidContext, "not a colour context");
    if (!context->valid)
        return fail(kInvalidContext, "the colour context has no accepted settings yet "
                                     "(oz_color_context_apply_changes has not succeeded)");
    if (!source)
        return fail(kInvalidArgument, std::string(sourceName) + " pointer is null");
    if (!roi)
        return fail(kInvalidArgument, "ROI pointer is null");
    if (!destination)
        return fail(kInvalidArgument, "destination pointer is null");

    const OxRegion r = *roi;
    char text[200];
    // Must come before the divisions below: a binning of 0 would divide by zero, and an end before
    // its start would wrap the unsigned subtraction.
    if (r.xBin == 0 || r.yBin == 0 || r.x2 < r.x1 || r.y2 < r.y1) {
        std::snprintf(text, sizeof text, "ROI x %u..%u, y %u..%u with binning %ux%u is malformed", r.x1, r.x2, r.y1,
                      r.y2, r.xBin, r.yBin);
        return fail(kInvalidArgument, text);
    }
    // Both corners belong to the ROI, hence the + 1, and an incomplete last bin is dropped: x 100
    // to 1099 with binning 3 gives 1000 / 3 = 333 pixels.
    const uint32_t width = (uint32_t(r.x2) - r.x1 + 1) / r.xBin;
    const uint32_t height = (uint32_t(r.y2) - r.y1 + 1) / r.yBin;
    const OzColorContextFields& f = context->applied;
    // A size of 0 arises when the binning exceeds the span, as with 3 pixels binned by 4. An ROI
    // smaller than the context's image is accepted.
    if (width == 0 || height == 0 || width > f.width || height > f.height) {
        std::snprintf(text, sizeof text,
                      "ROI of %ux%u binned pixels does not match the colour context's image of %ux%u pixels", width,
                      height, f.width, f.height);
        return fail(kInvalidArgument, text);
    }

    // apply_changes admits just these two formats; one added there needs a case here too.
    switch (f.formatCode) {
    case OZ_COLOR_FORMAT_16: job.sampleBytes = 2; break;
    case OZ_COLOR_FORMAT_8: job.sampleBytes = 1; break;
    default:
        std::snprintf(text, sizeof text, "format code %d is not supported (0: 16-bit, 2: 8-bit samples)", f.formatCode);
        return fail(kNotSupported, text);
    }
    // The pattern names the colours at sensor pixel (0, 0); the ROI's first
    // pixel sits at its binned position.
    const uint32_t redX = f.colorMask == 3 || f.colorMask == 5 ? 1 : 0;
    const uint32_t redY = f.colorMask == 4 || f.colorMask == 5 ? 1 : 0;
    // Only the parity of the offset matters. Mask 3 has red at column 1; with x1 = 5 and no
    // binning, (1 + 5) & 1 = 0, so red falls on the ROI's even columns.
    job.redX = (redX + r.x1 / r.xBin) & 1;
    job.redY = (redY + r.y1 / r.yBin) & 1;
    job.width = width;
    job.height = height;
    // The largest sample value, to which results are clipped: 12 bits give 4096 - 1 = 4095.
    job.maxValue = (1u << f.bitDepth) - 1;
    // The order red, green, blue is the one Debayer.cpp indexes the gains by.
    job.gains[0] = f.wbScaleRed;
    job.gains[1] = f.wbScaleGreen;
    job.gains[2] = f.wbScaleBlue;
    // The error text is left alone here; Guarded clears it once the image work has succeeded.
    return kOk;
}

color::DebayerKernel SelectedKernel() { return color::DebayerKernel(selectedKernel.load(std::memory_order_relaxed)); }

// Runs one image operation, turning what it throws into an error text.
template <typename Operation> int32_t Guarded(const char* entry, Operation operation)
{
    try {
        operation();
        return Succeed();
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand first to be reached.
        return Fail(kOutOfMemory, std::string(entry) + ": out of memory for the row buffers");
    } catch (const std::exception& e) {
        return Fail(kInvalidArgument, std::string(entry) + ": " + e.what());
    }
}

int32_t DebayerEntry(const char* entry, const OzColorContext* context, const void* source, const OxRegion* roi,
                     void* destination, bool whiteBalance)
{
    color::DebayerJob job;
    if (const int32_t result = PrepareJob(entry, context, source, roi, destination, job))
        return result;
    // Gains of 1 make the plain entry ignore the context's scales, though samples above maxValue
    // are still clipped.
    if (!whiteBalance)
        job.gains[0] = job.gains[1] = job.gains[2] = 1.0f;
    job.source = source;
    job.destination = destination;
    return Guarded(entry, [&] { color::Debayer(job, SelectedKernel()); });
}

} // namespace

OZ_EXPORT int32_t oz_color_debayer(const OzColorContext* context, const void* source, const OxRegion* roi,
                                   void* destination)
{
    return DebayerEntry("oz_color_debayer", context, source, roi, destination, false);
}

#ifndef COLOR_WITHOUT_BALANCE
// Works in place on interleaved RGB, so the one buffer serves PrepareJob as both source and
// destination.
OZ_EXPORT int32_t oz_color_white_balance(const OzColorContext* context, void* rgb, const OxRegion* roi)
{
    const char* const entry = "oz_color_white_balance";
    color::DebayerJob job;
    if (const int32_t result = PrepareJob(entry, context, rgb, roi, rgb, job, "RGB"))
        return result;
    return Guarded(entry, [&] {
        // Widened to size_t before multiplying, so that a large pixel count does not wrap at 32
        // bits.
        color::WhiteBalanceRgb(rgb, size_t(job.width) * job.height, job.sampleBytes, job.maxValue, job.gains);
    });
}

// The gains are applied to the mosaic samples before interpolation, so the result can differ from
// oz_color_debayer followed by oz_color_white_balance, which scales values already interpolated
// and rounded.
OZ_EXPORT int32_t oz_color_debayer_and_white_balance(const OzColorContext* context, const void* source,
                                                     const OxRegion* roi, void* destination)
{
    return DebayerEntry("oz_color_debayer_and_white_balance", context, source, roi, destination, true);
}
#endif

OZ_EXPORT int32_t oz_color_select_kernel(int32_t kernel, int32_t* selected)
{
    const auto wanted = color::DebayerKernel(kernel);
    if (kernel < OZ_COLOR_KERNEL_AUTOMATIC || kernel > OZ_COLOR_KERNEL_AVX512)
        return Fail(kInvalidArgument, "oz_color_select_kernel: no kernel " + std::to_string(kernel));
    if (!color::KernelSupported(wanted))
        return Fail(kNotSupported, std::string("oz_color_select_kernel: this processor cannot run the ") +
                                       color::KernelName(wanted) + " kernel");
    // Stored only after both checks, so a refused request leaves the earlier choice in force. A
    // running operation keeps the kernel it started with.
    selectedKernel.store(kernel, std::memory_order_relaxed);
    // `selected` is optional. Automatic stays stored as such but is reported as the kernel it
    // resolves to, for instance AVX2 on a processor without AVX-512.
    if (selected)
        *selected = int32_t(wanted == color::DebayerKernel::Automatic ? color::BestKernel() : wanted);
    return Succeed();
}

// The arguments are not read: even a null context gets the "not supported" answer, and the float
// output is left unwritten.
OZ_EXPORT int32_t oz_color_auto_exposure(OzColorContext*, const void*, const OxRegion*, float*)
{
    return NotSupported("oz_color_auto_exposure");
}

OZ_EXPORT int32_t oz_color_auto_exposure_abort(OzColorContext*) { return NotSupported("oz_color_auto_exposure_abort"); }

OZ_EXPORT int32_t oz_color_auto_white_balance(OzColorContext*, const void*, const OxRegion*)
{
    return NotSupported("oz_color_auto_white_balance");
}

OZ_EXPORT int32_t oz_color_auto_exposure_and_white_balance(OzColorContext*, const void*, const OxRegion*, float*)
{
    return NotSupported("oz_color_auto_exposure_and_white_balance");
}

OZ_EXPORT int32_t oz_color_convert_format(const OzColorContext*, const void*, const OxRegion*, void*, int32_t)
{
    return NotSupported("oz_color_convert_format");
}

namespace {

// Buffers start on a 64-byte boundary, a cache line and a full AVX-512
// vector. Windows has no posix_memalign, and its aligned blocks have a free
// of their own.
void* AlignedBlock(size_t size)
{
#ifdef _WIN32
    return _aligned_malloc(size, 64);
#else
    void* block = nullptr;
    // posix_memalign reports failure by its return value, and `block` is not to be relied on then.
    return posix_memalign(&block, 64, size) == 0 ? block : nullptr;
#endif
}

void FreeAlignedBlock(void* block)
{
#ifdef _WIN32
    _aligned_free(block);
#else
    std::free(block);
#endif
}

} // namespace

OZ_EXPORT int32_t oz_color_buffer_alloc(void** buffer, uint32_t size)
{
    if (!buffer)
        return Fail(kInvalidArgument, "oz_color_buffer_alloc: buffer pointer is null");
    // A request for 0 bytes gets 64, since an allocator may answer 0 with null, which would be
    // taken for a lack of memory.
    void* block = AlignedBlock(size == 0 ? 64 : size);
    if (!block)
        return Fail(kOutOfMemory, "oz_color_buffer_alloc: cannot allocate " + std::to_string(size) + " bytes");
    *buffer = block;
    return Succeed();
}

// For blocks from oz_color_buffer_alloc, which need the matching free. A null block is accepted,
// and the caller's pointer is nulled, so repeating the call does no harm.
OZ_EXPORT int32_t oz_color_buffer_free(void** buffer)
{
    if (!buffer)
        return Fail(kInvalidArgument, "oz_color_buffer_free: buffer pointer is null");
    FreeAlignedBlock(*buffer);
    *buffer = nullptr;
    return Succeed();
}
