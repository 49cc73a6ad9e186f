#include "common/AtomicFile.h"

#include <atomic>

#include "common/Log.h"
#include "platform/Platform.h"

#include <cerrno>
#include <utility>

namespace vela {

namespace {

constexpr const char* kMarker = ".ksf2tiff-";
constexpr const char* kSuffix = ".part";

// The host as it appears in a temporary name: characters outside a plain
// host name become '_', so that the name stays one path component.
std::string HostTag()
{
    std::string host = platform::HostName();
    if (host.empty())
        return "localhost";
    for (char& c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    return host;
}

struct Identity {
    std::string host;
    std::string pid;
    std::string start;
};

const Identity& Self()
{
    static const Identity self = [] {
        const long long start = platform::OwnProcessStart();
        return Identity{HostTag(), std::to_string(platform::ProcessId()), std::to_string(start < 0 ? 0 : start)};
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

void CloseQuietly(int& fd)
{
    if (fd >= 0)
        platform::CloseFile(fd);
    fd = -1;
}

} // namespace

AtomicFile::AtomicFile(std::string finalName_)
    : finalName(std::move(finalName_)), tempPath(TempPathFor(finalName, NextSerial()))
{
}

AtomicFile::~AtomicFile()
{
    Discard();
}

std::string AtomicFile::TempPathFor(const std::string& finalName)
{
    return TempPathFor(finalName, NextSerial());
}

uint64_t AtomicFile::NextSerial()
{
    static std::atomic<uint64_t> serial{0};
    return serial.fetch_add(1) + 1;
}

std::string AtomicFile::TempPathFor(const std::string& finalName, uint64_t serial)
{
    const auto slash = finalName.find_last_of(platform::PathSeparators());
    const std::string folder = slash == std::string::npos ? std::string() : finalName.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
    const Identity& self = Self();
    // The serial makes the name this object's own: two outputs of one
    // process never share a temporary name, whatever their final names.
    const std::string tail =
        kMarker + self.host + "-" + self.pid + "-" + self.start + "." + std::to_string(serial) + kSuffix;
    // The final name is there only to tell a person what is being written;
    // where it does not fit whole, the name is left out rather than cut, so
    // that no two outputs can be made to collide.
    if (1 + base.size() + tail.size() <= platform::MaxNameLength())
        return folder + "." + base + tail;
    return folder + tail;
}

bool AtomicFile::Create()
{
    Discard();
    errno = 0;
    const platform::PathKind kind = platform::InspectPath(finalName);
    // A final name the file system refuses would fail only at the rename,
    // after the whole output was written: refused now, with its reason.
    if (kind == platform::PathKind::Missing && errno == ENAMETOOLONG)
        return false;
    if (kind == platform::PathKind::Directory) {
        errno = EISDIR;
        return false;
    }
    // A write-protected output stays protected, as when it was opened for
    // writing in place.
    if (kind == platform::PathKind::Regular && !platform::MayWrite(finalName))
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        do {
            fd = platform::CreateExclusive(tempPath);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            created = true;
            return true;
        }
        // The name carries this process's id and start time: whatever holds
        // it is stale (or planted), never another run's work.
        if (errno != EEXIST || attempt > 0)
            break;
        if (!platform::RemoveFile(tempPath)) {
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

namespace {

std::atomic<bool> syncCommits{false};

} // namespace

void AtomicFile::SyncCommits(bool sync)
{
    syncCommits = sync;
}

bool AtomicFile::Commit()
{
    if (!created) {
        errno = ENOENT;
        return false;
    }
    const bool sync = syncCommits.load();
    if (!CloseFd())
        return false;
    if (sync && !platform::SyncFile(tempPath))
        return false;
    if (!platform::RenameOver(tempPath, finalName))
        return false;
    created = false;
    // The rename is the folder's change; until the folder is on the disk a
    // power loss can undo it. The output itself is whole by now.
    if (sync && !platform::SyncFolderOf(finalName))
        LogWarning("Cannot flush the folder of '%s' to the disk: %s", finalName.c_str(),
                   platform::LastErrorText().c_str());
    return true;
}

bool AtomicFile::CloseFd()
{
    if (fd < 0)
        return true;
    const bool closed = platform::CloseFile(fd);
    fd = -1;
    return closed;
}

bool AtomicFile::Discard()
{
    CloseQuietly(fd);
    if (!created)
        return true;
    if (!platform::RemoveFile(tempPath) && errno != ENOENT)
        return false;
    created = false;
    return true;
}

std::vector<std::string> AtomicFile::RemoveLeftovers(const std::string& folder)
{
    std::vector<std::string> removed;
    const std::string where = folder.empty() ? "." : folder;
    std::vector<std::string> names;
    if (!platform::ListNames(where, names))
        return removed;
    const Identity& self = Self();
    std::vector<std::string> stale;
    for (const std::string& name : names) {
        if (name.size() < 2 || name[0] != '.' || !EndsWith(name, kSuffix))
            continue;
        // ".<final name>.ksf2tiff-…", or ".ksf2tiff-…" alone for a final
        // name too long to be part of it.
        const auto marker = name.rfind(kMarker);
        if (marker == std::string::npos)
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
        // "<start>.<serial>"; earlier versions wrote "<start>" alone.
        std::string start = tail.substr(startDash + 1);
        const auto serialDot = start.find('.');
        if (serialDot != std::string::npos) {
            if (!AllDigits(start.substr(serialDot + 1)))
                continue;
            start.resize(serialDot);
        }
        if (host != self.host || !AllDigits(pid) || !AllDigits(start))
            continue;
        if ((pid == self.pid && start == self.start) || platform::ProcessStillRuns(pid, start))
            continue;
        stale.push_back(name);
    }
    for (const std::string& name : stale) {
        const std::string path = where + "/" + name;
        // Only the regular files this converter makes; nothing followed.
        if (platform::InspectPath(path) != platform::PathKind::Regular)
            continue;
        if (platform::RemoveFile(path))
            removed.push_back(folder.empty() ? name : folder + "/" + name);
    }
    return removed;
}

} // namespace vela
