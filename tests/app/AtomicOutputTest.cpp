// Outputs are whole or absent. The real ksf2tiff writes every output under a
// temporary name and renames it once complete, so that a run killed at any
// instant, a failing run or a symbolic link planted at an output name never
// leaves a partial file under a final name nor destroys an earlier one;
// --skip-existing resumes an interrupted batch; a folder that cannot be
// listed fails the run.
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// --- Recordings and runs --------------------------------------------------

// `frames` frames of 2 ROIs of embedded metadata with particles: TIFF pages
// and one CSV file per frame.
ksfgen::Settings ParticleRecording(uint32_t frames, const vela::Region& region = {0, 63, 1, 0, 31, 1})
{
    return ksfgen::ParticleRoiRecording(frames, region);
}

// Large plain frames: a stack takes long enough to be killed mid-write.
[[maybe_unused]] ksfgen::Settings LargeRecording()
{
    ksfgen::Settings s;
    s.frameCount = 32;
    s.region = {0, 1023, 1, 0, 1023, 1}; // 2 MiB a frame
    return s;
}

struct Mode {
    const char* name;
    std::vector<std::string> args;
};

const Mode kStack{"stack", {"--mode=stack"}};
const Mode kBigStack{"big-stack", {"--mode=big-stack"}};
const Mode kSingle{"single", {"--mode=single"}};
const Mode kCsv{"csv", {"--mode=none", "--csv-particles"}};

std::vector<std::string> ConverterArgs(const fs::path& dir, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv{ConverterPath().string(), "--dir=" + dir.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

ProcessResult Convert(const fs::path& dir, const std::vector<std::string>& extra)
{
    return RunProcess(ConverterArgs(dir, extra), dir);
}

bool IsTemporary(const std::string& name)
{
    return name.size() > 5 && name[0] == '.' && name.find(".ksf2tiff-") != std::string::npos &&
           name.compare(name.size() - 5, 5, ".part") == 0;
}

// Every entry of `dir` but the recordings, by name, with its bytes.
std::map<std::string, std::string> Outputs(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".ksf")
            files[name] = ReadFile(entry.path());
    }
    return files;
}

[[maybe_unused]] std::vector<std::string> Temporaries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (IsTemporary(entry.path().filename().string()))
            names.push_back(entry.path().filename().string());
    return names;
}

// The outputs of an uninterrupted run over a copy of the recording, made
// once per recording and mode: what every whole output must be.
std::map<std::string, std::string> Reference(const ksfgen::Settings& recording, const Mode& mode)
{
    TempDir dir;
    ksfgen::KsfGenerator(recording).WriteFile((dir / "rec.ksf").string());
    const ProcessResult r = Convert(dir.Path(), mode.args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return Outputs(dir.Path());
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Stands for the whole output of an earlier run under the same name.
std::string Earlier(const std::string& name)
{
    return "earlier run's " + name;
}

// --- Killed runs ----------------------------------------------------------

// When the converter is killed: once its first temporary file appears, once
// some outputs are done, or after a fixed delay.
struct KillPoint {
    const char* name;
    int finalOutputs;   // wait for this many new outputs under final names
    int delayMs;        // then wait this long
    bool afterTemporary; // first wait for a temporary file
};

[[maybe_unused]] bool WaitFor(const std::function<bool()>& condition, int seconds = 10)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

} // namespace

#ifndef _WIN32
// SIGKILL (a time limit, the OOM killer) at several instants of a stack, a
// single-mode run and a particle export, over a folder holding outputs of an
// earlier run: every file under a final name is the earlier one or the new
// one, whole; the temporary file left behind is removed by the next run,
// which then completes every output.
TEST(AtomicOutputsPosixOnly, KilledRunLeavesOnlyWholeOutputsAndTheNextRunCleansUp)
{
    struct Case {
        Mode mode;
        ksfgen::Settings recording;
        std::vector<std::string> earlier; // outputs present before the run
        // A stack takes long enough that a kill after its temporary file
        // appears always lands mid-write; small files may be done first.
        bool surelyCaught;
    };
    const std::vector<Case> cases = {
        {kStack, LargeRecording(), {"rec.tiff"}, true},
        {kBigStack, LargeRecording(), {}, true},
        {kSingle, ParticleRecording(200, {0, 255, 1, 0, 255, 1}), {"rec_1.tiff", "rec_100.tiff", "rec_200.tiff"}, false},
        {kCsv, ParticleRecording(600), {"rec_1.particles.csv", "rec_600.particles.csv"}, false},
    };
    const KillPoint points[] = {
        {"at once", 0, 0, false},
        {"first temporary file", 0, 0, true},
        {"mid-output", 0, 15, true},
        {"after some outputs", 20, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.name);
        const auto reference = Reference(c.recording, c.mode);
        ASSERT_FALSE(reference.empty());
        bool caughtMidOutput = false;
        for (const KillPoint& point : points) {
            // A stack is one output: nothing to wait for there.
            if (point.finalOutputs > 0 && reference.size() < size_t(point.finalOutputs) * 2)
                continue;
            SCOPED_TRACE(point.name);
            TempDir dir;
            ksfgen::KsfGenerator(c.recording).WriteFile((dir / "rec.ksf").string());
            for (const std::string& name : c.earlier)
                WriteText(dir / name, Earlier(name));
            const size_t before = Outputs(dir.Path()).size();
            {
                ChildProcess child(ConverterArgs(dir.Path(), c.mode.args), dir.Path());
                if (point.afterTemporary)
                    WaitFor([&] { return !Temporaries(dir.Path()).empty(); });
                if (point.finalOutputs > 0)
                    WaitFor([&] { return Outputs(dir.Path()).size() >= before + point.finalOutputs; });
                std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));
                child.Signal(SIGKILL);
                child.Finish();
            }
            for (const auto& [name, bytes] : Outputs(dir.Path())) {
                if (IsTemporary(name))
                    continue;
                SCOPED_TRACE(name);
                const auto whole = reference.find(name);
                ASSERT_NE(whole, reference.end()) << "unexpected file";
                const bool earlier = std::find(c.earlier.begin(), c.earlier.end(), name) != c.earlier.end();
                EXPECT_TRUE(bytes == whole->second || (earlier && bytes == Earlier(name)))
                    << "partial output, " << bytes.size() << " bytes";
            }
            for (const std::string& name : c.earlier)
                EXPECT_TRUE(fs::exists(dir / name)) << name << " of the earlier run is gone";

            const std::vector<std::string> left = Temporaries(dir.Path());
            caughtMidOutput = caughtMidOutput || !left.empty();
            const ProcessResult rerun = Convert(dir.Path(), c.mode.args);
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
            for (const std::string& name : left)
                EXPECT_NE(rerun.out.find("[I] Removed leftover file '" + (dir / name).string() +
                                         "' of an interrupted run"),
                          std::string::npos)
                    << rerun.out;
            EXPECT_EQ(Outputs(dir.Path()), reference);
        }
        if (c.surelyCaught) {
            EXPECT_TRUE(caughtMidOutput) << "no kill landed while an output was being written";
        }
    }
}
#endif

// --- Symbolic links, failures, existing files ------------------------------

#ifndef _WIN32
// A link planted at an output name in a shared folder must not make the
// converter write wherever it points: the link is replaced by the output.
TEST(AtomicOutputsPosixOnly, SymbolicLinkAtAnOutputNameIsReplacedNotFollowed)
{
    const ksfgen::Settings recording = ParticleRecording(2);
    for (const auto& [mode, output] : std::vector<std::pair<Mode, std::string>>{
             {kStack, "rec.tiff"}, {kSingle, "rec_2.tiff"}, {kCsv, "rec_1.particles.csv"}}) {
        SCOPED_TRACE(mode.name);
        const auto reference = Reference(recording, mode);
        TempDir dir, elsewhere;
        ksfgen::KsfGenerator(recording).WriteFile((dir / "rec.ksf").string());
        WriteText(elsewhere / "victim", "someone else's file");
        fs::create_symlink(elsewhere / "victim", dir / output);

        const ProcessResult r = Convert(dir.Path(), mode.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(ReadFile(elsewhere / "victim"), "someone else's file");
        EXPECT_FALSE(fs::is_symlink(dir / output));
        EXPECT_EQ(Outputs(dir.Path()), reference);
    }
}
#endif

#ifndef _WIN32
// A run that fails an output removes what it wrote, with the same lines as
// ever, and leaves the earlier file under the output's name as it was: a
// damaged recording (its second frame cut short) and writes refused by a
// file size limit, in each kind of output.
TEST(AtomicOutputsPosixOnly, FailedOutputLeavesTheEarlierFileUntouched)
{
    struct Case {
        const char* name;
        Mode mode;
        bool truncated;     // the recording ends inside its second frame
        int fileSizeBlocks; // writes beyond this many KiB fail (-1: no limit)
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {"damaged recording, stack", kStack, true, -1, "rec.tiff",
         "Cannot read frame for stack index 1, skipping whole file"},
        {"size limit, stack", kStack, false, 8, "rec.tiff", "Cannot write"},
        {"size limit, single", kSingle, false, 2, "rec_1.tiff", "Cannot write frame for stack index 0"},
        {"size limit, CSV", kCsv, false, 0, "rec_1.particles.csv", "Cannot write data to file"}, // not one line fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ksfgen::Settings recording = ParticleRecording(3, {0, 127, 1, 0, 63, 1});
        const fs::path input = dir / "rec.ksf";
        ksfgen::KsfGenerator(recording).WriteFile(input.string());
        if (c.truncated)
            fs::resize_file(input, fs::file_size(input) - 3 * 128 * 64);
        WriteText(dir / c.output, Earlier(c.output));

        std::string command = "trap '' XFSZ; ";
        if (c.fileSizeBlocks >= 0)
            command += "ulimit -f " + std::to_string(c.fileSizeBlocks) + "; ";
        command += "exec";
        for (const std::string& arg : ConverterArgs(dir.Path(), c.mode.args))
            command += " '" + arg + "'";
        const ProcessResult r = RunProcess({"/bin/bash", "-c", command}, dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("[I] Removed output file '" + InFolder(dir.Path(), c.output) + "'"), std::string::npos)
            << r.out;
        EXPECT_EQ(ReadFile(dir / c.output), Earlier(c.output));
        EXPECT_TRUE(Temporaries(dir.Path()).empty());
    }
}
#endif

#ifndef _WIN32
// Leftovers of this host's dead processes go; those of another host, of a
// live process, and names or files that merely look like one stay.
TEST(AtomicOutputsLinuxOnly, OnlyLeftoversOfDeadProcessesOfThisHostAreRemoved)
{
    const std::string hostTag = HostTag();
    const pid_t dead = DeadProcessId();
    // This test's own process, with its start time, is alive.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::string afterName = stat.substr(stat.rfind(')') + 2);
    std::istringstream fields(afterName);
    std::string field, start;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        start = field;

    const auto name = [](const std::string& tail) { return ".rec.tiff.ksf2tiff-" + tail + ".part"; };
    const std::string self = std::to_string(getpid());
    // What carries the name: only regular files are the converter's own
    // temporary files; a folder, a link or a FIFO under such a name is
    // someone else's and stays, as does what the link points to.
    enum class Kind { File, Folder, Link, Fifo };
    struct Entry {
        std::string name;
        bool removed;
        Kind kind = Kind::File;
    };
    const std::vector<Entry> entries = {
        {name(hostTag + "-" + std::to_string(dead) + "-12345"), true},
        {name(hostTag + "-" + self + "-12345"), true}, // the id now runs a later process
        {name(hostTag + "-" + self + "-" + start), false},
        // With the serial of today's names, and without the final name
        // (one too long to be part of the temporary name).
        {name(hostTag + "-" + std::to_string(dead) + "-12345.7"), true},
        {".ksf2tiff-" + hostTag + "-" + std::to_string(dead) + "-12345.8.part", true},
        {name(hostTag + "-" + self + "-" + start + ".3"), false},
        {".ksf2tiff-" + hostTag + "-" + self + "-" + start + ".4.part", false},
        {name(hostTag + "-" + std::to_string(dead) + "-12345.x"), false},
        {name("another-host-" + std::to_string(dead) + "-12345"), false},
        {name(hostTag + "-x" + std::to_string(dead) + "-12345"), false},
        {".rec.tiff.ksf2tiff-" + hostTag + "-" + std::to_string(dead) + "-12345.partial", false},
        {name(hostTag + "-" + std::to_string(dead) + "-777"), false, Kind::Folder},
        {name(hostTag + "-" + std::to_string(dead) + "-778"), false, Kind::Link},
        {name(hostTag + "-" + std::to_string(dead) + "-779"), false, Kind::Fifo},
    };
    TempDir dir, elsewhere;
    ksfgen::KsfGenerator(ParticleRecording(1)).WriteFile((dir / "rec.ksf").string());
    WriteText(elsewhere / "target", "someone else's");
    for (const Entry& e : entries) {
        switch (e.kind) {
        case Kind::File: WriteText(dir / e.name, "left over"); break;
        case Kind::Folder: fs::create_directory(dir / e.name); break;
        case Kind::Link: fs::create_symlink(elsewhere / "target", dir / e.name); break;
        case Kind::Fifo: ASSERT_EQ(mkfifo((dir / e.name).c_str(), 0644), 0); break;
        }
    }
    const ProcessResult r = Convert(dir.Path(), kStack.args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed);
        const std::string line = "[I] Removed leftover file '" + InFolder(dir.Path(), e.name) + "' of an interrupted run\n";
        EXPECT_EQ(r.out.find(line) != std::string::npos, e.removed) << r.out;
    }
    EXPECT_EQ(ReadFile(elsewhere / "target"), "someone else's");
}
#endif

// --- Resuming -------------------------------------------------------------

// With --skip-existing an output already there is kept as it is, with one
// line saying so; the missing ones are written. Without it every output is
// written again.
TEST(SkipExisting, KeepsPresentOutputsAndWritesTheRest)
{
    struct Case {
        Mode mode;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {kSingle, {"rec_1.tiff", "rec_3.tiff"}},
        {kStack, {"rec.tiff"}},
        {kBigStack, {"rec.tiff"}},
        {kCsv, {"rec_2.particles.csv"}},
    };
    const ksfgen::Settings recording = ParticleRecording(3);
    for (const Case& c : cases) {
        const auto reference = Reference(recording, c.mode);
        for (const bool skip : {true, false}) {
            SCOPED_TRACE(std::string(c.mode.name) + (skip ? ", skipping" : ", rewriting"));
            TempDir dir;
            ksfgen::KsfGenerator(recording).WriteFile((dir / "rec.ksf").string());
            for (const std::string& name : c.present)
                WriteText(dir / name, Earlier(name));
            std::vector<std::string> args = c.mode.args;
            args.push_back(skip ? "--skip-existing" : "--skip-existing=no");
            const ProcessResult r = Convert(dir.Path(), args);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

            std::map<std::string, std::string> expected = reference;
            for (const std::string& name : c.present) {
                const std::string line =
                    "[I] Output file '" + InFolder(dir.Path(), name) + "' already exists, keeping it\n";
                EXPECT_EQ(r.out.find(line) != std::string::npos, skip) << r.out;
                if (skip)
                    expected[name] = Earlier(name);
            }
            EXPECT_EQ(Outputs(dir.Path()), expected);
        }
    }
}

// --- The input folder ------------------------------------------------------

// A folder that is missing or not a folder (a typo in a batch's list) fails
// the run with its reason; an existing folder without recordings does not.
TEST(InputFolder, ThatCannotBeListedFailsTheRun)
{
    TempDir dir;
    WriteText(dir / "file", "not a folder");
    fs::create_directory(dir / "empty");
    struct Case {
        std::string folder;
        std::string line;
        int exitCode;
    };
    std::vector<Case> cases = {
        {(dir / "missing").string(),
         "[E] Cannot read folder '" + (dir / "missing").string() + "': " + MissingPathText() + "\n", 3},
        {(dir / "file").string(), "[E] Cannot read folder '" + (dir / "file").string() + "': Not a directory\n", 3},
        {(dir / "empty").string(), "[I] No files match '" + (dir / "empty").string() + "/*'\n", 0},
    };
#ifndef _WIN32
    // Windows has no such permission bits. Root reads any folder: the
    // converter runs as a user without privileges.
    GiveToUnprivilegedUser(dir.Path());
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    cases.push_back({(dir / "locked").string(),
                     "[E] Cannot read folder '" + (dir / "locked").string() + "': Permission denied\n", 3});
#endif
    for (Case& c : cases) {
        SCOPED_TRACE(c.folder);
#ifdef _WIN32
        // What Windows says of a file taken for a folder depends on the
        // version (Wine: "Invalid name."): only that it says something.
        if (c.folder == (dir / "file").string())
            c.line = c.line.substr(0, c.line.find("': ") + 3);
        const std::vector<std::string> argv{ConverterPath().string(), "--dir=" + c.folder};
#else
        const std::vector<std::string> argv = AsUnprivilegedUser({UnprivilegedConverterPath().string(), "--dir=" + c.folder});
#endif
        const ProcessResult r = RunProcess(argv, dir.Path());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.line), std::string::npos) << r.out << r.err;
    }
#ifndef _WIN32
    fs::permissions(dir / "locked", fs::perms::owner_all);
#endif
}
