#pragma once

#include "runtime/ColorSymbols.h"
#include "runtime/RuntimeLoader.h"

#include <memory>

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

    ~ColorRuntimeLoader() override = default;

private:
    ColorRuntimeLoader() = default;

    std::unique_ptr<ColorSymbols> symbols;
};

} // namespace vela
