#pragma once

#include <stdexcept>
#include <string>

namespace vela {

// Loads one shared library at run time, remembers where the dynamic linker
// found it and resolves its entry points. Subclasses bind a particular
// library and own its table of entry points.
class RuntimeLoader {
public:
    class Exception : public std::runtime_error {
    public:
        explicit Exception(const char* message) : std::runtime_error(message) {}
        explicit Exception(const std::string& message) : std::runtime_error(message) {}
    };

    // Does not unload: the owner unloads explicitly before destroying.
    virtual ~RuntimeLoader() = default;

    virtual void Load(const std::string& fileName);
    virtual bool IsLoaded() const;
    virtual void Unload();
    // True when every entry point of the subclass's table was found.
    virtual bool LoadSymbols(bool silent) = 0;

    // Address of one exported entry point; null only when `silent` and the
    // name is not exported.
    void* GetSymbol(const std::string& name, bool silent) const;

    const std::string& GetFileName() const { return fileName; }
    const std::string& GetPath() const { return path; }
    const std::string& GetFullPath() const { return fullPath; }

    RuntimeLoader(const RuntimeLoader&) = delete;
    RuntimeLoader& operator=(const RuntimeLoader&) = delete;

protected:
    RuntimeLoader() = default;

private:
    void* moduleHandle = nullptr;
    std::string fileName;
    std::string path;
    std::string fullPath;
};

// The dynamic linker's last error text (or errno's when no dl call failed),
// "Unknown error" when there is none, with carriage returns and line feeds
// removed so that it fits on one log line.
std::string SystemErrorText(const char* dlError);

} // namespace vela
