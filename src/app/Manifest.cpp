#include "app/Manifest.h"

#include "app/OutputFile.h"
#include "common/AtomicFile.h"
#include "common/Log.h"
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
    return platform::InspectPath(folder + "/" + kFileName) == platform::PathKind::Regular;
}

bool Manifest::Load()
{
    std::string text;
    if (!Exists() || !ReadWholeFile(folder + "/" + kFileName, text))
        return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const bool escaped = !line.empty() && line[0] == '\\';
        if (escaped)
            line.erase(0, 1);
        // "<digest>  <name>" (text mode) or "<digest> *<name>" (binary).
        if (line.size() < 67 || !IsDigest(line.substr(0, 64)) || line[64] != ' ' ||
            (line[65] != ' ' && line[65] != '*'))
            continue;
        std::string name = line.substr(66);
        if (escaped)
            name = Unescape(name);
        std::string digest = line.substr(0, 64);
        for (char& c : digest)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        entries[name] = digest;
    }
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
    entries[NameOf(path)] = digest;
}

bool Manifest::Write() const
{
    std::string text;
    for (const auto& [name, digest] : entries) {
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
    const std::string path = folder + "/" + kFileName;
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
    LogInfo("Wrote the manifest '%s' with %zu entries", path.c_str(), entries.size());
    return true;
}

} // namespace vela
