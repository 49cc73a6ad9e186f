// The CPUs the process may use: the affinity mask (taskset), a cgroup CPU
// quota (v2 cpu.max, v1 cfs quota) in the cgroup or any above it, the
// smaller of the two, a fraction counting as one; text that is no quota
// limits nothing.

#include "platform/UsableCpus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

TEST(UsableCpus, QuotasAsTheCgroupFilesSayThem)
{
    struct Case {
        const char* text;
        std::optional<double> cpus;
    };
    const Case cpuMax[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0}, {"150000 100000", 1.5},
        {"50000 100000\n", 0.5},        {"", std::nullopt},       {"garbage", std::nullopt},
        {"0 100000", std::nullopt},     {"100000", 1.0},
    };
    for (const Case& c : cpuMax) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpus::FromCpuMax(c.text), c.cpus);
    }
    EXPECT_EQ(cpus::FromCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus::FromCfsQuota("300000\n", "100000\n"), 3.0);
    EXPECT_EQ(cpus::FromCfsQuota("", ""), std::nullopt);

    EXPECT_EQ(cpus::Granted(8, std::nullopt), 8u);
    EXPECT_EQ(cpus::Granted(8, 2.0), 2u);
    EXPECT_EQ(cpus::Granted(8, 1.5), 2u);
    EXPECT_EQ(cpus::Granted(8, 0.2), 1u);
    EXPECT_EQ(cpus::Granted(2, 6.0), 2u);
    EXPECT_EQ(cpus::Granted(0, std::nullopt), 1u);
}

TEST(UsableCpus, TheSmallestQuotaOfTheCgroupAndItsParents)
{
    TempDir root;
    const auto put = [&](const std::string& path, const std::string& text) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    };
    // v2: the job's cgroup allows 3 CPUs, the one above it 2.
    put("slurm/job_7/step_0/cpu.max", "300000 100000\n");
    put("slurm/job_7/cpu.max", "200000 100000\n");
    put("slurm/cpu.max", "max 100000\n");
    EXPECT_EQ(cpus::CgroupQuota("0::/slurm/job_7/step_0\n", root.Path().string()), 2.0);
    EXPECT_EQ(cpus::CgroupQuota("0::/slurm\n", root.Path().string()), std::nullopt);
    // Beside v1 controllers, v2 is mounted at unified/.
    put("unified/batch/cpu.max", "100000 100000\n");
    EXPECT_EQ(cpus::CgroupQuota("0::/batch\n", root.Path().string()), 1.0);
    // A container sees its own cgroup as the root.
    put("cpu.max", "150000 100000\n");
    EXPECT_EQ(cpus::CgroupQuota("0::/\n", root.Path().string()), 1.5);
    // v1: the cpu controller's hierarchy; other controllers' lines say nothing.
    put("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n");
    put("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cpus::CgroupQuota("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n", root.Path().string()), 4.0);
    EXPECT_EQ(cpus::CgroupQuota("12:memory:/docker/abc\n", root.Path().string()), std::nullopt);
    // Paths that climb out of the hierarchy are not followed.
    EXPECT_EQ(cpus::CgroupQuota("0::/../../etc\n", root.Path().string()), std::nullopt);
    EXPECT_EQ(cpus::CgroupQuota("", root.Path().string()), std::nullopt);
}

TEST(UsableCpus, NeverMoreThanTheMachineHasNorFewerThanOne)
{
    const unsigned usable = cpus::Usable();
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, std::max(1u, std::thread::hardware_concurrency()));
}
