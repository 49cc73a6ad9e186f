#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vela {

// An output written under a temporary name next to its final one and given
// the final name only once it is whole. A run killed at any instant leaves
// either no file or the earlier file under the final name, never a part of
// one; a failed output leaves an earlier file untouched.
//
// The temporary file is created exclusively and never through a symbolic
// link, in the same folder (so the rename is atomic), under a name no run
// takes for an input or an output:
//
//   .<final name>.ksf2tiff-<host>-<process id>-<process start>.<serial>.part
//
// The serial is unique within the process, so every object has a name of
// its own. A final name too long to fit one path component with the rest
// is left out (".ksf2tiff-…"), never cut: cut names of two outputs could be
// the same.
//
// The host, the process id and its start time (clock ticks since boot on
// Linux, the creation time on Windows) let a later run tell a leftover of a
// dead process from the work of a live one.
class AtomicFile {
public:
    explicit AtomicFile(std::string finalName);
    // Removes the temporary file unless it was committed.
    ~AtomicFile();

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file for writing. False with errno set when it
    // cannot be created, or when the final name is a folder (EISDIR) or an
    // existing file this user may not write (EACCES): such an output was
    // refused before it was written atomically, and still is.
    bool Create();

    // The descriptor of the temporary file; ReleaseFd hands it over, and the
    // receiver closes it.
    int Fd() const { return fd; }
    int ReleaseFd();

    const std::string& FinalName() const { return finalName; }
    const std::string& TempPath() const { return tempPath; }

    // Closes the descriptor, if still held: false with errno set when the
    // system reports a late write failure (a network file system may report
    // one only here). Commit then renames without closing again.
    bool CloseFd();

    // Closes the descriptor (if still held) and renames the temporary file to
    // the final name, replacing whatever is there (a symbolic link included,
    // which is replaced, not followed). False with errno set when either
    // fails; the temporary file is then still there for Discard.
    bool Commit();
    // Closes the descriptor and removes the temporary file. True when no
    // temporary file is left.
    bool Discard();

    // From now on, every Commit flushes the file to the disk before the
    // rename and the folder after it: after a power loss the final name
    // holds the earlier file or the whole new one (--sync).
    static void SyncCommits(bool sync);

    // A fresh temporary name for `finalName` in this process (each call
    // takes the next serial).
    static std::string TempPathFor(const std::string& finalName);

    // Removes leftovers in `folder` of processes of this host that no longer
    // run, and returns their paths. Leftovers of other hosts, of live
    // processes and names that merely look alike are left alone.
    static std::vector<std::string> RemoveLeftovers(const std::string& folder);

private:
    static uint64_t NextSerial();
    static std::string TempPathFor(const std::string& finalName, uint64_t serial);

    std::string finalName;
    std::string tempPath;
    int fd = -1;
    bool created = false;
};

} // namespace vela
