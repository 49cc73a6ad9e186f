// A floor for the plain-stack benchmark: the kernel's own copy of every
// frame's pixels, one copy_file_range per frame, from where the recording
// holds them to where a stack would hold them (after an 8-byte header, each
// page followed by about as many bytes of directory as the converter
// writes). Neither offset is on a page boundary, as in the converter's
// stack: this is what the converter's copies of large plain frames cost at
// best.
//
// Usage: chunk_copy RECORDING OUTPUT   (recordings of ksfgen's default
// layout: no alignment, no extended metadata)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "PlainLayout.h"

namespace {

// Bytes of directory, description and values after each page.
constexpr uint64_t kPageTail = 600;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: chunk_copy RECORDING OUTPUT\n");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        std::fprintf(stderr, "chunk_copy: %s\n", std::strerror(errno));
        return 1;
    }
    bench::PlainLayout layout;
    if (!bench::ReadPlainLayout(in, layout)) {
        std::fprintf(stderr, "chunk_copy: not a plain recording of ksfgen's default layout\n");
        return 1;
    }
    const uint64_t frames = layout.frames;
    const uint64_t data = layout.data;
    for (uint64_t i = 0; i < frames; ++i) {
        off64_t from = off64_t(layout.PixelsAt(i));
        off64_t to = off64_t(8 + i * (data + kPageTail));
        for (uint64_t left = data; left > 0;) {
            const ssize_t copied = ::copy_file_range(in, &from, out, &to, left, 0);
            if (copied <= 0) {
                std::fprintf(stderr, "chunk_copy: %s\n", copied < 0 ? std::strerror(errno) : "short source");
                return 1;
            }
            left -= uint64_t(copied);
        }
    }
    return ::close(out) == 0 ? 0 : 1;
}
