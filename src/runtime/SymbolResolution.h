#pragma once

#include "runtime/RuntimeLoader.h"

namespace vela::detail {

// Stores the address of `name` into a typed entry slot. A missing entry throws
// unless `silent`; with `swallow` any loader exception leaves the slot null.
template <class Fn>
void ResolveEntry(const RuntimeLoader& loader, Fn& slot, const char* name, bool silent, bool swallow)
{
    try {
        slot = reinterpret_cast<Fn>(loader.GetSymbol(name, silent));
    } catch (const RuntimeLoader::Exception&) {
        if (!silent && !swallow)
            throw;
        slot = nullptr;
    }
}

} // namespace vela::detail
