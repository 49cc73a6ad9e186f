#pragma once

#include <string>

namespace vela {

class ColorRuntimeLoader;
class OrvixRuntimeLoader;

// Binding the camera driver and the colour helper at start-up, as the
// converter does and as the Python module does on import: each library
// loaded, its entry points resolved, its version checked, with the
// converter's lines ("Found ...", "Path '...'", the version) logged.

// The driver: false (logged) when it cannot be bound; the converter cannot
// run without it.
bool BindDriver(OrvixRuntimeLoader& orvix);
// The colour helper, which only full processing of colour recordings
// needs: where it cannot be bound it is left unloaded (logged).
void BindColorHelper(ColorRuntimeLoader& color);
// The versions found by the two, "not loaded" before.
const std::string& DriverVersion();
const std::string& ColorHelperVersion();
// Unloads a library bound by them; a failure is logged.
void UnloadLogged(OrvixRuntimeLoader& orvix);
void UnloadLogged(ColorRuntimeLoader& color);

} // namespace vela
