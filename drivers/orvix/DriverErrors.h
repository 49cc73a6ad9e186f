#pragma once

#include <cstdint>
#include <string>

// Only the entry points leave the library.
#ifdef _WIN32
#define OX_EXPORT extern "C" __declspec(dllexport)
#else
#define OX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace orvix {

// Error codes reported by ox_error_code.
enum ErrorCode : int16_t {
    kNoError = 0,
    kNoCamera = 1,
    kInvalidArgument = 2,
    kNotSupported = 3,
    kOutOfMemory = 4,
    kBadSignature = 10,
    kBadVersion = 11,
    kTooManyRois = 12,
    kBadRegion = 13,
    kTruncated = 14,
    kUnknownTag = 15,
    kUnsupportedFormat = 16, // pixel format or packing the entry cannot handle
    kTooManyItems = 17,      // extended metadata with more items than a collection holds
};

// Records the calling thread's last failure and returns the failure result 0,
// so that entries can write `return Fail(code, text);`.
int16_t Fail(ErrorCode code, std::string message);
int16_t Succeed();

} // namespace orvix
