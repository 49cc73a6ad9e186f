#pragma once

#include "runtime/OrvixSymbols.h"
#include "runtime/RuntimeLoader.h"

#include <memory>

namespace vela {

// Binds the camera driver library (mandatory for the converter).
class OrvixRuntimeLoader : public RuntimeLoader {
public:
    static OrvixRuntimeLoader* GetInstance();
    static void ReleaseInstance();

    // The file name this build loads: liborvix64.so, or liborvix32.so in a
    // 32-bit build.
    static std::string LibraryFileName();

    using RuntimeLoader::Load;
    void Load();
    void Unload() override;
    bool LoadSymbols(bool silent) override;

    const OrvixSymbols* GetSymbols() const { return symbols.get(); }
    bool IsMetadataSupported() const { return metadataSupported; }

    ~OrvixRuntimeLoader() override = default;

private:
    OrvixRuntimeLoader() = default;

    std::unique_ptr<OrvixSymbols> symbols;
    bool metadataSupported = false;
};

} // namespace vela
