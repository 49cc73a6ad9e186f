// Start-up transcripts: the real ksf2tiff, copied into a temporary folder
// with one driver and one colour helper variant beside it, run on an empty
// folder.
#include "runtime/ColorRuntimeLoader.h"
#include "runtime/OrvixRuntimeLoader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace vela;
using vela::test::BinDir;
using vela::test::VariantsDir;
namespace fs = std::filesystem;

namespace {

struct Installed {
    vela::test::TempDir dir;
    fs::path app() const { return dir.Path() / "app"; }
    std::string libPath() const { return app().string() + "/"; }
};

// driver / color: a folder holding the library to install, or empty for none.
std::unique_ptr<Installed> Install(const fs::path& driver, const fs::path& color)
{
    auto installed = std::make_unique<Installed>();
    fs::create_directories(installed->app());
    fs::create_directories(installed->dir / "work");
    fs::copy_file(BinDir() / "ksf2tiff", installed->app() / "ksf2tiff");
    if (!driver.empty())
        fs::copy_file(driver / OrvixRuntimeLoader::LibraryFileName(),
                      installed->app() / OrvixRuntimeLoader::LibraryFileName());
    if (!color.empty())
        fs::copy_file(color / ColorRuntimeLoader::LibraryFileName(),
                      installed->app() / ColorRuntimeLoader::LibraryFileName());
    return installed;
}

vela::test::ProcessResult RunConverter(const Installed& installed, std::vector<std::string> args = {})
{
    args.insert(args.begin(), (installed.app() / "ksf2tiff").string());
    return vela::test::RunProcess(args, installed.dir / "work");
}

const std::string kBanner = "[I] KSF->TIFF Converter\n[I] Version " KSF2TIFF_VERSION "\n";

std::string Found(const Installed& installed, const std::string& name)
{
    return "[I] -------------------\n[I] Found " + name + "\n[I] Path '" + installed.libPath() + "'\n";
}

std::string DriverFound(const Installed& i) { return Found(i, OrvixRuntimeLoader::LibraryFileName()); }
std::string ColorFound(const Installed& i) { return Found(i, ColorRuntimeLoader::LibraryFileName()); }

const std::string kEndOfStartup = "[I] ===================\n\n";
const std::string kNothingToDo = "[I] No files match './*'\n";
const std::string kSuccess = "\n\nFinished successfully\n";

} // namespace

TEST(Startup, BothLibrariesFound)
{
    auto app = Install(BinDir(), BinDir());
    const auto r = RunConverter(*app);
    EXPECT_EQ(r.out, kBanner + DriverFound(*app) + "[I] ORVIX version 1.0.0\n" + ColorFound(*app) +
                         "[I] Version 2.1.0\n" + kEndOfStartup + kNothingToDo + kSuccess);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

TEST(Startup, MissingDriverEndsWithFour)
{
    auto app = Install({}, BinDir());
    // The help option does not matter: without the driver no Helper exists.
    const auto r = RunConverter(*app, {"--help"});
    EXPECT_EQ(r.out, kBanner + kEndOfStartup + "\n\nExiting with error 4\n");
    const std::string loadFailure = "[E] Failed to load ORVIX library (Unable to load library '" +
                                    OrvixRuntimeLoader::LibraryFileName() + "' (";
    EXPECT_EQ(r.err.rfind(loadFailure, 0), 0u) << r.err;
    const std::string tail = "))\n[E] Failure loading mandatory ORVIX library!!!\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(r.exitCode, 4);
}

TEST(Startup, DriverVariants)
{
    struct Case {
        const char* variant;
        std::string outAfterFound; // what follows the driver's Found block on stdout
        std::string err;
        int exitCode;
    } cases[] = {
        {"orvix_v312", "[I] ORVIX version 3.1.2\n", "", 0},
        // An incomplete optional group is not a failure: only an exception is.
        {"orvix_no_metadata", "[I] ORVIX version 1.0.0\n", "", 0},
        {"orvix_no_trigger", "[I] ORVIX version 1.0.0\n", "", 0},
        {"orvix_version_fails", "",
         "[E] ORVIX version UNKNOWN, library unloaded\n[E] Failure loading mandatory ORVIX library!!!\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        auto app = Install(VariantsDir() / c.variant, BinDir());
        const auto r = RunConverter(*app);
        const std::string expected =
            c.exitCode == 4 ? kBanner + DriverFound(*app) + kEndOfStartup + "\n\nExiting with error 4\n"
                            : kBanner + DriverFound(*app) + c.outAfterFound + ColorFound(*app) +
                                  "[I] Version 2.1.0\n" + kEndOfStartup + kNothingToDo + kSuccess;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

TEST(Startup, ColorHelperVariantsNeverChangeTheExitCode)
{
    struct Case {
        const char* variant; // nullptr: no colour helper at all
        std::string out;     // between the driver's version line and the end of start-up
        std::string err;
    };
    const auto missing = [](const Installed& i) {
        return "[W] Failed to load some symbols from color helper library, library unloaded (Failed to load "
               "symbol 'oz_color_debayer_and_white_balance' from '" +
               i.libPath() + ColorRuntimeLoader::LibraryFileName() + "')\n";
    };
    const char* variants[] = {nullptr, "color_v210", "color_v300", "color_v205", "color_version_fails",
                              "color_missing_entry"};
    for (const char* variant : variants) {
        SCOPED_TRACE(variant ? variant : "none");
        auto app = Install(BinDir(), variant ? VariantsDir() / variant : fs::path());
        Case c{variant, "", ""};
        const std::string name = variant ? variant : "";
        if (name == "color_v210")
            c.out = ColorFound(*app) + "[I] Version 2.1.0\n";
        else if (name == "color_v300") {
            c.out = ColorFound(*app) + "[I] Version 3.0.0\n";
            c.err = "[E] Required major version 2.x.x, library unloaded\n";
        } else if (name == "color_v205") {
            c.out = ColorFound(*app) + "[I] Version 2.0.5\n";
            c.err = "[E] Required minor version x.1.x or newer, library unloaded\n";
        } else if (name == "color_version_fails") {
            c.out = ColorFound(*app);
            c.err = "[E] Version UNKNOWN, library unloaded\n";
        } else if (name == "color_missing_entry") {
            c.out = ColorFound(*app) + missing(*app);
        }
        const auto r = RunConverter(*app);
        EXPECT_EQ(r.out, kBanner + DriverFound(*app) + "[I] ORVIX version 1.0.0\n" + c.out + kEndOfStartup +
                             kNothingToDo + kSuccess);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, 0);
    }
}

TEST(Startup, RefusedCommandLineEndsWithTwo)
{
    auto app = Install(BinDir(), BinDir());
    const auto r = RunConverter(*app, {"--no-such-option"});
    EXPECT_NE(r.err.find("[E] Unknown option discovered in input: '--no-such-option'\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "\n\nExiting with error 2\n");
    EXPECT_EQ(r.exitCode, 2);
}
