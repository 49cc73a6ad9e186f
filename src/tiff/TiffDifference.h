#pragma once

#include <cstdint>
#include <string>

namespace vela {

class ByteProof;

// Where in a TIFF file byte `at` lies, and what differs there, in words,
// for a proof whose file on the disk first differs at `at`: the layout is
// the one the writer made (the proof's own bytes), so a changed link or
// offset on the disk does not lead the words astray. "page 4 description
// differs (frameNr=7, expected frameNr=4)", "tag 305 of page 1 differs",
// "has 12 bytes after the last page", "differs at byte N (its header)";
// pages count from 1.
//
// Where the pages compared again would tell more (a compressed strip, whose
// byte says nothing of its pixels; a file cut short, whose pages can be
// counted; a directory entry or a value that may change the pages' number
// or size), the result is empty unless `pagesCompared`: the caller compares
// the pages first, and asks again only when they are equal.
std::string TiffDifferenceAt(ByteProof& proof, uint64_t at, bool pagesCompared);

} // namespace vela
