// The converter starts as many worker threads as the CPUs it is granted,
// not as the machine has: run under taskset with 1 and 2 CPUs, and in a
// cgroup whose CPU quota is one CPU, the most threads it has at once are
// its fixed ones (main, log, signals, the frame reader, the page writer)
// plus one pool worker per granted CPU and, debayering, one band thread
// per granted CPU beyond the first. Linux: /proc/<pid>/task counts them.

#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif

using namespace vela::test;
namespace fs = std::filesystem;

#ifdef __linux__

namespace {

// Main, log, signal receiver, frame reader, page writer; ThreadSanitizer's
// runtime adds one of its own.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kFixedThreads = 6;
#else
constexpr unsigned kFixedThreads = 5;
#endif

// Runs `command` (a shell line ending in the converter's command line, which
// it starts in the background) and gives the most threads it had at once,
// sampled from /proc until it ended.
unsigned MostThreads(const std::string& command, const fs::path& dir)
{
    const std::string script = command + R"SH( >/dev/null 2>&1 &
pid=$!
most=0
while kill -0 "$pid" 2>/dev/null; do
    n=$(ls /proc/"$pid"/task 2>/dev/null | wc -l)
    [ "$n" -gt "$most" ] && most=$n
done
wait "$pid" || exit 9
echo "$most")SH";
    const ProcessResult r = RunProcess({"/bin/bash", "-c", script}, dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return unsigned(std::stoul(r.out.empty() ? "0" : r.out));
}

struct Work {
    const char* name;
    ksfgen::Settings settings;
    std::vector<std::string> options;
    unsigned bandThreadsPerExtraCpu; // debayering splits a frame into bands
};

std::vector<Work> Works()
{
    ksfgen::Settings deflate;
    deflate.frameCount = 12;
    deflate.region = {0, 1023, 1, 0, 1023, 1};
    deflate.bitDepth = 12;
    deflate.pattern = ksfgen::Pattern::Natural;
    ksfgen::Settings bayer = deflate;
    bayer.imageFormat = ksfgen::imageformat::Bayer16;
    bayer.colorMask = 2;
    bayer.pattern = ksfgen::Pattern::Ramp;
    return {{"deflate stack", deflate, {"--mode=stack", "--tiff-compression=deflate"}, 0},
            {"debayered stack", bayer, {"--mode=stack", "--tiff-opt-full"}, 1}};
}

std::string CommandLine(const std::vector<std::string>& options)
{
    std::string line = ConverterPath().string();
    for (const std::string& option : options)
        line += " '" + option + "'";
    return line;
}

unsigned CpusOfThisProcess()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

} // namespace

TEST(ThreadCountLinuxOnly, OneWorkerPerCpuTasksetGrants)
{
    ASSERT_TRUE(fs::exists("/usr/bin/taskset")) << "util-linux's taskset is missing";
    for (const Work& w : Works()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        ksfgen::KsfGenerator(w.settings).WriteFile((dir / "rec.ksf").string());
        for (const unsigned cpus : {1u, 2u}) {
            if (cpus > CpusOfThisProcess())
                continue;
            SCOPED_TRACE(std::to_string(cpus) + " CPU(s)");
            fs::remove(dir / "rec.tiff");
            const unsigned most =
                MostThreads("taskset -c 0" + std::string(cpus == 2 ? ",1" : "") + " " + CommandLine(w.options), dir.Path());
            EXPECT_GE(most, 3u) << "the converter was not seen running";
            EXPECT_LE(most, kFixedThreads + cpus + w.bandThreadsPerExtraCpu * (cpus - 1));
        }
    }
}

// A cgroup (v1 cpu controller or v2 cpu.max) of one CPU's quota: the pool
// is that of one CPU whatever the affinity allows. Needs a cgroup this
// process can make (root, a writable hierarchy); skipped otherwise.
TEST(ThreadCountLinuxOnly, OneWorkerUnderACgroupQuotaOfOneCpu)
{
    const std::string name = "ksf2tiff-test-" + std::to_string(getpid());
    fs::path group;
    std::string quotaFile, quota;
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
        group = fs::path("/sys/fs/cgroup") / name;
        quotaFile = "cpu.max";
        quota = "100000 100000";
    } else if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
        group = fs::path("/sys/fs/cgroup/cpu") / name;
        quotaFile = "cpu.cfs_quota_us";
        quota = "100000";
    }
    std::error_code error;
    if (group.empty() || !fs::create_directory(group, error))
        GTEST_SKIP() << "no cgroup can be made here";
    {
        std::ofstream(group / "cpu.cfs_period_us") << "100000";
        std::ofstream out(group / quotaFile);
        out << quota;
        out.close();
        if (!out) {
            fs::remove(group, error);
            GTEST_SKIP() << "the cgroup takes no CPU quota";
        }
    }
    const Work w = Works().front();
    TempDir dir;
    ksfgen::KsfGenerator(w.settings).WriteFile((dir / "rec.ksf").string());
    const std::string procs = (group / "cgroup.procs").string();
    const unsigned most =
        MostThreads("(echo $BASHPID > '" + procs + "' && exec " + CommandLine(w.options) + ")", dir.Path());
    fs::remove(group, error);
    EXPECT_GE(most, 3u) << "the converter was not seen running";
    EXPECT_LE(most, kFixedThreads + 1) << "more workers than the quota of one CPU";
}

#endif
