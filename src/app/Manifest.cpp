#include "app/Manifest.h"

#include "app/OutputFile.h"
#include "common/AtomicFile.h"
#include "common/Log.h"
#include "common/Sha256.h"
#include "platform/Platform.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <sstream>

namespace vela {

namespace {

bool IsDigest(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string Unescape(const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            out += name[i + 1] == 'n' ? '\n' : name[i + 1];
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

} // namespace

Manifest::Manifest(std::string folder_) : folder(std::move(folder_)) {}

bool Manifest::Exists() const
{
    return platform::InspectPath(Path()) == platform::PathKind::Regular;
}

Manifest::Content Manifest::Parse(const std::string& text)
{
    Content content;
    std::istringstream in(text);
    size_t number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        std::string line = raw;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const bool escaped = line[0] == '\\';
        if (escaped)
            line.erase(0, 1);
        // "<digest>  <name>" (text mode) or "<digest> *<name>" (binary).
        if (line.size() < 67 || !IsDigest(line.substr(0, 64)) || line[64] != ' ' ||
            (line[65] != ' ' && line[65] != '*')) {
            content.otherLines.emplace_back(number, raw);
            continue;
        }
        std::string name = line.substr(66);
        if (escaped)
            name = Unescape(name);
        std::string digest = line.substr(0, 64);
        for (char& c : digest)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        content.entries[name] = digest;
    }
    return content;
}

std::string Manifest::Path() const
{
    return folder + "/" + kFileName;
}

bool Manifest::Load()
{
    readError.clear();
    noEntryLines.clear();
    switch (platform::InspectPath(Path())) {
    case platform::PathKind::Missing: return false;
    case platform::PathKind::Directory: readError = "it is a folder"; return false;
    // Not followed: a device or a pipe at the name could hold the read forever.
    case platform::PathKind::Other: readError = "it is not a regular file (a link or a device)"; return false;
    case platform::PathKind::Regular: break;
    }
    std::string text;
    if (!ReadWholeFile(Path(), text)) {
        readError = platform::LastErrorText();
        return false;
    }
    Content content = Parse(text);
    entries = std::move(content.entries);
    for (const auto& other : content.otherLines)
        noEntryLines.push_back(other.first);
    return true;
}

std::string Manifest::NameOf(const std::string& path) const
{
    // A file of another folder (a recording converted into --output-dir)
    // by its absolute path: sha256sum reads names from where it runs.
    const std::string prefix = folder + "/";
    if (path.compare(0, prefix.size(), prefix) == 0)
        return path.substr(prefix.size());
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(path), error);
    if (error)
        return path;
    const auto text = absolute.lexically_normal().u8string();
    return std::string(text.begin(), text.end());
}

std::string Manifest::DigestOf(const std::string& path) const
{
    const auto found = entries.find(NameOf(path));
    return found == entries.end() ? std::string() : found->second;
}

void Manifest::Set(const std::string& path, const std::string& digest)
{
    const std::string name = NameOf(path);
    entries[name] = digest;
    ownEntries[name] = digest;
}

bool Manifest::Write() const
{
    const std::string path = Path();
    // A run that finished nothing knows nothing new: an empty manifest, or
    // one rewritten from what this run loaded, would only lose entries.
    if (ownEntries.empty()) {
        LogInfo("Left the manifest '%s' as it was: this run finished no file", path.c_str());
        return true;
    }
    // Another run may have written the manifest since this one loaded it:
    // what is merged is what is there under the lock. The lock is on a file
    // of its own, as the manifest itself is replaced by a rename, and a run
    // waiting on the file replaced would read the old one.
    const std::string lockPath = folder + "/" + kLockFileName;
    const int lock = platform::LockExclusive(lockPath, [&] {
        LogInfo("Waiting for another run to finish writing the manifest '%s'", path.c_str());
    });
    if (lock < 0) {
        LogError("Cannot write the manifest '%s': cannot lock '%s': %s", path.c_str(), lockPath.c_str(),
                 platform::LastErrorText().c_str());
        return false;
    }
    struct Unlock {
        int fd;
        ~Unlock() { platform::Unlock(fd); }
    } unlock{lock};

    std::string text;
    if (!ReadWholeFile(path, text)) {
        // A manifest that cannot be read is not replaced: its entries would be lost.
        if (errno != ENOENT) {
            LogError("Cannot write the manifest '%s': cannot read it: %s", path.c_str(),
                     platform::LastErrorText().c_str());
            return false;
        }
        text.clear();
    }
    Content merged = Parse(text);
    size_t changed = 0;
    for (const auto& [name, digest] : ownEntries) {
        std::string& held = merged.entries[name];
        if (held != digest)
            ++changed;
        held = digest;
    }
    if (changed == 0) {
        LogInfo("The manifest '%s' holds this run's %zu entries already", path.c_str(), ownEntries.size());
        return true;
    }

    text.clear();
    for (const auto& [name, digest] : merged.entries) {
        // sha256sum's escape: a leading backslash, then \\ and \n in the name.
        if (name.find_first_of("\\\n") != std::string::npos) {
            std::string escaped;
            for (const char c : name)
                escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
            text += "\\" + digest + "  " + escaped + "\n";
        } else {
            text += digest + "  " + name + "\n";
        }
    }
    // Lines this converter cannot read may mean something to whoever wrote
    // them; sha256sum passes over them with a warning.
    for (const auto& [number, line] : merged.otherLines) {
        LogWarning("Line %zu of the manifest '%s' is no entry: kept as it is, after the entries", number,
                   path.c_str());
        text += line + "\n";
    }
    AtomicFile file(path);
    if (!file.Create()) {
        LogFileError("create", path, errno);
        LogError("Cannot write the manifest '%s'", path.c_str());
        return false;
    }
    if (!WriteAll(file.Fd(), text) || !file.CloseFd()) {
        LogFileError("write", path, errno);
        LogError("Cannot write the manifest '%s'", path.c_str());
        file.Discard();
        return false;
    }
    if (!file.Commit()) {
        LogError("Cannot rename '%s' to '%s': %s", file.TempPath().c_str(), path.c_str(),
                 platform::LastErrorText().c_str());
        file.Discard();
        return false;
    }
    LogInfo("Wrote the manifest '%s' with %zu entries, %zu of them new or changed by this run", path.c_str(),
            merged.entries.size(), changed);
    return true;
}

ManifestProof::ManifestProof(const Manifest& manifest_) : manifest(manifest_) {}

ManifestProof::Verdict ManifestProof::Of(const std::string& path)
{
    const auto known = found.find(path);
    if (known != found.end())
        return known->second.verdict;
    Finding finding{Verdict::NoEntry, {}};
    const std::string recorded = manifest.DigestOf(path);
    if (recorded.empty()) {
        // Not read: the manifest may come from a run with other outputs.
    } else if (platform::InspectPath(path) != platform::PathKind::Regular) {
        finding.verdict = Verdict::NotAFile;
    } else if (const std::string digest = Sha256::OfFile(path); digest.empty()) {
        finding = {Verdict::Unreadable, platform::LastErrorText()};
    } else {
        finding.verdict = digest == recorded ? Verdict::Equal : Verdict::Differs;
    }
    found.emplace(path, finding);
    return finding.verdict;
}

std::string ManifestProof::Reason(const std::string& path) const
{
    const auto known = found.find(path);
    return known == found.end() ? std::string() : known->second.reason;
}

} // namespace vela
