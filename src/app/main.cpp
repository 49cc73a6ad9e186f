// ksf2tiff: converts the KSF recordings of one folder to TIFF (and particle
// CSV). Start-up binds the camera driver (mandatory) and the colour helper
// (optional), the Helper does the work, and shutdown unwinds in a fixed order
// before the final line and the exit code.
#include "app/ConsoleControl.h"
#include "app/ExitCode.h"
#include "app/Helper.h"
#include "app/LibraryBinding.h"
#include "common/ConsoleLogger.h"
#include "common/Log.h"
#include "platform/Platform.h"
#include "runtime/ColorRuntimeLoader.h"
#include "runtime/OrvixRuntimeLoader.h"
#include "tiff/TiffDiagnostics.h"

#include <cstdio>
#include <memory>
#include <string>

#ifndef KSF2TIFF_VERSION
#define KSF2TIFF_VERSION "0.0.0"
#endif

using namespace vela;

namespace {

const char* const kEndOfStartup = "===================\n";

} // namespace

int main(int argc, char** argv)
{
    // A file size limit or a closed pipe then fails a write, which the
    // writers report and clean up after, instead of killing the process.
    platform::IgnoreWriteSignals();
    // Before the log starts its worker: every thread inherits this mask, so
    // the signals reach only the receiving thread.
    const bool signalsBlocked = ConsoleControl::Block();

    // A report on standard output (--info) must not be mixed with log lines.
    const bool reportOnStandardOutput = Helper::ReportOnStandardOutput(argc, argv);
    auto consoleLogger = std::make_shared<ConsoleLogger>(reportOnStandardOutput);
    Log::GetInstance().AddListener(consoleLogger.get());
    // libtiff's own lines go through the log too, so none is torn by a log
    // line printed at the same moment.
    InstallTiffDiagnostics();

    LogInfo("KSF->TIFF Converter");
    LogInfo("Version %s", KSF2TIFF_VERSION);

    ExitCode result = ExitCode::Success;
    std::unique_ptr<Helper> helper;

    OrvixRuntimeLoader* orvix = OrvixRuntimeLoader::GetInstance();
    if (orvix)
        BindDriver(*orvix);
    else
        LogError("Failed to load ORVIX library (%s)", "Failed to allocate resources for library loading");

    if (!orvix || !orvix->IsLoaded()) {
        LogError("Failure loading mandatory ORVIX library!!!");
        LogInfo("%s", kEndOfStartup);
        result = ExitCode::MandatoryLibraryMissing;
    } else {
        if (ColorRuntimeLoader* color = ColorRuntimeLoader::GetInstance())
            BindColorHelper(*color);
        LogInfo("%s", kEndOfStartup);

        helper = std::make_unique<Helper>(argc, argv);
        if (!signalsBlocked || !ConsoleControl::Start()) {
            LogError("Unable to install termination handler(s)!");
            result = ExitCode::TerminationHookError;
        } else if (!helper->ParseOptions()) {
            result = ExitCode::CliOptionsError;
        } else {
            result = helper->Run();
        }
        if (result == ExitCode::Success && helper->VersionRequested()) {
            const ColorRuntimeLoader* color = ColorRuntimeLoader::GetInstance();
            LogInfo("ksf2tiff %s, %s %s, %s %s", KSF2TIFF_VERSION, orvix->GetFileName().c_str(),
                    DriverVersion().c_str(), color ? color->GetFileName().c_str() : "colour helper",
                    color && color->IsLoaded() ? ColorHelperVersion().c_str() : "not loaded");
        }

        if (!helper->UsageText().empty())
            LogInfo("\n%s", helper->UsageText().c_str());
        helper.reset();

        ColorRuntimeLoader* color = ColorRuntimeLoader::GetInstance();
        if (color && color->IsLoaded())
            UnloadLogged(*color);
        ColorRuntimeLoader::ReleaseInstance();
    }

    if (orvix && orvix->IsLoaded())
        UnloadLogged(*orvix);
    OrvixRuntimeLoader::ReleaseInstance();

    Log::GetInstance().Flush();
    consoleLogger.reset();

    const int code = static_cast<int>(result);
    FILE* const last = reportOnStandardOutput ? stderr : stdout;
    if (code != 0)
        std::fprintf(last, "\n\nExiting with error %d\n", code);
    else
        std::fprintf(last, "\n\nFinished successfully\n");
    std::fflush(last);

    ConsoleControl::Stop();
    return code;
}
