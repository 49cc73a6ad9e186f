// Camera driver stand-in: version, error reporting and the camera and
// acquisition entries. There is no camera on this platform, so every entry
// that needs one fails with kNoCamera.
#include "DriverErrors.h"
#include "orvix_driver.h"

#include <cstdio>
#include <cstring>

#ifndef ORVIX_LIBRARY_VERSION
// Used when the build defines no version of its own. ox_orvix_get_ver stores it through a uint16_t
// pointer, so a replacement must fit in 16 bits.
#define ORVIX_LIBRARY_VERSION 0x0100
#endif

namespace orvix {

namespace {

// Code and text change together, in Fail and Succeed. The defaults make a thread that has recorded
// nothing yet report kNoError.
struct LastError {
    int16_t code = kNoError;
    std::string message;
};

// Each thread has its own record, so no lock is needed, but a failure must be queried on the
// thread whose call failed.
thread_local LastError lastError;

// Takes a plain int16_t because callers of ox_error_message may pass any number. The default case
// keeps the result non-null, which the conversion to std::string there relies on.
const char* GenericMessage(int16_t code)
{
    switch (code) {
    case kNoError: return "No error";
    case kNoCamera: return "No camera available";
    case kInvalidArgument: return "Invalid argument";
    case kNotSupported: return "Operation not supported";
    case kOutOfMemory: return "Out of memory";
    case kBadSignature: return "Bad metadata signature";
    case kBadVersion: return "Unsupported metadata version";
    case kTooManyRois: return "ROI count exceeds the descriptor's capacity";
    case kBadRegion: return "Malformed ROI region";
    case kTruncated: return "Metadata block runs past the buffer";
    case kUnknownTag: return "Unknown extended metadata tag";
    case kUnsupportedFormat: return "Unsupported image format";
    case kTooManyItems: return "Too many extended metadata items";
    default: return "Unknown error code";
    }
}

// Touches no output argument of the entry that calls it, so after a 0 result the caller's
// variables still hold their earlier values.
int16_t NoCamera() { return Fail(kNoCamera, "No camera available"); }

} // namespace

int16_t Fail(ErrorCode code, std::string message)
{
    lastError.code = code;
    lastError.message = std::move(message);
    return 0;
}

// Wipes the previous failure, so its code and text must be read before the next successful entry
// on the same thread: ox_cam_open leaves code 1, and a following ox_cam_get_total sets it back to
// 0.
int16_t Succeed()
{
    lastError.code = kNoError;
    lastError.message.clear();
    return 1;
}

} // namespace orvix

using namespace orvix;

#ifndef ORVIX_VERSION_FAILS
OX_EXPORT int16_t ox_orvix_get_ver(uint16_t* version)
{
    if (!version)
        return Fail(kInvalidArgument, "ox_orvix_get_ver: version pointer is null");
    *version = ORVIX_LIBRARY_VERSION;
    return Succeed();
}
#else
// Test build: a driver whose version cannot be read.
OX_EXPORT int16_t ox_orvix_get_ver(uint16_t*)
{
    return Fail(kNotSupported, "Version query failed");
}
#endif

OX_EXPORT int16_t ox_orvix_init(void) { return Succeed(); }
OX_EXPORT int16_t ox_orvix_uninit(void) { return Succeed(); }

// Returns the stored code itself, not the usual 1 or 0 result, and leaves the record unchanged.
OX_EXPORT int16_t ox_error_code(void) { return lastError.code; }

// After a failed ox_cam_open, code 1 gives the stored text, while 14 gives the generic truncation
// text and 99 gives "Unknown error code".
OX_EXPORT int16_t ox_error_message(int16_t code, char* text)
{
    // This failure replaces the record the caller was asking about with kInvalidArgument.
    if (!text)
        return Fail(kInvalidArgument, "ox_error_message: text buffer is null");
    // The detailed text of the last failure when asked for its code, else the
    // code's generic text.
    const std::string message =
        (code == lastError.code && !lastError.message.empty()) ? lastError.message : GenericMessage(code);
    // The caller's buffer must hold 255 bytes: at most 254 characters and the terminator are
    // written. The "%s" keeps percent signs in a message from being read as format directives.
    std::snprintf(text, OX_ERROR_MESSAGE_LENGTH, "%s", message.c_str());
    // Not Succeed(), which would clear the record; the same failure can be queried again.
    return 1;
}

// Finding no cameras is a success with a total of 0, so a loop over the total never asks for a
// name.
OX_EXPORT int16_t ox_cam_get_total(int16_t* total)
{
    if (!total)
        return Fail(kInvalidArgument, "ox_cam_get_total: count pointer is null");
    *total = 0;
    return Succeed();
}

OX_EXPORT int16_t ox_cam_get_name(int16_t, char*) { return NoCamera(); }
OX_EXPORT int16_t ox_cam_open(const char*, int16_t*) { return NoCamera(); }
OX_EXPORT int16_t ox_cam_close(int16_t) { return NoCamera(); }
OX_EXPORT int16_t ox_cam_register_callback_ex3(int16_t, int32_t, void*, void*) { return NoCamera(); }
OX_EXPORT int16_t ox_cam_deregister_callback(int16_t, int32_t) { return NoCamera(); }
OX_EXPORT int16_t ox_get_param(int16_t, uint32_t, int16_t, void*) { return NoCamera(); }
OX_EXPORT int16_t ox_set_param(int16_t, uint32_t, const void*) { return NoCamera(); }
OX_EXPORT int16_t ox_get_enum_param(int16_t, uint32_t, uint32_t, int32_t*, char*, uint32_t) { return NoCamera(); }
OX_EXPORT int16_t ox_enum_str_length(int16_t, uint32_t, uint32_t, uint32_t*) { return NoCamera(); }
OX_EXPORT int16_t ox_pp_reset(int16_t) { return NoCamera(); }
OX_EXPORT int16_t ox_create_smart_stream_struct(void**, uint16_t) { return NoCamera(); }
OX_EXPORT int16_t ox_release_smart_stream_struct(void**) { return NoCamera(); }
OX_EXPORT int16_t ox_create_frame_info_struct(void**) { return NoCamera(); }
OX_EXPORT int16_t ox_release_frame_info_struct(void*) { return NoCamera(); }
// The byte count stays unwritten, so a caller must check the result before sizing a buffer from
// it.
OX_EXPORT int16_t ox_exp_setup_seq(int16_t, uint16_t, uint16_t, const OxRegion*, int16_t, uint32_t, uint32_t*)
{
    return NoCamera();
}
OX_EXPORT int16_t ox_exp_start_seq(int16_t, void*) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_setup_cont(int16_t, uint16_t, const OxRegion*, int16_t, uint32_t, uint32_t*, int16_t)
{
    return NoCamera();
}
OX_EXPORT int16_t ox_exp_start_cont(int16_t, void*, uint32_t) { return NoCamera(); }
// A polling loop must test the return value, since the status is never updated.
OX_EXPORT int16_t ox_exp_check_status(int16_t, int16_t*, uint32_t*) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_check_cont_status(int16_t, int16_t*, uint32_t*, uint32_t*) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_check_cont_status_ex(int16_t, int16_t*, uint32_t*, uint32_t*, void*) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_get_latest_frame(int16_t, void**) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_get_latest_frame_ex(int16_t, void**, void*) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_stop_cont(int16_t, int16_t) { return NoCamera(); }
OX_EXPORT int16_t ox_exp_abort(int16_t, int16_t) { return NoCamera(); }
#ifndef ORVIX_WITHOUT_CORE_ENTRY
// Test builds leave out the last entry of the core group, which the
// converter never calls: the loader must still refuse such a driver.
OX_EXPORT int16_t ox_exp_finish_seq(int16_t, void*, int16_t) { return NoCamera(); }
#endif

#ifndef ORVIX_WITHOUT_TRIGGER
// With ORVIX_WITHOUT_TRIGGER defined the symbol is absent from the library, so a run-time lookup
// fails instead of a call returning 0.
OX_EXPORT int16_t ox_exp_trigger(int16_t, uint32_t*, uint32_t) { return NoCamera(); }
#endif
