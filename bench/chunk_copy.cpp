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

namespace {

uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
    unsigned char header[48];
    if (::pread(in, header, sizeof header, 0) != ssize_t(sizeof header)) {
        std::fprintf(stderr, "chunk_copy: no KSF header\n");
        return 1;
    }
    const uint64_t frames = Le32(header + 8);
    const uint64_t record = Le32(header + 24);
    const uint64_t data = Le32(header + 34);
    const off_t size = ::lseek(in, 0, SEEK_END);
    if (data == 0 || uint64_t(size) != sizeof header + frames * (record + data)) {
        std::fprintf(stderr, "chunk_copy: not a plain recording of ksfgen's default layout\n");
        return 1;
    }
    for (uint64_t i = 0; i < frames; ++i) {
        off64_t from = off64_t(sizeof header + i * (record + data) + record);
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
