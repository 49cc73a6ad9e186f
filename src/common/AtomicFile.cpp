#include "common/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vela {

namespace {

constexpr const char* kMarker = ".ksf2tiff-";
constexpr const char* kSuffix = ".part";
constexpr size_t kNameMax = NAME_MAX;

// The host as it appears in a temporary name: characters outside a plain
// host name become '_', so that the name stays one path component.
std::string HostTag()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return "localhost";
    std::string host = buffer;
    for (char& c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    return host;
}

// The start time of process `pid` in clock ticks since boot (field 22 of
// its stat file), or -1 when there is no such process or no /proc.
long long ProcessStart(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return -1;
    // The command name in field 2 may hold spaces and parentheses: count
    // fields after its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const size_t end = line.find(' ', at);
        if (field == 22) {
            try {
                return std::stoll(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            } catch (...) {
                return -1;
            }
        }
        if (end == std::string::npos)
            return -1;
        at = end;
    }
    return -1;
}

struct Identity {
    std::string host;
    std::string pid;
    std::string start;
};

const Identity& Self()
{
    static const Identity self = [] {
        const long long start = ProcessStart("self");
        return Identity{HostTag(), std::to_string(getpid()), std::to_string(start < 0 ? 0 : start)};
    }();
    return self;
}

bool AllDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the process named in a leftover still runs: the same id with the
// same start time. Without /proc, any process with the id counts.
bool StillRuns(const std::string& pid, const std::string& start)
{
    const long long current = ProcessStart(pid);
    if (current >= 0)
        return std::to_string(current) == start;
    if (ProcessStart("self") >= 0)
        return false; // /proc works and has no such process
    long long id = 0;
    try {
        id = std::stoll(pid);
    } catch (...) {
        return true;
    }
    if (id <= 0 || id > INT_MAX)
        return true;
    return !(kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH);
}

void CloseQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

AtomicFile::AtomicFile(std::string finalName_) : finalName(std::move(finalName_)), tempPath(TempPathFor(finalName))
{
}

AtomicFile::~AtomicFile()
{
    Discard();
}

std::string AtomicFile::TempPathFor(const std::string& finalName)
{
    const auto slash = finalName.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : finalName.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
    const Identity& self = Self();
    const std::string tail = kMarker + self.host + "-" + self.pid + "-" + self.start + kSuffix;
    // One path component at most NAME_MAX long: a long final name is cut,
    // which only makes the temporary name less telling.
    const size_t room = kNameMax > tail.size() + 1 ? kNameMax - tail.size() - 1 : 0;
    if (base.size() > room)
        base.resize(room);
    return folder + "." + base + tail;
}

bool AtomicFile::Create()
{
    Discard();
    struct stat status {};
    if (::lstat(finalName.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // A write-protected output stays protected, as when it was opened
        // for writing in place.
        if (S_ISREG(status.st_mode) && ::faccessat(AT_FDCWD, finalName.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        do {
            fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            created = true;
            return true;
        }
        // The name carries this process's id and start time: whatever holds
        // it is stale (or planted), never another run's work.
        if (errno != EEXIST || attempt > 0)
            break;
        if (::unlink(tempPath.c_str()) != 0) {
            errno = EEXIST;
            break;
        }
    }
    return false;
}

int AtomicFile::ReleaseFd()
{
    return std::exchange(fd, -1);
}

bool AtomicFile::Commit()
{
    if (!created) {
        errno = ENOENT;
        return false;
    }
    if (fd >= 0) {
        // A network file system may report a failed write only here.
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0)
            return false;
    }
    if (std::rename(tempPath.c_str(), finalName.c_str()) != 0)
        return false;
    created = false;
    return true;
}

bool AtomicFile::Discard()
{
    CloseQuietly(fd);
    if (!created)
        return true;
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT)
        return false;
    created = false;
    return true;
}

std::vector<std::string> AtomicFile::RemoveLeftovers(const std::string& folder)
{
    std::vector<std::string> removed;
    const std::string where = folder.empty() ? "." : folder;
    DIR* dir = ::opendir(where.c_str());
    if (!dir)
        return removed;
    const Identity& self = Self();
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != '.' || !EndsWith(name, kSuffix))
            continue;
        const auto marker = name.rfind(kMarker);
        if (marker == std::string::npos || marker == 0)
            continue;
        const size_t first = marker + std::char_traits<char>::length(kMarker);
        const std::string tail = name.substr(first, name.size() - first - std::char_traits<char>::length(kSuffix));
        const auto startDash = tail.rfind('-');
        if (startDash == std::string::npos || startDash == 0)
            continue;
        const auto pidDash = tail.rfind('-', startDash - 1);
        if (pidDash == std::string::npos)
            continue;
        const std::string host = tail.substr(0, pidDash);
        const std::string pid = tail.substr(pidDash + 1, startDash - pidDash - 1);
        const std::string start = tail.substr(startDash + 1);
        if (host != self.host || !AllDigits(pid) || !AllDigits(start))
            continue;
        if ((pid == self.pid && start == self.start) || StillRuns(pid, start))
            continue;
        stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
        const std::string path = where + "/" + name;
        struct stat status {};
        // Only the regular files this converter makes; nothing followed.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (::unlink(path.c_str()) == 0)
            removed.push_back(folder.empty() ? name : folder + "/" + name);
    }
    return removed;
}

} // namespace vela
