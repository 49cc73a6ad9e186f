// Colour helper stand-in: version, errors, context and buffers.
#include "orvix_color.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#define OZ_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef COLOR_VERSION_MAJOR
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
    OzColorContextFields fields;
    OzColorContextFields applied;
    bool valid;
};

namespace {

constexpr uint32_t kContextMagic = 0x4F5A4358; // "OZCX"

enum ErrorCode : int32_t {
    kOk = 0,
    kInvalidArgument = 1,
    kOutOfMemory = 2,
    kInvalidContext = 3,
    kNotSupported = 4,
};

thread_local std::string lastError;

int32_t Fail(ErrorCode code, std::string message)
{
    lastError = std::move(message);
    return code;
}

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

int32_t CopyText(const std::string& text, char* out, uint32_t* size)
{
    if (!out || !size || *size == 0)
        return Fail(kInvalidArgument, "Text buffer or size is missing");
    std::snprintf(out, *size, "%s", text.c_str());
    *size = static_cast<uint32_t>(text.size() + 1);
    return kOk;
}

int32_t NotSupported(const char* entry) { return Fail(kNotSupported, std::string(entry) + " is not supported"); }

} // namespace

OZ_EXPORT int32_t oz_color_get_lib_version(uint16_t* major, uint16_t* minor, uint16_t* build)
{
#ifdef COLOR_VERSION_FAILS
    (void)major;
    (void)minor;
    (void)build;
    return Fail(kNotSupported, "Version query failed");
#else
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
    auto* created = new (std::nothrow) OzColorContext();
    if (!created)
        return Fail(kOutOfMemory, "oz_color_context_create: out of memory");
    created->fields.magic = kContextMagic;
    created->fields.wbScaleRed = created->fields.wbScaleGreen = created->fields.wbScaleBlue = 1.0f;
    created->valid = false;
    *context = created;
    return Succeed();
}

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
    if (reason[0])
        return Fail(kInvalidArgument, std::string("Invalid colour context: ") + reason);

    context->applied = f;
    context->valid = true;
    return Succeed();
}

OZ_EXPORT int32_t oz_color_debayer(const OzColorContext*, const void*, const OxRegion*, void*)
{
    return Fail(kNotSupported, "oz_color_debayer: debayering is not available in this build yet");
}

#ifndef COLOR_WITHOUT_BALANCE
OZ_EXPORT int32_t oz_color_white_balance(const OzColorContext*, void*, const OxRegion*)
{
    return Fail(kNotSupported, "oz_color_white_balance: white balance is not available in this build yet");
}

OZ_EXPORT int32_t oz_color_debayer_and_white_balance(const OzColorContext*, const void*, const OxRegion*, void*)
{
    return Fail(kNotSupported, "oz_color_debayer_and_white_balance: debayering is not available in this build yet");
}
#endif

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

OZ_EXPORT int32_t oz_color_buffer_alloc(void** buffer, uint32_t size)
{
    if (!buffer)
        return Fail(kInvalidArgument, "oz_color_buffer_alloc: buffer pointer is null");
    void* block = nullptr;
    if (posix_memalign(&block, 64, size == 0 ? 64 : size) != 0)
        return Fail(kOutOfMemory, "oz_color_buffer_alloc: cannot allocate " + std::to_string(size) + " bytes");
    *buffer = block;
    return Succeed();
}

OZ_EXPORT int32_t oz_color_buffer_free(void** buffer)
{
    if (!buffer)
        return Fail(kInvalidArgument, "oz_color_buffer_free: buffer pointer is null");
    std::free(*buffer);
    *buffer = nullptr;
    return Succeed();
}
