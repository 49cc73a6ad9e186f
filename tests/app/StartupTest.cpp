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

// One installation per run: the program and its libraries go in "app", and "work" beside it is the
// current folder of the run. Nothing installed therefore turns up among the input files the
// converter looks for.
struct Installed {
    vela::test::TempDir dir;
    fs::path app() const { return dir.Path() / "app"; }
    // As the converter prints it: the system's own separator ends it.
    std::string libPath() const { return app().string() + static_cast<char>(fs::path::preferred_separator); }
};

// driver / color: a folder holding the library to install, or empty for none.
std::unique_ptr<Installed> Install(const fs::path& driver, const fs::path& color)
{
    // An empty path skips that library, so the caller decides which of the two the program can
    // find beside itself. copy_file throws when its source is missing, so a misspelt variant fails
    // the test instead of passing as a run without the library.
    auto installed = std::make_unique<Installed>();
    fs::create_directories(installed->app());
    fs::create_directories(installed->dir / "work");
    fs::copy_file(vela::test::ConverterPath(), vela::test::ProgramIn(installed->app(), "ksf2tiff"));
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
    // The installed copy is started, not the one in the build folder, so the libraries beside it
    // are those Install chose. The path goes in front of the caller's options as the program to
    // run.
    args.insert(args.begin(), vela::test::ProgramIn(installed.app(), "ksf2tiff").string());
    return vela::test::RunProcess(args, installed.dir / "work");
}

// KSF2TIFF_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
const std::string kBanner = "[I] KSF->TIFF Converter\n[I] Version " KSF2TIFF_VERSION "\n";

std::string Found(const Installed& installed, const std::string& name)
{
    // The path line gives the folder with its closing separator, not the library file itself.
    return "[I] -------------------\n[I] Found " + name + "\n[I] Path '" + installed.libPath() + "'\n";
}

std::string DriverFound(const Installed& i) { return Found(i, OrvixRuntimeLoader::LibraryFileName()); }
std::string ColorFound(const Installed& i) { return Found(i, ColorRuntimeLoader::LibraryFileName()); }

const std::string kEndOfStartup = "[I] ===================\n\n";
const std::string kNothingToDo = "[I] No files match './*'\n";
const std::string kSuccess = "\n\nFinished successfully\n";

// "@LIB@" in an expected text stands for the installed program's folder,
// "@DRIVER@" and "@COLOR@" for the two libraries' file names.
std::string WithLibPath(std::string text, const Installed& installed)
{
    // For example "@LIB@@DRIVER@" becomes the app folder with its separator, followed directly by
    // the driver's file name, which is the full path of the library. Each search starts again from
    // the beginning of the text, so a replacement must not contain the word it replaces, or the
    // loop would not end.
    const std::pair<std::string, std::string> words[] = {{"@LIB@", installed.libPath()},
                                                         {"@DRIVER@", OrvixRuntimeLoader::LibraryFileName()},
                                                         {"@COLOR@", ColorRuntimeLoader::LibraryFileName()}};
    for (const auto& [word, meaning] : words)
        for (size_t at; (at = text.find(word)) != std::string::npos;)
            text.replace(at, word.size(), meaning);
    return text;
}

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
    // The colour helper is installed, yet no Found block for it is expected: start-up stops at the
    // missing driver.
    EXPECT_EQ(r.out, kBanner + kEndOfStartup + "\n\nExiting with error 4\n");
    const std::string loadFailure = "[E] Failed to load ORVIX library (Unable to load library '" +
                                    OrvixRuntimeLoader::LibraryFileName() + "' (";
    // With position 0, rfind can match only at the very start, so this is a prefix check. The
    // system's own reason follows the prefix and differs between platforms, so only the text
    // before and after it is compared.
    EXPECT_EQ(r.err.rfind(loadFailure, 0), 0u) << r.err;
    const std::string tail = "))\n[E] Failure loading mandatory ORVIX library!!!\n";
    // An ASSERT, since the subtraction below is unsigned and would wrap if the output were shorter
    // than the tail.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(r.exitCode, 4);
}

TEST(Startup, DriverVariants)
{
    // Only err goes through WithLibPath here, so placeholders work in that field and not in
    // versionLine.
    struct Case {
        const char* variant;
        bool found;              // the driver's Found block: it loaded with its core entries
        std::string versionLine; // after the Found block
        std::string err;
        int exitCode; // 4: the driver is not bound and nothing else happens
    } cases[] = {
        {"orvix_v312", true, "[I] ORVIX version 3.1.2\n", "", 0},
        // An incomplete metadata or optional group is not a failure: only an
        // exception is.
        {"orvix_no_metadata", true, "[I] ORVIX version 1.0.0\n", "", 0},
        {"orvix_no_recompose", true, "[I] ORVIX version 1.0.0\n", "", 0},
        {"orvix_no_trigger", true, "[I] ORVIX version 1.0.0\n", "", 0},
        {"orvix_version_fails", true, "",
         "[E] ORVIX version UNKNOWN, library unloaded\n[E] Failure loading mandatory ORVIX library!!!\n", 4},
        {"orvix_no_core_entry", false, "",
         "[E] Failed to load some symbols from ORVIX library, library unloaded (Failed to load symbol "
         "'ox_exp_finish_seq' from '@LIB@@DRIVER@')\n[E] Failure loading mandatory ORVIX library!!!\n",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        auto app = Install(VariantsDir() / c.variant, BinDir());
        const auto r = RunConverter(*app);
        // Code 4 takes the colour helper's lines out of the transcript and swaps the ending. For
        // orvix_version_fails that leaves the banner, the driver's Found block, the end of
        // start-up and "Exiting with error 4".
        const bool bound = c.exitCode != 4;
        EXPECT_EQ(r.out, kBanner + (c.found ? DriverFound(*app) : "") + c.versionLine +
                             (bound ? ColorFound(*app) + "[I] Version 2.1.0\n" : "") + kEndOfStartup +
                             (bound ? kNothingToDo + kSuccess : "\n\nExiting with error 4\n"));
        EXPECT_EQ(r.err, WithLibPath(c.err, *app));
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

TEST(Startup, ColorHelperVariantsNeverChangeTheExitCode)
{
    // Here out is the field that goes through WithLibPath, while err is compared as written. The
    // version cases surround the accepted range: 2.1.0 is kept, 2.0.5 has too low a minor version
    // and 3.0.0 the wrong major one.
    struct Case {
        const char* variant; // nullptr: no colour helper at all
        bool found;          // the helper's Found block
        std::string out;     // after it, up to the end of start-up
        std::string err;
    } cases[] = {
        {nullptr, false, "", ""},
        {"color_v210", true, "[I] Version 2.1.0\n", ""},
        {"color_v300", true, "[I] Version 3.0.0\n", "[E] Required major version 2.x.x, library unloaded\n"},
        {"color_v205", true, "[I] Version 2.0.5\n", "[E] Required minor version x.1.x or newer, library unloaded\n"},
        {"color_version_fails", true, "", "[E] Version UNKNOWN, library unloaded\n"},
        {"color_missing_entry", true,
         "[W] Failed to load some symbols from color helper library, library unloaded (Failed to load symbol "
         "'oz_color_debayer_and_white_balance' from '@LIB@@COLOR@')\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant ? c.variant : "none");
        // A null variant must not reach the path operator, so it becomes the empty path that
        // Install takes as no library.
        auto app = Install(BinDir(), c.variant ? VariantsDir() / c.variant : fs::path());
        const auto r = RunConverter(*app);
        // The run goes on to look for files in every case, whether the helper was kept, unloaded
        // or absent.
        EXPECT_EQ(r.out, kBanner + DriverFound(*app) + "[I] ORVIX version 1.0.0\n" +
                             (c.found ? ColorFound(*app) : "") + WithLibPath(c.out, *app) + kEndOfStartup +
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
    // 23 is the length of the expected ending: two newlines, the 20 characters of the message and
    // the last newline.
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "\n\nExiting with error 2\n");
    EXPECT_EQ(r.exitCode, 2);
}
