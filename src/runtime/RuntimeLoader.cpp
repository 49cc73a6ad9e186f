/*
 * Opens one shared library through the platform layer, records where it was found and looks up its
 * exported names. The module handle decides the state: Load demands that it is null, while Unload
 * and GetSymbol demand that it is set, and a breach throws. Failures surface as Exception with the
 * system's error text flattened to one line.
 */
#include "runtime/RuntimeLoader.h"

#include "platform/Platform.h"

#include <cerrno>
#include <cstring>

namespace vela {

std::string SystemErrorText(const char* dlError)
{
    std::string text;
    // A null or empty linker text falls back to errno, and errno zero to the fixed text.
    if (dlError && *dlError)
        text = dlError;
    else if (errno != 0)
        text = std::strerror(errno);
    else
        text = "Unknown error";

    return platform::OneLine(text);
}

void RuntimeLoader::Load(const std::string& name)
{
    if (moduleHandle)
        throw Exception("Library already loaded: '" + fullPath + "'");

    moduleHandle = platform::OpenLibrary(name);
    // The handle is still null after this failure, so Load may be tried again.
    if (!moduleHandle)
        throw Exception("Unable to load library '" + name + "' (" + SystemErrorText(platform::LastLibraryError()) +
                        ")");

    const std::string full = platform::LibraryPath(moduleHandle);
    if (full.empty())
        throw Exception("Failed to get full path for library '" + name + "' (" +
                        SystemErrorText(platform::LastLibraryError()) + ")");

    // Both separator styles count. "/usr/lib/liborvix64.so" splits after index 8 into path
    // "/usr/lib/", which keeps its trailing slash, and file name "liborvix64.so".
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

    // The message is built while fullPath still holds the name and thrown only after the state is
    // cleared, so the loader counts as unloaded even when this throws.
    std::string failure;
    if (!platform::CloseLibrary(moduleHandle))
        failure = "Failed to unload library '" + fullPath + "' (" + SystemErrorText(platform::LastLibraryError()) + ")";

    // Unloaded either way: a handle that the system refused is not retried.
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

    void* address = platform::LibrarySymbol(moduleHandle, name.c_str());
    if (address || silent)
        return address;
    throw Exception("Failed to load symbol '" + name + "' from '" + fullPath + "'");
}

} // namespace vela
