// TIFF writing beside plain write(2) of the same bytes, and the cost of long
// stacks: per-page time at the start and the end of a 20000-page stack, and
// the page-number correction of Close.
//
//   build/bin/bench_tiff                       # all
//   build/bin/bench_tiff --benchmark_filter=Page
//
// Files go to $TMPDIR (default /tmp), so they land in the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tiff/FrameProcessor.h"
#include "ksfgen/KsfGenerator.h"
#include "tiff/FrameProcessingHelper.h"
#include "tiff/TiffFileSave.h"

using namespace vela;

namespace {

std::filesystem::path TempFile(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::filesystem::path(dir && *dir ? dir : "/tmp") / ("ksf2tiff-bench-" + std::to_string(getpid()) + "-" + name);
}

// A recording of frames of width x height 16-bit pixels and the helper a
// converter would lend its writers.
struct Setup {
    ksfgen::KsfGenerator generator;
    KsfHeader header;
    std::vector<uint8_t> record;
    std::vector<uint8_t> data;
    FrameProcessor processor;
    FrameProcessingHelper helper;

    Setup(uint16_t width, uint16_t height, uint32_t frames)
        : generator([&] {
              ksfgen::Settings s;
              s.frameCount = frames;
              s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
              return s;
          }()),
          header(generator.Header())
    {
        const ksfgen::FrameSpec frame = generator.Frame(0);
        record = generator.EncodeFrameRecord(frame);
        data = generator.EncodeFrameData(frame);
        helper.frameProcessor = &processor;
        BitmapFormat format;
        format.bitDepth = 16;
        helper.bitmap = std::make_unique<Bitmap>(width, height, format);
        helper.bitmap->AllocateData();
        std::memcpy(helper.bitmap->data, data.data(), helper.bitmap->size);
    }
};

constexpr uint32_t kPagesPerFile = 32;

// One 2048 x 2048 16-bit frame per iteration into stacks of kPagesPerFile
// pages, each written by `write`; a new file is opened (untimed) whenever
// one is full.
void WriteIntoStacks(benchmark::State& state, const char* name, bool (*write)(TiffFileSave&, Setup&))
{
    Setup setup(2048, 2048, kPagesPerFile);
    const auto path = TempFile(name);
    std::unique_ptr<TiffFileSave> writer;
    for (auto _ : state) {
        if (!writer || writer->frameIndex == kPagesPerFile) {
            state.PauseTiming();
            writer = std::make_unique<TiffFileSave>(path.string(), setup.header, nullptr, &setup.helper, false);
            if (!writer->Open())
                state.SkipWithError("cannot open");
            state.ResumeTiming();
        }
        if (!write(*writer, setup))
            state.SkipWithError("write failed");
    }
    writer.reset();
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup.helper.bitmap->size));
}

// The page straight from the page bitmap (what the writer does after
// composing).
void BM_WritePage_Tiff(benchmark::State& state)
{
    WriteIntoStacks(state, "page.tiff", [](TiffFileSave& writer, Setup& setup) {
        return writer.WritePage(*setup.helper.bitmap, "description");
    });
}

// The same bytes with write(2), the same number of pages per file.
void BM_WritePage_Write2(benchmark::State& state)
{
    Setup setup(2048, 2048, kPagesPerFile);
    const auto path = TempFile("page.raw");
    int fd = -1;
    uint32_t pages = 0;
    for (auto _ : state) {
        if (fd < 0 || pages == kPagesPerFile) {
            state.PauseTiming();
            if (fd >= 0)
                close(fd);
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pages = 0;
            state.ResumeTiming();
        }
        const uint8_t* p = setup.helper.bitmap->data;
        size_t left = setup.helper.bitmap->size;
        while (left > 0) {
            const ssize_t n = write(fd, p, left);
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            p += n;
            left -= size_t(n);
        }
        ++pages;
    }
    close(fd);
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup.helper.bitmap->size));
}

// The whole road of one stored frame: assembly (a copy into the frame),
// composition (a copy into the page) and the page write.
void BM_WriteFrame_Tiff(benchmark::State& state)
{
    WriteIntoStacks(state, "frame.tiff", [](TiffFileSave& writer, Setup& setup) {
        return writer.WriteFrame(setup.record.data(), nullptr, setup.data.data());
    });
}

// This thread's processor time: unlike wall time, it does not count what
// other processes on the machine do while the stack is written.
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// 20000 pages of 64 x 64: processor time per page at the start and at the
// end (a directory chain walked per page would make the last ones
// slower), and Close correcting the numbers of 19999 pages when one of the
// 20000 declared frames was left out. Printed, not judged.
void BM_LongStack(benchmark::State& state)
{
    constexpr uint32_t kPages = 20000;
    constexpr uint32_t kWindow = 1000;
    Setup setup(64, 64, kPages);
    const auto path = TempFile("stack.tiff");
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        TiffFileSave writer(path.string(), setup.header, nullptr, &setup.helper, false);
        if (!writer.Open()) {
            state.SkipWithError("cannot open");
            break;
        }
        std::vector<double> windows; // processor seconds per page, per thousand pages
        double windowStart = ThreadSeconds();
        for (uint32_t i = 0; i + 1 < kPages; ++i) { // one declared page left out
            if (!writer.WriteFrame(setup.record.data(), nullptr, setup.data.data())) {
                state.SkipWithError("write failed");
                break;
            }
            if ((i + 1) % kWindow == 0) {
                windows.push_back((ThreadSeconds() - windowStart) / kWindow);
                windowStart = ThreadSeconds();
            }
        }
        const auto closeStart = Clock::now();
        writer.Close();
        const double closeSeconds = std::chrono::duration<double>(Clock::now() - closeStart).count();
        // Medians of the first and the last five thousand: single windows
        // jump with whatever else the machine does.
        const auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            return v[v.size() / 2];
        };
        const size_t n = windows.size();
        const size_t span = std::min<size_t>(5, n);
        const double first = median({windows.begin(), windows.begin() + span});
        const double last = median({windows.end() - span, windows.end()});
        state.counters["cpu_us_per_page_start"] = first * 1e6;
        state.counters["cpu_us_per_page_end"] = last * 1e6;
        state.counters["end_over_start"] = last / first;
        state.counters["close_fixing_19999_pages_s"] = closeSeconds;
    }
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_WritePage_Tiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePage_Write2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFrame_Tiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongStack)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
