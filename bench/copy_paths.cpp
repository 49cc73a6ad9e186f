// Which way of moving a plain recording's frame pixels into TIFF files is
// fastest, per frame size and file system: every frame's pixels copied
//
//   stack   into one file, back to back after an 8-byte header, each frame
//           followed by a small write where a directory would be;
//   single  into one new file per frame (create, header, pixels, directory,
//           close), as --mode=single writes them;
//
// by each of
//
//   cfr        copy_file_range, file to file in the kernel;
//   pread      pread into one reused buffer of a frame, then pwrite;
//   pread-1m   the same through a buffer of 1 MiB, pread-256k of 256 KiB
//              (one that stays in the processor's cache);
//   map        the recording mapped read-only, pwrite straight from the map;
//   map-seq    the same after madvise(MADV_SEQUENTIAL);
//   map-pop    the same, mapped with MAP_POPULATE.
//
// Paths alternate run by run, and outputs are removed before every run: this
// machine's page cache is given back to the host a while after it is freed,
// which slows fresh writes in some runs, so the minimum is printed beside the
// median. The recording is read once first so that it is in the page cache,
// and an untimed run of each path and mode comes first, its output checked
// byte for byte.
// The output folder should be on the recording's file system, as the
// converter writes next to its recordings.
//
// Usage: copy_paths RECORDING OUTPUT-FOLDER [RUNS] [PATH...]
//   (recordings of ksfgen's default layout: no alignment, no extended
//   metadata; RUNS defaults to 5)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "PlainLayout.h"

namespace {

// Bytes of directory written after each page, about as many as a stack's.
constexpr uint64_t kDirectory = 200;
constexpr uint64_t kHeader = 8;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "copy_paths: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Calls `move(done)` (the bytes it moved, or -1) until `size` bytes are
// moved, through interrupted calls; a failure or an early end ends the
// program.
template <typename Move>
void Whole(const char* what, uint64_t size, Move move)
{
    for (uint64_t done = 0; done < size;) {
        const ssize_t moved = move(done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            Fail(what);
        done += uint64_t(moved);
    }
}

void WriteWhole(int fd, const uint8_t* data, uint64_t size, uint64_t offset)
{
    Whole("pwrite", size, [&](uint64_t done) {
        return ::pwrite(fd, data + done, size_t(std::min<uint64_t>(size - done, uint64_t(1) << 30)),
                        off_t(offset + done));
    });
}

void ReadWhole(int fd, uint8_t* data, uint64_t size, uint64_t offset)
{
    Whole("pread", size, [&](uint64_t done) { return ::pread(fd, data + done, size_t(size - done), off_t(offset + done)); });
}

void CopyWhole(int in, uint64_t from, int out, uint64_t to, uint64_t size)
{
    Whole("copy_file_range", size, [&](uint64_t done) {
        off64_t inAt = off64_t(from + done);
        off64_t outAt = off64_t(to + done);
        return ::copy_file_range(in, &inAt, out, &outAt, size_t(size - done), 0);
    });
}

// Moves `size` pixels at `from` in the recording to `to` in `out`.
using PixelCopy = std::function<void(uint64_t from, int out, uint64_t to, uint64_t size)>;

struct Path {
    const char* name;
    // Makes the copy for one run (maps the recording, takes a buffer); what
    // it holds goes at the end of the run, inside the timing.
    std::function<PixelCopy(std::shared_ptr<void>& held)> start;
};

// Two buffers, and a thread that writes one while the other is read into.
struct Overlap {
    explicit Overlap(uint64_t chunk_) : chunk(chunk_), thread([this] { Run(); })
    {
        for (auto& b : buffers)
            b.reset(new uint8_t[chunk]);
    }
    ~Overlap()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }
    // The buffer not being written: waits only when both are taken.
    uint8_t* Free()
    {
        next ^= 1;
        return buffers[next].get();
    }
    void Write(int out_, const uint8_t* data_, uint64_t size_, uint64_t offset_)
    {
        Wait();
        std::lock_guard<std::mutex> lock(mutex);
        out = out_, data = data_, size = size_, offset = offset_, busy = true;
        changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !busy; });
    }
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return busy || stop; });
            if (!busy)
                return;
            lock.unlock();
            WriteWhole(out, data, size, offset);
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    const uint64_t chunk;
    std::unique_ptr<uint8_t[]> buffers[2];
    int next = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int out = -1;
    const uint8_t* data = nullptr;
    uint64_t size = 0, offset = 0;
    bool busy = false, stop = false;
    std::thread thread;
};

std::string FileSystemOf(const std::string& folder)
{
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0)
        return "?";
    switch (uint64_t(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)info.f_type);
        return text;
    }
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: copy_paths RECORDING OUTPUT-FOLDER [RUNS] [PATH...]\n");
        return 2;
    }
    const std::string recording = argv[1];
    const std::string folder = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int in = ::open(recording.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        Fail(recording.c_str());
    bench::PlainLayout layout;
    if (!bench::ReadPlainLayout(in, layout)) {
        std::fprintf(stderr, "copy_paths: not a plain recording of ksfgen's default layout\n");
        return 1;
    }
    struct stat info {};
    ::fstat(in, &info);
    const uint64_t fileSize = uint64_t(info.st_size);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        Fail(folder.c_str());

    // Into the page cache, and kept there by the runs that read it.
    {
        std::vector<uint8_t> buffer(size_t(8) << 20);
        for (uint64_t at = 0; at < fileSize; at += buffer.size())
            ReadWhole(in, buffer.data(), std::min<uint64_t>(buffer.size(), fileSize - at), at);
    }

    const auto mapped = [&](int flags, int advice) {
        return [&, flags, advice](std::shared_ptr<void>& held) -> PixelCopy {
            void* map = ::mmap(nullptr, size_t(fileSize), PROT_READ, MAP_SHARED | flags, in, 0);
            if (map == MAP_FAILED)
                Fail("mmap");
            if (advice != MADV_NORMAL)
                ::madvise(map, size_t(fileSize), advice);
            const uint64_t size = fileSize;
            held = std::shared_ptr<void>(map, [size](void* m) { ::munmap(m, size_t(size)); });
            const uint8_t* bytes = static_cast<const uint8_t*>(map);
            return [bytes](uint64_t from, int out, uint64_t to, uint64_t size) {
                WriteWhole(out, bytes + from, size, to);
            };
        };
    };
    // pread and pwrite through one buffer of `chunk` bytes (0: a whole frame).
    const auto chunked = [&](uint64_t chunk) {
        return [&, chunk](std::shared_ptr<void>& held) -> PixelCopy {
            const uint64_t size = chunk ? std::min(chunk, layout.data) : layout.data;
            auto buffer = std::shared_ptr<uint8_t>(new uint8_t[size], std::default_delete<uint8_t[]>());
            held = buffer;
            uint8_t* bytes = buffer.get();
            return [&, bytes, size](uint64_t from, int out, uint64_t to, uint64_t left) {
                for (uint64_t done = 0; done < left;) {
                    const uint64_t n = std::min(size, left - done);
                    ReadWhole(in, bytes, n, from + done);
                    WriteWhole(out, bytes, n, to + done);
                    done += n;
                }
            };
        };
    };
    // pread into one of two buffers of `chunk` bytes while a thread of its
    // own writes the other: reading and writing overlap, as a writer could
    // overlap them with its write-behind.
    const auto overlapped = [&](uint64_t chunk) {
        return [&, chunk](std::shared_ptr<void>& held) -> PixelCopy {
            auto writer = std::make_shared<Overlap>(chunk);
            held = writer;
            return [&, writer](uint64_t from, int out, uint64_t to, uint64_t left) {
                for (uint64_t done = 0; done < left;) {
                    const uint64_t n = std::min(writer->chunk, left - done);
                    uint8_t* buffer = writer->Free();
                    ReadWhole(in, buffer, n, from + done);
                    writer->Write(out, buffer, n, to + done);
                    done += n;
                }
                writer->Wait(); // the output may be closed next
            };
        };
    };
    std::vector<Path> paths = {
        {"cfr",
         [&](std::shared_ptr<void>&) -> PixelCopy {
             return [&](uint64_t from, int out, uint64_t to, uint64_t size) { CopyWhole(in, from, out, to, size); };
         }},
        {"pread", chunked(0)},
        {"pread-1m", chunked(uint64_t(1) << 20)},
        {"pread-256k", chunked(uint64_t(256) << 10)},
        {"pread-2x4m", overlapped(uint64_t(4) << 20)},
        {"map", mapped(0, MADV_NORMAL)},
        {"map-seq", mapped(0, MADV_SEQUENTIAL)},
        {"map-pop", mapped(MAP_POPULATE, MADV_NORMAL)},
    };
    if (argc > 4) {
        std::vector<Path> chosen;
        for (int i = 4; i < argc; ++i)
            for (const Path& path : paths)
                if (path.name == std::string(argv[i]))
                    chosen.push_back(path);
        paths = chosen;
    }

    const uint8_t header[kHeader] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    uint8_t directory[kDirectory];
    std::memset(directory, 0x5A, sizeof directory);
    const std::string stackName = folder + "/stack.tif";
    const auto singleName = [&](uint64_t i) { return folder + "/frame_" + std::to_string(i + 1) + ".tif"; };
    const auto removeOutputs = [&] {
        ::unlink(stackName.c_str());
        for (uint64_t i = 0; i < layout.frames; ++i)
            ::unlink(singleName(i).c_str());
    };
    const auto create = [](const std::string& name) {
        const int out = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            Fail(name.c_str());
        return out;
    };

    const auto stack = [&](const PixelCopy& copy) {
        const int out = create(stackName);
        WriteWhole(out, header, kHeader, 0);
        uint64_t at = kHeader;
        for (uint64_t i = 0; i < layout.frames; ++i) {
            copy(layout.PixelsAt(i), out, at, layout.data);
            WriteWhole(out, directory, kDirectory, at + layout.data);
            at += layout.data + kDirectory;
        }
        if (::close(out) != 0)
            Fail("close");
    };
    const auto single = [&](const PixelCopy& copy) {
        for (uint64_t i = 0; i < layout.frames; ++i) {
            const int out = create(singleName(i));
            WriteWhole(out, header, kHeader, 0);
            copy(layout.PixelsAt(i), out, kHeader, layout.data);
            WriteWhole(out, directory, kDirectory, kHeader + layout.data);
            if (::close(out) != 0)
                Fail("close");
        }
    };
    // Whether the file `name` holds at `at` what the recording holds at
    // `from` (or `expected`, when given).
    std::vector<uint8_t> want(layout.data), got(layout.data);
    const auto holds = [&](const std::string& name, uint64_t at, uint64_t from, uint64_t size,
                           const uint8_t* expected) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Fail(name.c_str());
        if (!expected) {
            ReadWhole(in, want.data(), size, from);
            expected = want.data();
        }
        ReadWhole(fd, got.data(), size, at);
        ::close(fd);
        return std::memcmp(got.data(), expected, size_t(size)) == 0;
    };
    // What a run of each mode must have written: header, pixels, directories.
    const auto stackWritten = [&] {
        bool ok = holds(stackName, 0, 0, kHeader, header);
        for (uint64_t i = 0, at = kHeader; i < layout.frames; ++i, at += layout.data + kDirectory)
            ok = ok && holds(stackName, at, layout.PixelsAt(i), layout.data, nullptr) &&
                 holds(stackName, at + layout.data, 0, kDirectory, directory);
        return ok;
    };
    const auto singleWritten = [&] {
        bool ok = true;
        for (uint64_t i = 0; i < layout.frames; ++i)
            ok = ok && holds(singleName(i), 0, 0, kHeader, header) &&
                 holds(singleName(i), kHeader, layout.PixelsAt(i), layout.data, nullptr) &&
                 holds(singleName(i), kHeader + layout.data, 0, kDirectory, directory);
        return ok;
    };
    struct Mode {
        const char* name;
        std::function<void(const PixelCopy&)> run;
        std::function<bool()> written;
    };
    const Mode modes[] = {{"stack", stack, stackWritten}, {"single", single, singleWritten}};

    const std::string fs = FileSystemOf(folder);
    const uint64_t bytes = layout.frames * layout.data;
    std::printf("%-6s %-14s %-7s %-10s %9s %9s %8s %8s\n", "fs", "frame", "mode", "path", "min s", "median s",
                "GB/s min", "GB/s med");
    for (const Mode& mode : modes) {
        std::vector<std::vector<double>> times(paths.size());
        // An untimed run of each path first, its output checked.
        for (const Path& path : paths) {
            removeOutputs();
            {
                std::shared_ptr<void> held;
                mode.run(path.start(held));
            }
            if (!mode.written()) {
                std::fprintf(stderr, "copy_paths: %s %s wrote other bytes\n", mode.name, path.name);
                return 1;
            }
        }
        for (int run = 0; run < runs; ++run) {
            for (size_t k = 0; k < paths.size(); ++k) {
                // Each run starts with another path, so none always meets
                // the same state of the page cache.
                const size_t p = (k + size_t(run)) % paths.size();
                removeOutputs();
                const auto began = std::chrono::steady_clock::now();
                {
                    std::shared_ptr<void> held;
                    const PixelCopy copy = paths[p].start(held);
                    mode.run(copy);
                }
                times[p].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            }
        }
        removeOutputs();
        char frame[32];
        std::snprintf(frame, sizeof frame, "%llux%llu KiB", (unsigned long long)layout.frames,
                      (unsigned long long)(layout.data >> 10));
        for (size_t p = 0; p < paths.size(); ++p) {
            const double low = *std::min_element(times[p].begin(), times[p].end());
            const double mid = Median(times[p]);
            std::printf("%-6s %-14s %-7s %-10s %9.4f %9.4f %8.2f %8.2f\n", fs.c_str(), frame, mode.name,
                        paths[p].name, low, mid, double(bytes) / low / 1e9, double(bytes) / mid / 1e9);
        }
        std::fflush(stdout);
    }
    ::rmdir(folder.c_str());
    return 0;
}
