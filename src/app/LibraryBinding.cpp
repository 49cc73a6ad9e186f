/*
 * Loads two runtime libraries, resolves their entry points and queries their versions, leaving a
 * library unloaded when a step throws or its version is not accepted. Both binders log through the
 * same helper and leave the version text in strings shared across the file, which the accessors
 * return. Those strings change only on a successful bind, so the accessors are useful after the
 * binders have run.
 */
#include "app/LibraryBinding.h"

#include "common/Log.h"
#include "runtime/ColorRuntimeLoader.h"
#include "runtime/OrvixRuntimeLoader.h"

namespace vela {

namespace {

const char* const kSeparator = "-------------------";

void ReportLibrary(const RuntimeLoader& loader)
{
    LogInfo("%s", kSeparator);
    LogInfo("Found %s", loader.GetFileName().c_str());
    LogInfo("Path '%s'", loader.GetPath().c_str());
}

// Stops a loader exception here, because the binders also unload from inside their own catch
// blocks, where a second exception would escape to the caller.
template <class Loader> void UnloadLoggedAs(Loader& loader)
{
    try {
        loader.Unload();
    } catch (const RuntimeLoader::Exception& e) {
        LogError("%s", e.what());
    }
}

// The bound libraries' versions, for --version.
std::string driverVersion = "not loaded";
std::string colorVersion = "not loaded";

} // namespace

bool BindDriver(OrvixRuntimeLoader& orvix)
{
    try {
        orvix.Load();
        orvix.LoadSymbols(false);
        ReportLibrary(orvix);

        uint16_t version = 0;
        if (orvix.GetSymbols()->ox_orvix_get_ver(&version) == 1) {
            // Major is the high byte, minor and patch are four bits each: 0x0123 gives "1.2.3".
            driverVersion = std::to_string((version >> 8) & 0xFFu) + "." + std::to_string((version >> 4) & 0x0Fu) +
                            "." + std::to_string(version & 0x0Fu);
            LogInfo("ORVIX version %s", driverVersion.c_str());
        } else {
            LogError("ORVIX version UNKNOWN, library unloaded");
            UnloadLogged(orvix);
        }
    } catch (const RuntimeLoader::Exception& e) {
        // Load and LoadSymbols share this handler; the loader's state tells which message applies
        // and whether there is anything to unload.
        if (orvix.IsLoaded()) {
            LogError("Failed to load some symbols from ORVIX library, library unloaded (%s)", e.what());
            UnloadLogged(orvix);
        } else {
            LogError("Failed to load ORVIX library (%s)", e.what());
        }
    }
    return orvix.IsLoaded();
}

void BindColorHelper(ColorRuntimeLoader& color)
{
    try {
        color.Load();
        ReportLibrary(color);
        color.LoadSymbols(false);

        uint16_t major = 0, minor = 0, build = 0;
        // Zero means success here, whereas the driver's version call reports success with 1.
        if (color.GetSymbols()->oz_color_get_lib_version(&major, &minor, &build) != 0) {
            LogError("Version UNKNOWN, library unloaded");
            UnloadLogged(color);
            return;
        }
        LogInfo("Version %u.%u.%u", major, minor, build);
        // The major version must match exactly, while the minor is a lower bound: x.0.9 is
        // refused, x.1.0 accepted.
        if (major != ColorRuntimeLoader::kRequiredMajor) {
            LogError("Required major version %u.x.x, library unloaded", ColorRuntimeLoader::kRequiredMajor);
            UnloadLogged(color);
        } else if (minor < 1) {
            LogError("Required minor version x.%u.x or newer, library unloaded", 1u);
            UnloadLogged(color);
        } else {
            colorVersion = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
        }
    } catch (const RuntimeLoader::Exception& e) {
        if (color.IsLoaded()) {
            LogWarning("Failed to load some symbols from color helper library, library unloaded (%s)", e.what());
            UnloadLogged(color);
        }
    }
}

const std::string& DriverVersion()
{
    return driverVersion;
}

const std::string& ColorHelperVersion()
{
    return colorVersion;
}

void UnloadLogged(OrvixRuntimeLoader& orvix)
{
    UnloadLoggedAs(orvix);
}

void UnloadLogged(ColorRuntimeLoader& color)
{
    UnloadLoggedAs(color);
}

} // namespace vela
