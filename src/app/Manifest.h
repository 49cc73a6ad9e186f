#pragma once

#include <map>
#include <string>

namespace vela {

// The SHA-256 manifest of a folder, "ksf2tiff.sha256", in the format of
// `sha256sum -c`: "<64 hex digits>  <name>" a line, names relative to the
// folder, names with a backslash or a line feed escaped as sha256sum
// escapes them.
class Manifest {
public:
    static constexpr const char* kFileName = "ksf2tiff.sha256";

    explicit Manifest(std::string folder);

    // Reads the folder's manifest, if there is one; lines that are not
    // entries are dropped. False when there is none.
    bool Load();
    bool Exists() const;

    // The digest of `path` (a file of the folder, named as the converter
    // names it: folder + "/" + name), or empty.
    std::string DigestOf(const std::string& path) const;
    void Set(const std::string& path, const std::string& digest);

    // Replaces the manifest atomically with every entry, sorted by name.
    // False (logged) when it cannot be written.
    bool Write() const;

private:
    std::string NameOf(const std::string& path) const;

    std::string folder;
    std::map<std::string, std::string> entries; // name -> digest
};

} // namespace vela
