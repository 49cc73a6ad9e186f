// Throughput of the colour helper's demosaicer on one thread, for every form
// of its row loops this processor runs: a 2048 x 2048 mosaic to RGB with
// white balance, at 16 and at 8 bits. Figures are input pixels per second.
// A plain copy of the output's bytes (memcpy) in the same run shows how close
// the demosaicer comes to moving its output through memory.
//
// bench/color_quality.py measures the same through the library's C entry
// points, beside OpenCV, and measures quality.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Debayer.h"

using namespace orvix::color;

namespace {

constexpr uint32_t kSize = 2048;

// Smooth content with edges, so that no shortcut of a flat image applies.
template <typename S> std::vector<S> Mosaic(uint32_t maxValue)
{
    std::vector<S> mosaic(size_t(kSize) * kSize);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x)
            mosaic[size_t(y) * kSize + x] = S(((x * 7 + y * 13) ^ (x * y >> 5)) % (maxValue + 1));
    }
    return mosaic;
}

template <typename S> void BM_Debayer(benchmark::State& state)
{
    const auto kernel = DebayerKernel(state.range(0));
    if (!KernelSupported(kernel)) {
        state.SkipWithError("this processor lacks the kernel");
        return;
    }
    const uint32_t maxValue = sizeof(S) == 1 ? 255 : 65535;
    const std::vector<S> mosaic = Mosaic<S>(maxValue);
    std::vector<S> rgb(mosaic.size() * 3);
    DebayerJob job;
    job.source = mosaic.data();
    job.destination = rgb.data();
    job.width = job.height = kSize;
    job.sampleBytes = sizeof(S);
    job.maxValue = maxValue;
    job.gains[0] = 1.9f;
    job.gains[2] = 1.6f;
    for (auto _ : state) {
        Debayer(job, kernel);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(KernelName(kernel));
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
}

template <typename S> void BM_CopyOutput(benchmark::State& state)
{
    std::vector<S> from(size_t(kSize) * kSize * 3, 1);
    std::vector<S> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(S));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
}

void Kernels(benchmark::internal::Benchmark* b)
{
    for (DebayerKernel k : {DebayerKernel::Baseline, DebayerKernel::Avx2, DebayerKernel::Avx512})
        b->Arg(int64_t(k));
}

BENCHMARK(BM_Debayer<uint16_t>)->Apply(Kernels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Debayer<uint8_t>)->Apply(Kernels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOutput<uint16_t>)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
