#include "runtime/RuntimeLoader.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>

namespace vela {

std::string SystemErrorText(const char* dlError)
{
    std::string text;
    if (dlError && *dlError)
        text = dlError;
    else if (errno != 0)
        text = std::strerror(errno);
    else
        text = "Unknown error";

    std::string oneLine;
    oneLine.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            oneLine += c;
    return oneLine;
}

namespace {

// The path the dynamic linker loaded `handle` from, made absolute; empty when
// it cannot be told.
std::string LoadedObjectPath(void* handle)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
        return std::string();
    std::error_code error;
    const auto absolute = std::filesystem::absolute(map->l_name, error);
    return error ? std::string(map->l_name) : absolute.string();
}

} // namespace

void RuntimeLoader::Load(const std::string& name)
{
    if (moduleHandle)
        throw Exception("Library already loaded: '" + fullPath + "'");

    dlerror();
    moduleHandle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!moduleHandle)
        throw Exception("Unable to load library '" + name + "' (" + SystemErrorText(dlerror()) + ")");

    dlerror();
    errno = 0;
    const std::string full = LoadedObjectPath(moduleHandle);
    if (full.empty())
        throw Exception("Failed to get full path for library '" + name + "' (" + SystemErrorText(dlerror()) + ")");

    const auto separator = full.find_last_of("\\/");
    fullPath = full;
    if (separator == std::string::npos) {
        fileName = full;
        path.clear();
    } else {
        fileName = full.substr(separator + 1);
        path = full.substr(0, separator + 1);
    }
}

bool RuntimeLoader::IsLoaded() const { return moduleHandle != nullptr; }

void RuntimeLoader::Unload()
{
    if (!moduleHandle)
        throw Exception("No library loaded");

    std::string failure;
    dlerror();
    if (dlclose(moduleHandle) != 0)
        failure = "Failed to unload library '" + fullPath + "' (" + SystemErrorText(dlerror()) + ")";

    // Unloaded either way: a handle that dlclose refused is not retried.
    moduleHandle = nullptr;
    fileName.clear();
    path.clear();
    fullPath.clear();

    if (!failure.empty())
        throw Exception(failure);
}

void* RuntimeLoader::GetSymbol(const std::string& name, bool silent) const
{
    if (!moduleHandle)
        throw Exception("No library loaded");

    void* address = dlsym(moduleHandle, name.c_str());
    if (address || silent)
        return address;
    throw Exception("Failed to load symbol '" + name + "' from '" + fullPath + "'");
}

} // namespace vela
