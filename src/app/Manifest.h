#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vela {

// The SHA-256 manifest of a folder, "ksf2tiff.sha256", in the format of
// `sha256sum -c`: "<64 hex digits>  <name>" a line, names relative to the
// folder, names with a backslash or a line feed escaped as sha256sum
// escapes them.
class Manifest {
public:
    static constexpr const char* kFileName = "ksf2tiff.sha256";
    // Beside the manifest and never replaced, unlike the manifest itself:
    // runs that share a folder take turns at the manifest by locking it.
    static constexpr const char* kLockFileName = ".ksf2tiff.sha256.lock";

    explicit Manifest(std::string folder);

    // Reads the folder's manifest, if there is one, for DigestOf; lines
    // that are not entries are passed over, their numbers kept for
    // NoEntryLines. False when there is none, or when what lies at its name
    // cannot be read (ReadError says why).
    bool Load();
    bool Exists() const;
    // "<folder>/ksf2tiff.sha256", as messages name it.
    std::string Path() const;
    // Why Load could not read the manifest ("it is a folder", the system's
    // words); empty when it read it or there is none.
    const std::string& ReadError() const { return readError; }
    // The numbers of the lines Load found to be no entries, in order.
    const std::vector<size_t>& NoEntryLines() const { return noEntryLines; }

    // The digest of `path` (a file of the folder, named as the converter
    // names it: folder + "/" + name), or empty.
    std::string DigestOf(const std::string& path) const;
    void Set(const std::string& path, const std::string& digest);

    // Merges the entries Set here into the manifest as it is on the disk
    // now, under the lock: this run's digests replace those of the same
    // names, every other entry stays, and lines that are not entries are
    // kept as they were after the entries (each named in a warning). The
    // new manifest, entries sorted by name, replaces the old atomically.
    // Nothing is written, and no file made, when nothing was Set or the
    // manifest holds every entry Set already. False (logged) when the lock
    // cannot be taken or the manifest cannot be read or written.
    bool Write() const;

private:
    // A manifest's text: its entries (name -> digest), and the lines that
    // are not entries with their line numbers, in order.
    struct Content {
        std::map<std::string, std::string> entries;
        std::vector<std::pair<size_t, std::string>> otherLines;
    };
    static Content Parse(const std::string& text);

    std::string NameOf(const std::string& path) const;

    std::string folder;
    std::map<std::string, std::string> entries; // name -> digest: loaded, then Set
    std::map<std::string, std::string> ownEntries; // those Set
    std::string readError;
    std::vector<size_t> noEntryLines;
};

// Files held against a loaded manifest, as --check holds them: each file is
// hashed at most once, however often it is asked about (an output is looked
// at before its pages are compared and again to explain a difference).
class ManifestProof {
public:
    explicit ManifestProof(const Manifest& manifest);

    enum class Verdict {
        NoEntry,    // the manifest names no such file: nothing to prove
        NotAFile,   // nothing, or no regular file, at the name: not read
        Equal,      // its SHA-256 is the manifest's
        Differs,    // changed since its digest was taken
        Unreadable, // it cannot be read to its end (Reason says why)
    };
    // The file at `path`, named as the converter names it (see DigestOf).
    Verdict Of(const std::string& path);
    // The system's words for why `path` could not be read, after Of.
    std::string Reason(const std::string& path) const;

private:
    struct Finding {
        Verdict verdict;
        std::string reason;
    };
    const Manifest& manifest;
    std::map<std::string, Finding> found; // path -> what Of found
};

} // namespace vela
