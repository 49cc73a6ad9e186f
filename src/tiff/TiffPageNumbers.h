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
// failing one are already patched then. `systemError`, when given, receives
// errno of the system call that failed (open, read, write, close), or 0
// when the file itself was at fault.
// With `proof`, the file is the one it holds, not `fileName`'s.
class ByteProof;
bool FixTiffPageNumbers(const std::string& fileName, uint16_t pageCount, int* systemError = nullptr,
                        ByteProof* proof = nullptr);

// For tests only: with `fail` set, the next FixTiffPageNumbers returns false
// before it opens the file, as one whose write failed would, and the switch
// turns itself off. No real file can be made to fail the correction on
// demand, yet what the writer and the converter do then must be tested.
// Unset, the correction only reads one flag more.
void FailNextTiffPageNumberFixForTests(bool fail);

} // namespace vela
