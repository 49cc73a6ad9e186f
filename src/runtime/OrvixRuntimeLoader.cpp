/*
 * Keeps the single loader for the camera driver and binds its entry points in three groups of
 * differing strictness. A missing core entry throws unless the load is silent, while a missing
 * metadata or optional entry just leaves a null slot. LoadSymbols needs the library to be open
 * already, and its result covers all three groups.
 */
#include "runtime/OrvixRuntimeLoader.h"

#include "platform/Platform.h"
#include "runtime/SymbolResolution.h"

#include <new>

namespace vela {

namespace {
OrvixRuntimeLoader* instance = nullptr;
}

OrvixRuntimeLoader* OrvixRuntimeLoader::GetInstance()
{
    if (!instance)
        instance = new (std::nothrow) OrvixRuntimeLoader();
    return instance;
}

void OrvixRuntimeLoader::ReleaseInstance()
{
    // The destructor leaves the library open, so Unload has to be called before this.
    delete instance;
    instance = nullptr;
}

std::string OrvixRuntimeLoader::LibraryFileName()
{
    return platform::LibraryFileName(std::string("orvix") + (platform::Uses32BitDriver() ? "32" : "64"));
}

void OrvixRuntimeLoader::Load() { Load(LibraryFileName()); }

void OrvixRuntimeLoader::Unload()
{
    // Drops the driver's function pointers while the code they point to is still mapped.
    symbols.reset();
    RuntimeLoader::Unload();
}

bool OrvixRuntimeLoader::LoadSymbols(bool silent)
{
    if (symbols)
        return true;

    symbols.reset(new (std::nothrow) OrvixSymbols());
    if (!symbols)
        throw Exception("Failed to allocate resources for library loading");
    OrvixSymbols& table = *symbols;

#define VELA_RESOLVE_CORE(name) detail::ResolveEntry(*this, table.name, #name, silent, false);
    VELA_ORVIX_CORE_SYMBOLS(VELA_RESOLVE_CORE)
#undef VELA_RESOLVE_CORE

    metadataSupported = true;
// Starting from true, one missing entry turns the flag false for good: with five of the six found
// it ends false, though those five slots stay filled.
#define VELA_RESOLVE_METADATA(name)                                                                                    \
    detail::ResolveEntry(*this, table.name, #name, silent, true);                                                      \
    metadataSupported = metadataSupported && table.name != nullptr;
    VELA_ORVIX_METADATA_SYMBOLS(VELA_RESOLVE_METADATA)
#undef VELA_RESOLVE_METADATA

#define VELA_RESOLVE_OPTIONAL(name) detail::ResolveEntry(*this, table.name, #name, silent, true);
    VELA_ORVIX_OPTIONAL_SYMBOLS(VELA_RESOLVE_OPTIONAL)
#undef VELA_RESOLVE_OPTIONAL

    bool complete = true;
// A driver without an optional entry therefore gives false even when nothing was thrown, so false
// alone does not mean the driver is unusable.
#define VELA_CHECK_ENTRY(name) complete = complete && table.name != nullptr;
    VELA_ORVIX_CORE_SYMBOLS(VELA_CHECK_ENTRY)
    VELA_ORVIX_METADATA_SYMBOLS(VELA_CHECK_ENTRY)
    VELA_ORVIX_OPTIONAL_SYMBOLS(VELA_CHECK_ENTRY)
#undef VELA_CHECK_ENTRY
    return complete;
}

} // namespace vela
