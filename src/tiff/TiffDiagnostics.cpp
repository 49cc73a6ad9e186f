/*
 * Both handlers have TiffLine build the whole message as one string before it reaches the log, so
 * each message is a single entry.
 */
#include "tiff/TiffDiagnostics.h"

#include "common/Log.h"

#include <cstdarg>
#include <string>
#include <tiffio.h>

namespace vela {

namespace {

// The line libtiff's default handler would print, without its line feed.
std::string TiffLine(const char* module, const char* lead, const char* format, va_list args)
{
    std::string line;
    // libtiff may pass a null module; the line then starts with the lead.
    if (module) {
        line += module;
        line += ": ";
    }
    line += lead;
    line += ExpandMessage(format, args);
    line += '.';
    return line;
}

void OnTiffError(const char* module, const char* format, va_list args)
{
    Log::GetInstance().Add(Log::Level::Error, TiffLine(module, "", format, args), true);
}

void OnTiffWarning(const char* module, const char* format, va_list args)
{
    Log::GetInstance().Add(Log::Level::Warning, TiffLine(module, "Warning, ", format, args), true);
}

} // namespace

void InstallTiffDiagnostics()
{
    // These handlers are global to the process, and the previous ones returned here are not kept.
    TIFFSetErrorHandler(OnTiffError);
    TIFFSetWarningHandler(OnTiffWarning);
}

} // namespace vela
