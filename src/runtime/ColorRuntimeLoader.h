#pragma once

#include "runtime/ColorSymbols.h"
#include "runtime/RuntimeLoader.h"

#include <memory>
#include <string>

namespace vela {

// Binds the colour helper library (optional: only full processing of colour
// frames needs it).
class ColorRuntimeLoader : public RuntimeLoader {
public:
    static ColorRuntimeLoader* GetInstance();
    static void ReleaseInstance();

    // liborvix_helper_color_v2.so; the digit is the major version start-up
    // requires of the library.
    static std::string LibraryFileName();
    static constexpr unsigned kRequiredMajor = 2;

    using RuntimeLoader::Load;
    void Load();
    void Unload() override;
    bool LoadSymbols(bool silent) override;

    const ColorSymbols* GetSymbols() const { return symbols.get(); }
    // The bound library's entries, or nullptr while it is not loaded.
    static const ColorSymbols* LoadedSymbols();
    // The library's last error text for this thread; empty when the library
    // has no such entry.
    static std::string LastErrorText(const ColorSymbols& symbols);
    // Writes `wanted` into the context's public fields and has the library
    // accept them. When it refuses (or is not loaded), the fields go back to
    // what they were, so they keep describing the settings the library still
    // works with and the same request is refused again next time, instead of
    // passing as "no change". The library's error text stays for the caller
    // to log.
    static bool ApplyContextChanges(OzColorContext* context, const OzColorContextFields& wanted);

    ~ColorRuntimeLoader() override = default;

private:
    ColorRuntimeLoader() = default;

    std::unique_ptr<ColorSymbols> symbols;
};

} // namespace vela
