// Where a plain recording of ksfgen's default layout (no alignment, no
// extended metadata) holds its frames' pixels: what the bench programs that
// copy those pixels need to know of a recording, read from its header.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace bench {

struct PlainLayout {
    uint64_t frames = 0;
    uint64_t record = 0; // bytes of each frame's record, before its pixels
    uint64_t data = 0;   // bytes of each frame's pixels

    static constexpr uint64_t kHeader = 48;

    // Where frame `i`'s pixels start in the recording.
    uint64_t PixelsAt(uint64_t i) const { return kHeader + i * (record + data) + record; }
};

inline uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The layout of the recording open as `fd`; false when it is not one of
// ksfgen's default layout (its length then disagrees with its header).
inline bool ReadPlainLayout(int fd, PlainLayout& layout)
{
    unsigned char header[PlainLayout::kHeader];
    if (::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header))
        return false;
    layout.frames = Le32(header + 8);
    layout.record = Le32(header + 24);
    layout.data = Le32(header + 34);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    return layout.data != 0 &&
           uint64_t(info.st_size) == PlainLayout::kHeader + layout.frames * (layout.record + layout.data);
}

} // namespace bench
