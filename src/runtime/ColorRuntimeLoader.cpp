/*
 * Keeps one process-wide loader for the colour helper library and the table of function pointers
 * bound from it. The inherited Load opens the library, then LoadSymbols allocates the table and
 * fills it entry by entry; LoadedSymbols hands that table to callers, and ApplyContextChanges
 * calls the library through it. Unload drops the table before the library is closed, so code
 * holding a table pointer must be finished with it by then.
 */
#include "runtime/ColorRuntimeLoader.h"

#include "platform/Platform.h"
#include "runtime/SymbolResolution.h"

#include <new>
#include <vector>

namespace vela {

namespace {
ColorRuntimeLoader* instance = nullptr;
}

ColorRuntimeLoader* ColorRuntimeLoader::GetInstance()
{
    if (!instance)
        instance = new (std::nothrow) ColorRuntimeLoader();
    return instance;
}

// Creates the loader if there is none yet but loads nothing, so a null result is normal and
// callers must test for it.
const ColorSymbols* ColorRuntimeLoader::LoadedSymbols()
{
    const ColorRuntimeLoader* loader = GetInstance();
    return loader ? loader->GetSymbols() : nullptr;
}

std::string ColorRuntimeLoader::LastErrorText(const ColorSymbols& symbols)
{
    if (!symbols.oz_color_get_last_error_message)
        return {};
    // The zero fill makes the result an empty string when the library writes nothing into the
    // buffer.
    std::vector<char> buffer(OZ_COLOR_ERROR_TEXT_SIZE, '\0');
    uint32_t size = static_cast<uint32_t>(buffer.size());
    symbols.oz_color_get_last_error_message(buffer.data(), &size);
    buffer.back() = '\0'; // a text that fills the buffer is cut, not run past
    return buffer.data();
}

bool ColorRuntimeLoader::ApplyContextChanges(OzColorContext* context, const OzColorContextFields& wanted)
{
    auto* fields = reinterpret_cast<OzColorContextFields*>(context);
    // The copy has to be taken before the overwrite, since it is the only record of the settings
    // to restore on refusal.
    const OzColorContextFields previous = *fields;
    *fields = wanted;
    const ColorSymbols* symbols = LoadedSymbols();
    // Zero is the library's success code here; another code, or no table at all, falls through to
    // the restore.
    if (symbols && symbols->oz_color_context_apply_changes(context) == 0)
        return true;
    *fields = previous;
    return false;
}

void ColorRuntimeLoader::ReleaseInstance()
{
    // Deleting does not close the library, so Unload must come first; pointers from GetInstance
    // and GetSymbols dangle afterwards.
    delete instance;
    instance = nullptr;
}

std::string ColorRuntimeLoader::LibraryFileName()
{
    return platform::LibraryFileName("orvix_helper_color_v" + std::to_string(kRequiredMajor));
}

void ColorRuntimeLoader::Load() { Load(LibraryFileName()); }

void ColorRuntimeLoader::Unload()
{
    // The entries point into the library's code, so they go before it is closed, and they are gone
    // even if the base Unload throws.
    symbols.reset();
    RuntimeLoader::Unload();
}

bool ColorRuntimeLoader::LoadSymbols(bool silent)
{
    if (symbols)
        return true;

    symbols.reset(new (std::nothrow) ColorSymbols());
    if (!symbols)
        throw Exception("Failed to allocate resources for library loading");
    ColorSymbols& table = *symbols;

    // Table order, except that the combined debayer-and-balance entry is
    // resolved before the plain white balance: it decides which missing
    // entry is reported first.
#define VELA_RESOLVE(name) detail::ResolveEntry(*this, table.name, #name, silent, false);
    VELA_RESOLVE(oz_color_get_lib_version)
    VELA_RESOLVE(oz_color_get_last_error_message)
    VELA_RESOLVE(oz_color_get_error_message)
    VELA_RESOLVE(oz_color_context_create)
    VELA_RESOLVE(oz_color_context_release)
    VELA_RESOLVE(oz_color_context_apply_changes)
    VELA_RESOLVE(oz_color_debayer)
    VELA_RESOLVE(oz_color_debayer_and_white_balance)
    VELA_RESOLVE(oz_color_white_balance)
    VELA_RESOLVE(oz_color_auto_exposure)
    VELA_RESOLVE(oz_color_auto_exposure_abort)
    VELA_RESOLVE(oz_color_auto_white_balance)
    VELA_RESOLVE(oz_color_auto_exposure_and_white_balance)
    VELA_RESOLVE(oz_color_convert_format)
    VELA_RESOLVE(oz_color_buffer_alloc)
    VELA_RESOLVE(oz_color_buffer_free)
#undef VELA_RESOLVE

    bool complete = true;
#define VELA_CHECK_ENTRY(name) complete = complete && table.name != nullptr;
    // This walks the list in the header, while the resolving above is written out by hand: an
    // entry added to the list alone stays null and makes the result false.
    VELA_COLOR_SYMBOLS(VELA_CHECK_ENTRY)
#undef VELA_CHECK_ENTRY
    return complete;
}

} // namespace vela
