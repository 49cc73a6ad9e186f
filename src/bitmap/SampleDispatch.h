#pragma once

#include <cstdint>
#include <type_traits>

#include "bitmap/BitmapFormat.h"
#include "common/Exception.h"

namespace vela {

// The one place where a run-time data type becomes a sample type. `f` is
// called with std::type_identity<uint8_t>, <uint16_t> or <uint32_t>; any
// other data type throws Exception with `unsupported`. Pairs of bitmaps nest
// two calls, destination first.
template <typename F>
decltype(auto) DispatchSampleType(BitmapDataType dataType, const char* unsupported, F&& f)
{
    switch (dataType) {
    case BitmapDataType::UInt8: return f(std::type_identity<uint8_t>{});
    case BitmapDataType::UInt16: return f(std::type_identity<uint16_t>{});
    case BitmapDataType::UInt32: return f(std::type_identity<uint32_t>{});
    default: throw Exception(unsupported);
    }
}

} // namespace vela
