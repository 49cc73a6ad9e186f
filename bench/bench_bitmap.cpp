// Throughput of the bitmap operations on a 2048 x 2048 frame, each beside a
// plain memcpy or memset of the same number of output bytes in the same run.
// Figures are output bytes per second (real time, since the work happens on
// the pool's workers).
//
// Copies and fills run twice: "hot" reuses one buffer, which then stays in
// the caches of whichever core last wrote it; "cold" cycles through eight
// frames (64 MiB per side, more than the last-level cache), so every pass
// goes to memory as a converter pass over fresh frame data does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/Bitmap.h"
#include "bitmap/BitmapKernels.h"
#include "bitmap/Bitpack12.h"
#include "bitmap/TaskSet_CopyMemory.h"
#include "bitmap/TaskSet_Decompress.h"
#include "bitmap/TaskSet_FillBitmap.h"
#include "bitmap/TaskSet_FillBitmapValue.h"
#include "bitmap/ThreadPool.h"

using namespace vela;

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 2048;
// 4194304 pixels. A 16-bit frame of them is 8388608 bytes (8 MiB), so the eight cold buffers come
// to 64 MiB.
constexpr uint64_t kPixels = uint64_t{kWidth} * kHeight;

BitmapFormat Format(BitmapDataType dataType, ImageCompression compression = ImageCompression::None)
{
    BitmapFormat format;
    format.pixelType = BitmapPixelType::Mono;
    format.dataType = dataType;
    format.imageCompression = compression;
    return format;
}

// Allocation has to come first, since the memset uses the bitmap's own pointer and size. The fill
// is per byte, not per pixel: 7 in a UInt16 bitmap makes each pixel 0x0707, or 1799.
Bitmap MakeBitmap(BitmapDataType dataType, uint8_t fill)
{
    Bitmap bitmap(kWidth, kHeight, Format(dataType));
    bitmap.AllocateData();
    std::memset(bitmap.data, fill, bitmap.size);
    return bitmap;
}

// The pool is built on the first call and then shared, so repeated runs of a benchmark do not
// start a new one.
std::shared_ptr<ThreadPool> SingleWorkerPool()
{
    static auto pool = std::make_shared<ThreadPool>(1);
    return pool;
}

// The packed ROI: 12 bits per pixel, filled with varied bytes.
struct PackedFrame {
    // Two 12-bit pixels share three bytes, which makes 6291456 bytes for the frame. Declared
    // before the bitmap that points into it, so it is destroyed after it.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kPixels * 3 / 2);
    Bitmap bitmap{kWidth, kHeight, Format(BitmapDataType::UInt16, ImageCompression::Bitpack12)};

    PackedFrame()
    {
        // 131 is odd, so 256 neighbouring bytes take all 256 values; the shifted term moves the
        // pattern on by one every 512 bytes. Byte 256 is 0 like byte 0, but byte 512 is 1.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
        // The bitmap gets the vector's own storage, so the vector must not be resized from here
        // on.
        bitmap.AttachData(bytes.data());
    }
};

// One frame-sized buffer ("hot", range 0) or eight in turn ("cold").
struct Frames {
    std::vector<std::vector<uint8_t>> buffers;
    size_t next = 0;

    // Each buffer is filled here, before any timing starts, so the timed loops do not pay for the
    // first touch of its memory.
    Frames(int64_t cold, size_t bytes, uint8_t fill) : buffers(cold ? 8 : 1, std::vector<uint8_t>(bytes, fill)) {}
    uint8_t* Next()
    {
        uint8_t* p = buffers[next].data();
        // With one buffer this stays at 0, so hot runs get the same pointer each time; with eight
        // it goes 0 to 7 and back to 0.
        next = (next + 1) % buffers.size();
        return p;
    }
};

// Only for benchmarks whose first argument is the hot or cold switch; elsewhere range(0) means
// something else.
const char* Temperature(const benchmark::State& state)
{
    return state.range(0) ? "cold" : "hot";
}

// range(0): hot or cold, range(1): bytes.
void BM_Memcpy(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(1));
    // Both sides have the same number of buffers and advance together, so a source is always
    // paired with the same destination.
    Frames sources(state.range(0), bytes, 1), destinations(state.range(0), bytes, 0);
    for (auto _ : state) {
        std::memcpy(destinations.Next(), sources.Next(), bytes);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy as
        // unused.
        benchmark::ClobberMemory();
    }
    state.SetLabel(Temperature(state));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Memset(benchmark::State& state)
{
    const size_t bytes = kPixels * 2;
    Frames destinations(state.range(0), bytes, 1);
    for (auto _ : state) {
        std::memset(destinations.Next(), static_cast<int>(state.iterations() & 0x7F), bytes);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Temperature(state));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// range(0): 0 the loop UnpackBitpack12 picks, else one Bitpack12Loop + 1.
void BM_Unpack12_Kernel(benchmark::State& state)
{
    PackedFrame packed;
    Bitmap destination = MakeBitmap(BitmapDataType::UInt16, 0);
    const int64_t choice = state.range(0);
    // Argument 1 selects the enum's value 0, 2 its value 1, and so on. For argument 0 the result
    // is -1, which the branch below never uses.
    const auto loop = static_cast<Bitpack12Loop>(choice - 1);
    const char* names[] = {"picked loop", "plain loop", "SSSE3 loop", "AVX2 loop"};
    for (auto _ : state) {
        if (choice == 0) {
            // The count is in pairs of pixels: 2097152 pairs of three bytes are exactly the
            // 6291456 packed bytes.
            UnpackBitpack12(packed.bytes.data(), destination.data, kPixels / 2);
        } else if (!UnpackBitpack12With(loop, packed.bytes.data(), destination.data, kPixels / 2)) {
            // Marking the run as skipped does not leave the loop; the break does.
            state.SkipWithError("processor lacks this loop");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(names[choice]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * destination.size));
}

// The task set is built once, outside the timing, while Prepare is timed with each job. Wait ends
// every iteration, so the next Prepare does not meet a job still running on the same destination.
void RunDecompress(benchmark::State& state, std::shared_ptr<ThreadPool> pool)
{
    PackedFrame packed;
    Bitmap destination = MakeBitmap(BitmapDataType::UInt16, 0);
    TaskSet_Decompress set(std::move(pool));
    for (auto _ : state) {
        set.Prepare(destination, packed.bitmap);
        set.Execute();
        set.Wait();
    }
    // Counts the 16-bit output, 8 MiB a frame, not the 6 MiB of packed input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * destination.size));
}

void BM_Unpack12_OneWorker(benchmark::State& state)
{
    RunDecompress(state, SingleWorkerPool());
}

void BM_Unpack12_AllWorkers(benchmark::State& state)
{
    RunDecompress(state, ThreadPool::Instance());
}

// The pool's own cost: a job in which no task has anything to do.
void BM_EmptyJob_AllWorkers(benchmark::State& state)
{
    TaskSet_CopyMemory set(ThreadPool::Instance());
    for (auto _ : state) {
        set.Prepare(nullptr, nullptr, 0);
        // Done between Prepare and Execute, so the job starts with these zeros whatever Prepare
        // put there.
        for (size_t i = 0; i < set.Tasks().size(); ++i)
            set.GetTask(i).activeCount = 0;
        set.Execute();
        set.Wait();
    }
}

void BM_CopyMemory_AllWorkers(benchmark::State& state)
{
    const size_t bytes = kPixels * 2;
    Frames sources(state.range(0), bytes, 1), destinations(state.range(0), bytes, 0);
    TaskSet_CopyMemory set(ThreadPool::Instance());
    for (auto _ : state)
        set.Copy(destinations.Next(), sources.Next(), bytes);
    state.SetLabel(Temperature(state));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// range(0): hot or cold, range(1): fill value.
void BM_FillBitmapValue_AllWorkers(benchmark::State& state)
{
    Frames frames(state.range(0), kPixels * 2, 1);
    Bitmap bitmap(kWidth, kHeight, Format(BitmapDataType::UInt16));
    const double value = static_cast<double>(state.range(1));
    TaskSet_FillBitmapValue set(ThreadPool::Instance());
    for (auto _ : state) {
        // The bitmap never allocates pixels of its own; it is pointed at the next buffer before
        // each fill, which is how one bitmap serves both hot and cold runs.
        bitmap.AttachData(frames.Next());
        set.Prepare(bitmap, value);
        set.Execute();
        set.Wait();
    }
    // The label knows two values only, so another fill value in the registration needs a change
    // here. 1234 is 0x04D2, whose two bytes differ, so repeating one byte cannot produce it.
    state.SetLabel(std::string(Temperature(state)) + (value == 0 ? ", value 0 (byte fill)" : ", value 1234"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bitmap.size));
}

void BM_FillWithValue_Serial(benchmark::State& state)
{
    Bitmap bitmap = MakeBitmap(BitmapDataType::UInt16, 1);
    // Here the first argument is the fill value. One buffer is reused throughout, which compares
    // with the hot runs of the pooled version.
    const double value = static_cast<double>(state.range(0));
    for (auto _ : state) {
        FillWithValue(bitmap, value);
        benchmark::ClobberMemory();
    }
    state.SetLabel(value == 0 ? "value 0 (byte fill)" : "value 1234");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bitmap.size));
}

// range(0): destination data type, range(1): source data type.
void BM_FillBitmap_AllWorkers(benchmark::State& state)
{
    Bitmap destination = MakeBitmap(static_cast<BitmapDataType>(state.range(0)), 0);
    Bitmap source = MakeBitmap(static_cast<BitmapDataType>(state.range(1)), 7);
    TaskSet_FillBitmap set(ThreadPool::Instance());
    for (auto _ : state) {
        set.Prepare(destination, source, 0, 0);
        set.Execute();
        set.Wait();
    }
    // Only destination bytes count: a UInt16 destination scores 8 MiB a pass and a UInt8 one 4 MiB
    // for the same number of pixels.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * destination.size));
}

void BM_FillFromBitmap_Serial(benchmark::State& state)
{
    Bitmap destination = MakeBitmap(static_cast<BitmapDataType>(state.range(0)), 0);
    Bitmap source = MakeBitmap(static_cast<BitmapDataType>(state.range(1)), 7);
    for (auto _ : state) {
        FillFromBitmap(destination, source, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * destination.size));
}

constexpr int64_t k8Bytes = static_cast<int64_t>(kPixels);
constexpr int64_t k16Bytes = static_cast<int64_t>(kPixels * 2);
// Cast to BitmapDataType by the two bitmap-to-bitmap benchmarks, so these must keep to that enum's
// numbering.
constexpr int64_t kUInt8 = 0, kUInt16 = 1;

} // namespace

// The third run, hot with 4 MiB, is the yardstick for fills with 8-bit output.
BENCHMARK(BM_Memcpy)->Args({0, k16Bytes})->Args({1, k16Bytes})->Args({0, k8Bytes})->UseRealTime();
BENCHMARK(BM_Memset)->Arg(0)->Arg(1)->UseRealTime();
// Both ends are included, giving 0 to 3: one run for each entry of the names array, which must
// grow along with this range.
BENCHMARK(BM_Unpack12_Kernel)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_Unpack12_OneWorker)->UseRealTime();
BENCHMARK(BM_Unpack12_AllWorkers)->UseRealTime();
BENCHMARK(BM_EmptyJob_AllWorkers)->UseRealTime();
BENCHMARK(BM_CopyMemory_AllWorkers)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_FillBitmapValue_AllWorkers)->Args({0, 0})->Args({0, 1234})->Args({1, 0})->Args({1, 1234})->UseRealTime();
BENCHMARK(BM_FillWithValue_Serial)->Arg(0)->Arg(1234)->UseRealTime();
// Destination type first, then source: the second pair narrows 16 bits to 8, the third widens 8 to
// 16.
BENCHMARK(BM_FillBitmap_AllWorkers)->Args({kUInt16, kUInt16})->Args({kUInt8, kUInt16})->Args({kUInt16, kUInt8})->UseRealTime();
BENCHMARK(BM_FillFromBitmap_Serial)->Args({kUInt16, kUInt16})->Args({kUInt8, kUInt16})->Args({kUInt16, kUInt8})->UseRealTime();

BENCHMARK_MAIN();
