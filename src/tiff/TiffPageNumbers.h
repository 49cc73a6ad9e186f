#pragma once

#include <cstdint>
#include <string>

namespace vela {

// Sets the PageNumber entry of the first `pageCount` directories of a closed
// classic or BigTIFF file to (index, pageCount), in place. The entry's two
// values sit inside the directory entry itself, so only those four bytes
// change: no pixel byte is touched and the directory chain is walked once.
// False when the file cannot be read or written, a directory is missing or
// malformed, or a directory has no PageNumber entry; directories before the
// failing one are already patched then.
bool FixTiffPageNumbers(const std::string& fileName, uint16_t pageCount);

} // namespace vela
