#pragma once

// The number of CPUs this process may run on: what thread pools, band
// splits and encoders are sized from. Not the machine's count
// (std::thread::hardware_concurrency): a batch system (Slurm), a container
// or taskset grants a job a few CPUs of a large node, through the affinity
// mask and a cgroup CPU quota, and a process that starts a thread for every
// CPU of the node then has them all compete for the few it was given.
//
// Header-only, so that the colour helper library, which links nothing of
// the converter, sizes its threads the same way.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace vela::cpus {

// cgroup v2's cpu.max ("max 100000", "150000 100000"): the CPUs the quota
// amounts to (1.5 here), or empty for none or text that is no quota.
inline std::optional<double> FromCpuMax(const std::string& text)
{
    std::istringstream in(text);
    std::string quota;
    double period = 0;
    if (!(in >> quota) || quota == "max")
        return std::nullopt;
    try {
        const double q = std::stod(quota);
        if (!(in >> period))
            period = 100000;
        if (q > 0 && period > 0)
            return q / period;
    } catch (...) {
    }
    return std::nullopt;
}

// cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us: the same, empty for
// a quota of -1 (none).
inline std::optional<double> FromCfsQuota(const std::string& quotaText, const std::string& periodText)
{
    try {
        const double quota = std::stod(quotaText);
        const double period = std::stod(periodText);
        if (quota > 0 && period > 0)
            return quota / period;
    } catch (...) {
    }
    return std::nullopt;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The CPU quota of the cgroups this process is in, from `cgroupList` (what
// /proc/self/cgroup holds) under the hierarchy mounted at `root`
// (/sys/fs/cgroup): the smallest quota of its cgroup and every cgroup above
// it, in CPUs, or empty when none limits it.
inline std::optional<double> CgroupQuota(const std::string& cgroupList, const std::string& root)
{
    std::optional<double> limit;
    const auto take = [&](std::optional<double> quota) {
        if (quota && (!limit || *quota < *limit))
            limit = quota;
    };
    std::istringstream lines(cgroupList);
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy-id:controllers:path"
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos)
            continue;
        if (controllers.empty()) {
            // v2: the unified hierarchy, mounted at the root or, beside v1
            // controllers, at unified/.
            for (const std::string& mount : {root, root + "/unified"}) {
                std::string at = path;
                for (;;) {
                    take(FromCpuMax(ReadText(mount + at + (at == "/" ? "" : "/") + "cpu.max")));
                    if (at == "/")
                        break;
                    at = at.substr(0, std::max<size_t>(1, at.rfind('/')));
                }
            }
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            // v1: the cpu controller's own hierarchy.
            for (const std::string& mount : {root + "/cpu,cpuacct", root + "/cpu", root + "/cpuacct,cpu"}) {
                std::string at = path;
                for (;;) {
                    const std::string folder = mount + at + (at == "/" ? "" : "/");
                    take(FromCfsQuota(ReadText(folder + "cpu.cfs_quota_us"), ReadText(folder + "cpu.cfs_period_us")));
                    if (at == "/")
                        break;
                    at = at.substr(0, std::max<size_t>(1, at.rfind('/')));
                }
            }
        }
    }
    return limit;
}

// The CPUs the affinity mask allows and a quota of `quota` CPUs grants: a
// fraction of a CPU counts as one.
inline unsigned Granted(unsigned allowed, std::optional<double> quota)
{
    unsigned count = std::max(1u, allowed);
    if (quota)
        count = std::min(count, unsigned(std::max(1.0, std::ceil(*quota - 1e-9))));
    return count;
}

// The CPUs this process may run on, taken once.
inline unsigned Usable()
{
    static const unsigned usable = [] {
        unsigned allowed = std::max(1u, std::thread::hardware_concurrency());
        std::optional<double> quota;
#ifdef _WIN32
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
            unsigned bits = 0;
            for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1)
                ++bits;
            allowed = bits;
        }
#elif defined(__linux__)
        // A mask large enough for every CPU the system may bring up.
        const long configured = sysconf(_SC_NPROCESSORS_CONF);
        const int size = int(std::max<long>(configured, 1024));
        if (cpu_set_t* set = CPU_ALLOC(size)) {
            const size_t bytes = CPU_ALLOC_SIZE(size);
            CPU_ZERO_S(bytes, set);
            if (sched_getaffinity(0, bytes, set) == 0)
                allowed = unsigned(CPU_COUNT_S(bytes, set));
            CPU_FREE(set);
        }
        quota = CgroupQuota(ReadText("/proc/self/cgroup"), "/sys/fs/cgroup");
#endif
        return Granted(allowed, quota);
    }();
    return usable;
}

} // namespace vela::cpus
