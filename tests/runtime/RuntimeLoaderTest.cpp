#include "runtime/ColorRuntimeLoader.h"
#include "runtime/OrvixRuntimeLoader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace vela;
using vela::test::BinDir;
using vela::test::VariantsDir;

namespace {

std::string DriverIn(const std::filesystem::path& folder) { return (folder / OrvixRuntimeLoader::LibraryFileName()).string(); }
std::string ColorIn(const std::filesystem::path& folder) { return (folder / ColorRuntimeLoader::LibraryFileName()).string(); }

std::string ThrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RuntimeLoader::Exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Each test gets fresh process-wide instances and leaves nothing loaded.
class LoaderTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (RuntimeLoader* loader : {static_cast<RuntimeLoader*>(OrvixRuntimeLoader::GetInstance()),
                                      static_cast<RuntimeLoader*>(ColorRuntimeLoader::GetInstance())})
            if (loader->IsLoaded())
                loader->Unload();
        OrvixRuntimeLoader::ReleaseInstance();
        ColorRuntimeLoader::ReleaseInstance();
    }
    OrvixRuntimeLoader& orvix = *OrvixRuntimeLoader::GetInstance();
    ColorRuntimeLoader& color = *ColorRuntimeLoader::GetInstance();
};

} // namespace

// Without a name each loader must find its own library, the one this build
// made, beside the program: a wrong name finds nothing or the other library.
TEST_F(LoaderTest, LoadWithoutANameFindsEachLibraryBesideTheProgram)
{
    orvix.Load();
    // The folder ends in a separator, which Windows' file functions refuse.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(orvix.GetPath()).parent_path(), BinDir()));
    ASSERT_TRUE(orvix.LoadSymbols(false));
    uint16_t version = 0;
    EXPECT_EQ(orvix.GetSymbols()->ox_orvix_get_ver(&version), 1);

    color.Load();
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(color.GetPath()).parent_path(), BinDir()));
    ASSERT_TRUE(color.LoadSymbols(false));
    uint16_t major = 0, minor = 0, build = 0;
    EXPECT_EQ(color.GetSymbols()->oz_color_get_lib_version(&major, &minor, &build), 0);
    EXPECT_EQ(major, 2);

    EXPECT_EQ(OrvixRuntimeLoader::GetInstance(), &orvix); // one instance per process
}

TEST_F(LoaderTest, LoadRecordsWhereTheLibraryWasFound)
{
    const std::string full = DriverIn(BinDir());
    orvix.Load(full);
    EXPECT_TRUE(orvix.IsLoaded());
    EXPECT_EQ(orvix.GetFullPath(), full);
    EXPECT_EQ(orvix.GetFileName(), OrvixRuntimeLoader::LibraryFileName());
    EXPECT_EQ(orvix.GetPath(), BinDir().string() + static_cast<char>(std::filesystem::path::preferred_separator));

    EXPECT_EQ(ThrownText([&] { orvix.Load(full); }), "Library already loaded: '" + full + "'");
    EXPECT_TRUE(orvix.IsLoaded());
    EXPECT_EQ(orvix.GetFullPath(), full);

    orvix.Unload();
    EXPECT_FALSE(orvix.IsLoaded());
    EXPECT_EQ(orvix.GetFullPath(), "");
    EXPECT_EQ(orvix.GetFileName(), "");
    EXPECT_EQ(orvix.GetPath(), "");
}

TEST_F(LoaderTest, FailuresWithoutALibrary)
{
    const std::string text = ThrownText([&] { orvix.Load("libdoes_not_exist.so"); });
    EXPECT_EQ(text.rfind("Unable to load library 'libdoes_not_exist.so' (", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_FALSE(orvix.IsLoaded());

    EXPECT_EQ(ThrownText([&] { orvix.Unload(); }), "No library loaded");
    EXPECT_EQ(ThrownText([&] { orvix.GetSymbol("ox_orvix_get_ver", false); }), "No library loaded");
    EXPECT_EQ(ThrownText([&] { orvix.GetSymbol("ox_orvix_get_ver", true); }), "No library loaded");
}

#ifdef _WIN32
// The reason is the system's own message for the failure, on one line. Its
// wording differs between Windows and Wine, so the expected text is asked
// of the system the same way.
TEST_F(LoaderTest, WindowsOnlyLoadFailureGivesTheSystemMessage)
{
    const std::string name = "does_not_exist.dll";
    ASSERT_EQ(LoadLibraryA(name.c_str()), nullptr);
    const DWORD code = GetLastError();
    char buffer[4096] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    ASSERT_GT(length, 0u) << "no message for error " << code;
    std::string message;
    for (const char c : std::string(buffer, length))
        if (c != '\r' && c != '\n')
            message += c;
    EXPECT_EQ(ThrownText([&] { orvix.Load(name); }), "Unable to load library '" + name + "' (" + message + ")");
    EXPECT_FALSE(orvix.IsLoaded());
}
#endif

TEST_F(LoaderTest, GetSymbolReportsMissingEntries)
{
    const std::string full = DriverIn(BinDir());
    orvix.Load(full);
    EXPECT_NE(orvix.GetSymbol("ox_orvix_get_ver", false), nullptr);
    EXPECT_EQ(orvix.GetSymbol("ox_no_such_entry", true), nullptr);
    EXPECT_EQ(ThrownText([&] { orvix.GetSymbol("ox_no_such_entry", false); }),
              "Failed to load symbol 'ox_no_such_entry' from '" + full + "'");
}

TEST_F(LoaderTest, DriverSymbolGroups)
{
    struct Case {
        std::filesystem::path folder;
        bool complete;
        bool metadata;
        bool decodeResolved;
        const char* missingCore; // the core entry the library lacks
    } cases[] = {
        {BinDir(), true, true, true, nullptr},
        {VariantsDir() / "orvix_no_metadata", false, false, false, nullptr},
        // One metadata entry missing, one the converter never calls: the group
        // is still incomplete, while the entries present are resolved.
        {VariantsDir() / "orvix_no_recompose", false, false, true, nullptr},
        {VariantsDir() / "orvix_no_trigger", false, true, true, nullptr},
        {VariantsDir() / "orvix_no_core_entry", false, true, true, "ox_exp_finish_seq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        orvix.Load(DriverIn(c.folder));
        if (c.missingCore) {
            EXPECT_EQ(ThrownText([&] { orvix.LoadSymbols(false); }),
                      "Failed to load symbol '" + std::string(c.missingCore) + "' from '" + orvix.GetFullPath() + "'");
            // As start-up does after such a failure: unload, which drops the
            // partial table. Silently, the rest is resolved.
            orvix.Unload();
            orvix.Load(DriverIn(c.folder));
            EXPECT_FALSE(orvix.LoadSymbols(true));
        } else {
            EXPECT_EQ(orvix.LoadSymbols(false), c.complete); // no exception for the other groups
        }
        EXPECT_EQ(orvix.IsMetadataSupported(), c.metadata);
        const OrvixSymbols* table = orvix.GetSymbols();
        ASSERT_NE(table, nullptr);
        uint16_t version = 0;
        ASSERT_NE(table->ox_orvix_get_ver, nullptr);
        EXPECT_EQ(table->ox_orvix_get_ver(&version), 1);
        EXPECT_EQ(version, 0x0100);
        EXPECT_EQ(table->ox_md_frame_decode != nullptr, c.decodeResolved);

        // A second call keeps the table it has.
        EXPECT_TRUE(orvix.LoadSymbols(false));
        EXPECT_EQ(orvix.GetSymbols(), table);
        orvix.Unload();
        EXPECT_EQ(orvix.GetSymbols(), nullptr);
    }
}

TEST_F(LoaderTest, ColorEntriesResolveInTheirOrder)
{
    color.Load(ColorIn(VariantsDir() / "color_missing_entry"));
    // Both balance entries are missing; the combined one is resolved first.
    EXPECT_EQ(ThrownText([&] { color.LoadSymbols(false); }),
              "Failed to load symbol 'oz_color_debayer_and_white_balance' from '" + color.GetFullPath() + "'");
    // The table stays, filled up to the failing entry.
    ASSERT_NE(color.GetSymbols(), nullptr);
    EXPECT_NE(color.GetSymbols()->oz_color_debayer, nullptr);
    EXPECT_EQ(color.GetSymbols()->oz_color_buffer_alloc, nullptr);
    color.Unload();

    color.Load(ColorIn(VariantsDir() / "color_missing_entry"));
    EXPECT_FALSE(color.LoadSymbols(true)); // silent: the rest is resolved
    EXPECT_NE(color.GetSymbols()->oz_color_buffer_alloc, nullptr);
    EXPECT_EQ(color.GetSymbols()->oz_color_white_balance, nullptr);
    color.Unload();

    color.Load(ColorIn(BinDir()));
    EXPECT_TRUE(color.LoadSymbols(false));
}

TEST(SystemErrorText, StaysOnOneLine)
{
    EXPECT_EQ(SystemErrorText("first\r\nsecond\nthird\r"), "firstsecondthird");
    errno = 0;
    EXPECT_EQ(SystemErrorText(nullptr), "Unknown error");
    errno = ENOENT;
    EXPECT_EQ(SystemErrorText(""), "No such file or directory");
}
