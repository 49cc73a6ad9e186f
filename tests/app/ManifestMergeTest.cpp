// --manifest when runs share a folder: each run merges what it finished into
// the manifest as it is on the disk at the end, under a lock that runs take
// turns at, instead of replacing it with the view it loaded at its start. A
// run that finished nothing leaves the manifest as it was, and lines that
// are no entries survive a merge. The digests the tests expect come from
// sha256sum itself.
#ifndef _WIN32

#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

const std::string kManifest = "ksf2tiff.sha256";
const std::string kLock = ".ksf2tiff.sha256.lock";

void WriteRecording(const fs::path& path, uint32_t frames, uint16_t width, uint16_t height)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
    ksfgen::KsfGenerator(s).WriteFile(path.string());
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> ConverterArgs(std::vector<std::string> options)
{
    options.insert(options.begin(), ConverterPath().string());
    return options;
}

// What sha256sum writes for `names` of `folder`, in that order.
std::string Sha256sumOf(const fs::path& folder, const std::string& names)
{
    const ProcessResult r = RunProcess({"/bin/sh", "-c", "sha256sum " + names}, folder);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

int Sha256sumCheck(const fs::path& folder)
{
    return RunProcess({"/bin/sh", "-c", "sha256sum -c " + kManifest}, folder).exitCode;
}

// The names the manifest's entries give, in its order.
std::vector<std::string> NamesIn(const std::string& manifest)
{
    std::vector<std::string> names;
    for (const std::string& line : Lines(manifest))
        if (line.size() > 66)
            names.push_back(line.substr(66));
    return names;
}

// Every file of `folder` but the manifest and its lock.
std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const std::string& name : SortedNames(folder))
        if (name != kManifest && name != kLock)
            names.insert(name);
    return names;
}

ino_t InodeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The lock a run takes to write the manifest, held by this process; not
// inherited by a converter started meanwhile, which would then hold it too.
class HeldLock {
public:
    explicit HeldLock(const fs::path& folder)
        : fd(::open((folder / kLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }
    ~HeldLock() { Release(); }
    void Release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

} // namespace

// A stack run and a single-frame run started together on one folder, again
// and again: whichever writes last, the manifest names every recording and
// every output of both, and sha256sum accepts each digest.
TEST(ManifestMerge, TwoRunsStartedTogetherKeepEachOthersEntries)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        for (const char* name : {"a", "b", "c", "d"})
            WriteRecording(dir / (std::string(name) + ".ksf"), 6, 256, 192);
        ChildProcess stack(ConverterArgs({"--mode=stack", "--manifest"}), dir.Path());
        ChildProcess single(ConverterArgs({"--mode=single", "--manifest"}), dir.Path());
        const ProcessResult s = stack.Finish();
        const ProcessResult f = single.Finish();
        ASSERT_EQ(s.exitCode, 0) << s.out << s.err;
        ASSERT_EQ(f.exitCode, 0) << f.out << f.err;

        const std::vector<std::string> names = NamesIn(ReadFile(dir / kManifest));
        const std::set<std::string> files = FilesIn(dir.Path());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), files);
        EXPECT_EQ(names.size(), files.size()) << "each name once";
        EXPECT_TRUE(files.count("a.tiff") && files.count("d_6.tiff")) << "both runs wrote their outputs";
        EXPECT_EQ(Sha256sumCheck(dir.Path()), 0);
    }
}

// While another holds the lock the run waits; it then reads the manifest as
// that other left it, keeps the other's entries and replaces only those of
// the names it wrote itself.
TEST(ManifestMerge, RunWaitsForTheLockAndMergesWhatIsThereThen)
{
    TempDir dir;
    WriteRecording(dir / "a.ksf", 3, 64, 48);
    WriteRecording(dir / "b.ksf", 2, 64, 48);
    WriteText(dir / "late.txt", "written by another run while this one converted\n");

    HeldLock lock(dir.Path());
    ChildProcess run(ConverterArgs({"--mode=stack", "--manifest"}), dir.Path());
    ASSERT_TRUE(run.WaitForOutput("[I] Waiting for another run to finish writing the manifest", 30));
    EXPECT_FALSE(fs::exists(dir / kManifest)) << "nothing written while the lock is held";
    // What another run writes under the lock: an entry of its own, and one
    // for an output of this run that is now out of date.
    WriteText(dir / kManifest, Sha256sumOf(dir.Path(), "late.txt") +
                                   std::string(64, '0') + "  a.tiff\n");
    lock.Release();
    const ProcessResult r = run.Finish();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    EXPECT_EQ(NamesIn(ReadFile(dir / kManifest)),
              (std::vector<std::string>{"a.ksf", "a.tiff", "b.ksf", "b.tiff", "late.txt"}));
    EXPECT_EQ(Sha256sumCheck(dir.Path()), 0) << "a.tiff's entry is this run's";
    EXPECT_NE(r.out.find("[I] Wrote the manifest './" + kManifest + "' with 5 entries"), std::string::npos)
        << r.out;
}

// A run killed while it held the lock leaves the lock file, but not the
// lock: the next run takes it at once and writes its manifest.
TEST(ManifestMerge, LockOfAKilledRunIsNoLonger)
{
    TempDir dir;
    WriteRecording(dir / "a.ksf", 2, 64, 48);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open((dir / kLock).c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1) << "the holder took the lock";
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

    // Ended after a minute, should it wait for the dead.
    const ProcessResult r = RunProcess(
        {"/bin/sh", "-c", "exec timeout 60 \"$0\" --mode=stack --manifest", ConverterPath().string()}, dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Waiting for another run"), std::string::npos) << r.out;
    EXPECT_EQ(NamesIn(ReadFile(dir / kManifest)), (std::vector<std::string>{"a.ksf", "a.tiff"}));
}

// A run that finishes nothing touches nothing: a good manifest (sha256sum's
// own, not in the converter's order) keeps its bytes and its file, and where
// there was none, none is made, nor a lock file.
TEST(ManifestMerge, RunThatFinishesNothingLeavesTheFolderAsItWas)
{
    using Step = std::function<void(const fs::path& folder)>;
    struct Case {
        const char* name;
        // Runs the converter over a folder `prepare` has filled, then lets
        // `check` look at it.
        std::function<void(const Step& prepare, const Step& check)> run;
    };
    const Case cases[] = {
        {"every recording fails",
         [](const Step& prepare, const Step& check) {
             TempDir dir;
             WriteText(dir / "a.ksf", "no recording");
             WriteText(dir / "b.ksf", std::string(4096, 'x'));
             prepare(dir.Path());
             const ProcessResult r =
                 RunProcess(ConverterArgs({"--mode=stack", "--manifest", "--keep-going"}), dir.Path());
             EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
             check(dir.Path());
         }},
        {"stopped by Ctrl+C before it finished anything",
         [](const Step& prepare, const Step& check) {
             HeldConverter held;
             held.WriteRecording("a.ksf", 3);
             prepare(held.Work());
             ChildProcess& child = held.Start({"--mode=stack", "--manifest"});
             ASSERT_TRUE(held.WaitUntilHeld());
             child.Signal(SIGINT);
             EXPECT_TRUE(child.WaitForOutput("Processing abort requested"));
             held.Release();
             const ProcessResult r = child.Finish();
             EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
             check(held.Work());
         }},
        {"no recordings",
         [](const Step& prepare, const Step& check) {
             TempDir dir;
             prepare(dir.Path());
             const ProcessResult r = RunProcess(ConverterArgs({"--mode=stack", "--manifest"}), dir.Path());
             EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
             check(dir.Path());
         }},
    };
    for (const Case& c : cases) {
        for (const bool withManifest : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withManifest ? ", good manifest" : ", no manifest"));
            std::string good;
            std::vector<std::string> before;
            ino_t inode = 0;
            const auto prepare = [&](const fs::path& dir) {
                WriteText(dir / "notes.txt", "notes\n");
                WriteText(dir / "data.bin", "data");
                if (withManifest) {
                    good = Sha256sumOf(dir, "notes.txt data.bin");
                    WriteText(dir / kManifest, good);
                    inode = InodeOf(dir / kManifest);
                }
                before = SortedNames(dir);
            };
            const auto check = [&](const fs::path& dir) {
                EXPECT_EQ(SortedNames(dir), before);
                if (withManifest) {
                    EXPECT_EQ(ReadFile(dir / kManifest), good);
                    EXPECT_EQ(InodeOf(dir / kManifest), inode) << "not rewritten";
                }
            };
            c.run(prepare, check);
        }
    }
}

// A --skip-existing run whose kept outputs have their entries already
// changes nothing, not even the order of the lines.
TEST(ManifestMerge, RunThatKeepsEveryOutputLeavesTheManifestAsItWas)
{
    TempDir dir;
    WriteRecording(dir / "a.ksf", 2, 64, 48);
    WriteRecording(dir / "b.ksf", 2, 64, 48);
    ASSERT_EQ(RunProcess(ConverterArgs({"--mode=stack", "--csv-frames"}), dir.Path()).exitCode, 0);
    const std::string good = Sha256sumOf(dir.Path(), "b.tiff b.frames.csv b.ksf a.tiff a.frames.csv a.ksf");
    WriteText(dir / kManifest, good);
    const ino_t inode = InodeOf(dir / kManifest);

    const ProcessResult r =
        RunProcess(ConverterArgs({"--mode=stack", "--csv-frames", "--manifest", "--skip-existing"}), dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir / kManifest), good);
    EXPECT_EQ(InodeOf(dir / kManifest), inode);
}

// Entries of other files stay, written the way the converter writes
// entries; lines that are no entries are kept as they were, after the
// entries, each named in a warning, so that a merge destroys nothing it
// cannot read.
TEST(ManifestMerge, EntriesOfOtherFilesAndUnreadableLinesSurvive)
{
    TempDir dir;
    WriteRecording(dir / "a.ksf", 2, 64, 48);
    WriteText(dir / "notes.txt", "notes\n");
    WriteText(dir / "back\\slash.txt", "escaped by sha256sum\n");
    const std::string notes = Sha256sumOf(dir.Path(), "notes.txt");
    const std::string escaped = Sha256sumOf(dir.Path(), "'back\\slash.txt'");
    ASSERT_EQ(escaped[0], '\\');
    const std::string unreadable = "# made by hand";
    const std::string cut = notes.substr(0, 40);
    WriteText(dir / kManifest, notes + unreadable + "\n" + escaped + std::string(64, '0') + "  a.tiff\n" + cut + "\n");

    const ProcessResult r = RunProcess(ConverterArgs({"--mode=stack", "--manifest"}), dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Sorted by name, the new a.tiff entry among them, then the lines kept.
    EXPECT_EQ(ReadFile(dir / kManifest),
              Sha256sumOf(dir.Path(), "a.ksf a.tiff") + escaped + notes + unreadable + "\n" + cut + "\n");
    EXPECT_EQ(Sha256sumCheck(dir.Path()), 0);
    for (const char* number : {"2", "5"})
        EXPECT_NE(r.out.find(std::string("[W] Line ") + number + " of the manifest './" + kManifest + "' is no entry"),
                  std::string::npos)
            << r.out;
}

// Without the lock there is no merge: a run that cannot take it writes no
// manifest and fails, saying why in the line that says the manifest was not
// written.
TEST(ManifestMerge, LockThatCannotBeTakenFailsTheRunWithTheReason)
{
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        int error;
    } cases[] = {
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, EISDIR},
        {"a symbolic link", [](const fs::path& lock) { fs::create_symlink("elsewhere", lock); }, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteRecording(dir / "a.ksf", 2, 64, 48);
        c.make(dir / kLock);
        const ProcessResult r = RunProcess(ConverterArgs({"--mode=stack", "--manifest"}), dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dir / kManifest));
        EXPECT_TRUE(fs::exists(dir / "a.tiff")) << "the outputs are written all the same";
        const std::string line = "[E] Cannot write the manifest './" + kManifest + "': cannot lock './" + kLock +
                                 "': " + std::strerror(c.error) + "\n";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

#endif
