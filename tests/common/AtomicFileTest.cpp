#include "common/AtomicFile.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#endif

using vela::AtomicFile;
using vela::test::ReadFile;
using vela::test::TempDir;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr size_t kMaxName = 255; // NTFS, in characters
#else
constexpr size_t kMaxName = NAME_MAX;
#endif

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool WriteAll(int fd, const std::string& text)
{
    return ::write(fd, text.data(), text.size()) == ssize_t(text.size());
}

// What AtomicFile::Create of `output` leaves in errno (0 when it created the
// temporary file, which is then discarded), for a user without privileges.
// Root may write any file, so as root the call runs in a child process that
// has become nobody; `output`'s folder must be that user's.
int CreateErrorWithoutPrivileges(const fs::path& output)
{
    const auto attempt = [&] {
        AtomicFile file(output.string());
        const int error = file.Create() ? 0 : errno;
        file.Discard();
        return error;
    };
#ifdef _WIN32
    return attempt();
#else
    if (!vela::test::RunsAsRoot())
        return attempt();
    AtomicFile::TempPathFor(output.string()); // what it works out once, before the fork
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(vela::test::UnprivilegedGid()) != 0 ||
            setuid(vela::test::UnprivilegedUid()) != 0)
            _exit(255);
        _exit(attempt() & 0x7F);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
#endif
}

} // namespace

// Hidden, in the output's folder, one path component no longer than a name
// may be, and distinct for distinct outputs.
TEST(AtomicFile, TemporaryNameLiesBesideTheOutputAndFitsAFileName)
{
    const std::string longName(250, 'x');
    for (const std::string& output : {std::string("a.tiff"), std::string("dir/sub/a_17.particles.csv"), "dir/" + longName}) {
        SCOPED_TRACE(output);
        const fs::path temp = AtomicFile::TempPathFor(output);
        EXPECT_EQ(temp.parent_path(), fs::path(output).parent_path());
        const std::string name = temp.filename().string();
        EXPECT_EQ(name[0], '.');
        EXPECT_LE(name.size(), kMaxName);
        EXPECT_NE(name.find(".ksf2tiff-"), std::string::npos);
        EXPECT_EQ(name.substr(name.size() - 5), ".part");
        EXPECT_NE(temp.extension(), ".ksf");
    }
    EXPECT_NE(AtomicFile::TempPathFor("a.tiff"), AtomicFile::TempPathFor("b.tiff"));

    // Every object its own temporary name, whatever the final names: long
    // names alike in their first 255 bytes, the same name twice (a stack
    // and its table once got one name when both were cut to fit).
    std::set<std::string> temps;
    std::vector<std::unique_ptr<AtomicFile>> files;
    for (size_t length = 150; length <= kMaxName; ++length) {
        for (const std::string& tail : {std::string(".tiff"), std::string(".frames.csv"), std::string(".tiff")}) {
            const std::string base(length > tail.size() ? length - tail.size() : 1, 'n');
            files.push_back(std::make_unique<AtomicFile>("dir/" + base + tail));
            const std::string temp = files.back()->TempPath();
            EXPECT_TRUE(temps.insert(temp).second) << "shared temporary name " << temp;
            EXPECT_LE(fs::path(temp).filename().string().size(), kMaxName);
            // The final name is part of it whole, or not at all.
            const std::string name = fs::path(temp).filename().string();
            EXPECT_TRUE(name.rfind(".ksf2tiff-", 0) == 0 || name.rfind("." + base + tail + ".ksf2tiff-", 0) == 0)
                << name;
        }
    }

    // An output whose own name is already as long as a name may be.
    TempDir dir;
    AtomicFile file((dir / longName).string());
    ASSERT_TRUE(file.Create()) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(file.Fd(), "whole"));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadFile(dir / longName), "whole");
#ifndef _WIN32
    // A byte longer than a name may be: refused before anything is written,
    // with the system's reason, not at the rename after the whole output.
    AtomicFile tooLong((dir / std::string(kMaxName + 1, 'x')).string());
    EXPECT_FALSE(tooLong.Create());
    EXPECT_EQ(errno, ENAMETOOLONG);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
#endif
}

#ifndef _WIN32
// The final name appears only at Commit; a link there is replaced, not
// written through; what is not committed goes away. (The MinGW C++ library
// makes no symbolic links: POSIX only, as the next test.)
TEST(AtomicFilePosixOnly, OutputAppearsWholeAtCommitOnly)
{
    TempDir dir, elsewhere;
    const fs::path output = dir / "out.tiff";
    WriteText(elsewhere / "victim", "someone else's");
    fs::create_symlink(elsewhere / "victim", output);
    {
        AtomicFile file(output.string());
        ASSERT_TRUE(file.Create());
        ASSERT_TRUE(WriteAll(file.Fd(), "new output"));
        EXPECT_TRUE(fs::is_symlink(output)) << "final name taken before Commit";
        ASSERT_TRUE(file.Commit());
        EXPECT_FALSE(fs::exists(file.TempPath()));
    }
    EXPECT_FALSE(fs::is_symlink(output));
    EXPECT_EQ(ReadFile(output), "new output");
    EXPECT_EQ(ReadFile(elsewhere / "victim"), "someone else's");

    for (const bool discard : {true, false}) {
        SCOPED_TRACE(discard ? "discarded" : "dropped");
        std::string temp;
        {
            AtomicFile file(output.string());
            ASSERT_TRUE(file.Create());
            temp = file.TempPath();
            ASSERT_TRUE(WriteAll(file.Fd(), "half"));
            if (discard) {
                EXPECT_TRUE(file.Discard());
            }
        }
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(ReadFile(output), "new output");
    }
}
#endif

#ifndef _WIN32
// Whatever already sits at this process's temporary name (a link planted by
// someone else) is neither followed nor kept.
TEST(AtomicFilePosixOnly, PlantedTemporaryNameIsNotFollowed)
{
    TempDir dir, elsewhere;
    const fs::path output = dir / "out.csv";
    WriteText(elsewhere / "victim", "someone else's");
    AtomicFile file(output.string());
    fs::create_symlink(elsewhere / "victim", file.TempPath());
    ASSERT_TRUE(file.Create());
    ASSERT_TRUE(WriteAll(file.Fd(), "mine"));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadFile(output), "mine");
    EXPECT_EQ(ReadFile(elsewhere / "victim"), "someone else's");
}
#endif

// Outputs refused before, when they were opened in place, stay refused, and
// nothing is left behind. The write-protected file is tried by a user
// without privileges, who may create a file beside it.
TEST(AtomicFile, FolderOrWriteProtectedFileAtTheNameIsRefused)
{
    TempDir dir;
#ifndef _WIN32
    vela::test::GiveToUnprivilegedUser(dir.Path());
#endif
    fs::create_directory(dir / "folder.tiff");
    {
        AtomicFile file((dir / "folder.tiff").string());
        EXPECT_FALSE(file.Create());
        EXPECT_EQ(errno, EISDIR);
    }
    {
        AtomicFile file((dir / "missing" / "a.tiff").string());
        EXPECT_FALSE(file.Create());
        EXPECT_EQ(errno, ENOENT);
    }
    WriteText(dir / "locked.tiff", "kept");
    fs::permissions(dir / "locked.tiff", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(CreateErrorWithoutPrivileges(dir / "free.tiff"), 0);
    EXPECT_EQ(CreateErrorWithoutPrivileges(dir / "locked.tiff"), EACCES);
    EXPECT_EQ(ReadFile(dir / "locked.tiff"), "kept");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 2u);
}
