// The batch scripts: scripts/convert-many.sh (GNU parallel on one machine)
// and scripts/slurm-array.sh (one Slurm array task per folder, run here with
// SLURM_ARRAY_TASK_ID set by hand), over folders of generated recordings,
// with the real converter or with a stand-in that records its arguments.
// The scripts are bash scripts for Linux machines and clusters: the Windows
// build has none of these tests.
#ifndef _WIN32
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using vela::test::BinDir;
using vela::test::ProcessResult;
using vela::test::TempDir;
namespace fs = std::filesystem;

namespace {

// This file is tests/app/BatchScriptsTest.cpp of the checkout.
fs::path ScriptsDir()
{
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts";
}

fs::path Converter() { return BinDir() / "ksf2tiff"; }

// A folder holding one recording; a damaged one ends in the middle of its
// first frame, which the converter fails with exit code 3.
void MakeFolder(const fs::path& folder, bool damaged = false)
{
    fs::create_directories(folder);
    ksfgen::Settings s;
    if (damaged) {
        s.damage.truncateFrame = 0;
        s.damage.truncateOffset = 10;
    }
    ksfgen::KsfGenerator(s).WriteFile((folder / "rec.ksf").string());
}

void WriteText(const fs::path& path, const std::string& text, bool executable = false)
{
    std::ofstream(path) << text;
    if (executable)
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Runs `script` with bash in `dir`, with only the environment variables in
// `env` changed and KSF2TIFF and the Slurm variables unset unless given there.
ProcessResult RunScript(const fs::path& script, const std::vector<std::string>& args, const fs::path& dir,
                        const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv{"/usr/bin/env", "-u", "KSF2TIFF", "-u", "SLURM_ARRAY_TASK_ID", "-u",
                                  "SLURM_SUBMIT_DIR", "-u", "SLURM_RESTART_COUNT"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("/bin/bash");
    argv.push_back(script.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return vela::test::RunProcess(argv, dir);
}

std::string ConverterEnv() { return "KSF2TIFF=" + Converter().string(); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Stands in for the converter: records its arguments in the folder it is
// given, waits until $TOGETHER of them (3 unless set) run at once, so that a
// test knows jobs overlap, then ends as the folder's files "code" and
// "signal" say.
const char* const kFakeConverter = R"sh(#!/bin/bash
dir=${1#--dir=}
printf '%s\n' "$@" > "$dir/args"
: > "$dir/running"
shopt -s nullglob
for ((i = 0; i < 600; i++)); do
    running=(*/running)
    [ ${#running[@]} -ge "${TOGETHER:-3}" ] && break
    sleep 0.05
done
[ ${#running[@]} -ge "${TOGETHER:-3}" ] || exit 9
[ -f "$dir/signal" ] && kill -TERM $$
exit "$(cat "$dir/code" 2>/dev/null || echo 0)"
)sh";

// Stands in for a GNU parallel that stops early (interrupted, or failing on
// its own): it takes the folders and the job log as the real one does, logs
// the first $LOGGED jobs as converted without running anything (with LOGGED
// "none" it ends before writing a job log at all) and exits with $STATUS.
const char* const kStoppingParallel = R"sh(#!/bin/bash
while [ $# -gt 0 ]; do
    [ "$1" = --joblog ] && log=$2
    shift
done
mapfile -d '' folders
[ "$LOGGED" = none ] && exit "$STATUS"
printf 'Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n' > "$log"
for ((i = 0; i < LOGGED; i++)); do
    printf '%d\t:\t1700000000.000\t     0.010\t0\t0\t0\t0\tksf2tiff --dir=%s\n' $((i + 1)) "${folders[i]}" >> "$log"
done
exit "$STATUS"
)sh";

// Lists of the folders "first run" and "second", one a line with a blank line
// between, ended in every way a list file or pipe may be: a blank line is
// not a folder, while a last line without a newline and lines ending in CR LF
// are. "second" is line 3 in each.
const struct {
    const char* name;
    const char* text;
} kFolderLists[] = {
    {"newline after each", "first run\n\nsecond\n"},
    {"no newline after the last", "first run\n\nsecond"},
    {"CR LF", "first run\r\n\r\nsecond\r\n"},
    {"CR LF, no newline after the last", "first run\r\n\r\nsecond"},
};

class ConvertManyPosixOnly : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto probe = vela::test::RunProcess({"/bin/sh", "-c", "command -v parallel"}, dir.Path());
        ASSERT_EQ(probe.exitCode, 0) << "GNU parallel is missing: install the Debian package 'parallel' "
                                        "(scripts/setup.sh lists it)";
    }

    TempDir dir;
    fs::path script = ScriptsDir() / "convert-many.sh";
};

} // namespace

// Four folders, one damaged: every folder is converted, the damaged one is
// named with its exit code, and the run fails. The script finds the
// converter in build/bin of the checkout it lives in.
TEST_F(ConvertManyPosixOnly, ConvertsEveryFolderAndNamesTheFailedOnes)
{
    const fs::path checkout = dir / "checkout";
    fs::create_directories(checkout / "scripts");
    fs::create_directories(checkout / "build" / "bin");
    fs::copy_file(script, checkout / "scripts" / "convert-many.sh");
    fs::create_symlink(Converter(), checkout / "build" / "bin" / "ksf2tiff");

    const fs::path data = dir / "data";
    const std::vector<std::string> folders{"a", "b with space", "c", "d damaged"};
    for (const auto& f : folders)
        MakeFolder(data / f, f == "d damaged");

    std::vector<std::string> args{"-j", "2"};
    args.insert(args.end(), folders.begin(), folders.end());
    const auto r = RunScript(checkout / "scripts" / "convert-many.sh", args, data);

    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const auto& f : folders)
        EXPECT_TRUE(Contains(r.out, f + "\t[I] Processing '" + f + "/rec.ksf'\n")) << f << "\n" << r.out;
    EXPECT_TRUE(Contains(r.err, "d damaged\t[E] Cannot read frame for stack index 0, skipping whole file\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "convert-many: 1 of 4 folders failed:\n  exit 3: d damaged\n")) << r.err;
    EXPECT_FALSE(Contains(r.out, "convert-many: all")) << r.out;
}

// --output-root gives each folder an output folder of its own under the root:
// two folders of the same name with recordings of the same name keep their
// outputs apart, and the recordings' folders get nothing.
TEST_F(ConvertManyPosixOnly, MapsEachFolderToAnOutputFolderOfItsOwn)
{
    const fs::path data = dir / "data";
    MakeFolder(data / "run");
    MakeFolder(data / "day 2" / "run");
    const auto r = RunScript(script, {"--output-root=out", "run", "day 2/run", "--", "--mode=stack"}, data,
                             {ConverterEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const fs::path root = data / "out" / fs::canonical(data).relative_path();
    EXPECT_EQ(vela::test::SortedNames(root / "run"), std::vector<std::string>{"rec.tiff"});
    EXPECT_EQ(vela::test::SortedNames(root / "day 2" / "run"), std::vector<std::string>{"rec.tiff"});
    EXPECT_EQ(vela::test::SortedNames(data / "run"), std::vector<std::string>{"rec.ksf"});
    EXPECT_TRUE(Contains(r.out, "day 2/run\t[I] Processing 'day 2/run/rec.ksf'\n")) << r.out;
}

// Installed, the script lies in share/ksf2tiff and the converter in bin of the
// same prefix; without a checkout around it, that converter runs.
TEST_F(ConvertManyPosixOnly, FindsTheInstalledConverter)
{
    const fs::path prefix = dir / "prefix";
    fs::create_directories(prefix / "share" / "ksf2tiff");
    fs::create_directories(prefix / "bin");
    fs::copy_file(script, prefix / "share" / "ksf2tiff" / "convert-many.sh");
    WriteText(prefix / "bin" / "ksf2tiff", kFakeConverter, true);
    fs::create_directories(dir / "data" / "x");

    const auto r = RunScript(prefix / "share" / "ksf2tiff" / "convert-many.sh", {"x", "--", "--mode=none"},
                             dir / "data", {"TOGETHER=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(vela::test::ReadFile(dir / "data" / "x" / "args"), "--dir=x\n--mode=none\n");
}

// Folders one per line on standard input, however the lines end.
TEST_F(ConvertManyPosixOnly, ReadsFoldersFromStandardInput)
{
    MakeFolder(dir / "first run");
    MakeFolder(dir / "second");
    for (const auto& list : kFolderLists) {
        SCOPED_TRACE(list.name);
        const auto r = vela::test::RunProcess({"/usr/bin/env", ConverterEnv(), "/bin/bash", "-c",
                                               "printf '%s' \"$1\" | /bin/bash \"$0\" -j 2", script.string(),
                                               list.text},
                                              dir.Path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "first run\t[I] Processing 'first run/rec.ksf'\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, "second\t[I] Processing 'second/rec.ksf'\n")) << r.out;
        EXPECT_TRUE(r.out.ends_with("convert-many: all 2 folders converted\n")) << r.out;
    }
}

// Folder names and converter options reach the converter exactly as given,
// never read by a shell; jobs run -j at a time; a job that exits with an
// error or dies from a signal is named with it.
TEST_F(ConvertManyPosixOnly, PassesFoldersAndOptionsUnchangedAndReportsEachFailure)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, kFakeConverter, true);
    const fs::path data = dir / "data";
    const std::vector<std::string> folders{"plain", "two  spaces", "it's \"odd\" $(touch pwned) * ;x"};
    for (const auto& f : folders)
        fs::create_directories(data / f);
    WriteText(data / folders[1] / "code", "5");
    WriteText(data / folders[2] / "signal", "");
    const std::vector<std::string> options{"--mode=none", "an option with spaces", "*", "$HOME"};

    std::vector<std::string> args{"-j", "3"};
    args.insert(args.end(), folders.begin(), folders.end());
    args.push_back("--");
    args.insert(args.end(), options.begin(), options.end());
    const auto r = RunScript(script, args, data, {"KSF2TIFF=" + fake.string()});

    for (const auto& f : folders) {
        std::string expected = "--dir=" + f + "\n";
        for (const auto& o : options)
            expected += o + "\n";
        EXPECT_EQ(vela::test::ReadFile(data / f / "args"), expected) << f;
    }
    EXPECT_FALSE(fs::exists(data / "pwned"));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "convert-many: 2 of 3 folders failed:\n"
                                "  exit 5: two  spaces\n"
                                "  signal 15: it's \"odd\" $(touch pwned) * ;x\n"))
        << r.err;
}

// --skip-existing resumes a batch: every converter gets it, before the
// options given after --.
TEST_F(ConvertManyPosixOnly, ResumesWithSkipExisting)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, kFakeConverter, true);
    const fs::path data = dir / "data";
    fs::create_directories(data / "x");
    fs::create_directories(data / "y");
    const auto r = RunScript(script, {"-j", "2", "--skip-existing", "x", "y", "--", "--mode=stack"}, data,
                             {"KSF2TIFF=" + fake.string(), "TOGETHER=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* f : {"x", "y"})
        EXPECT_EQ(vela::test::ReadFile(data / f / "args"), std::string("--dir=") + f + "\n--skip-existing\n--mode=stack\n");
}

// Two runs at the same time, sharing one temporary folder, whose jobs are
// held until both run: each reports its own folder only, and both clean up
// after themselves.
TEST_F(ConvertManyPosixOnly, RunsSideBySideWithoutSharingFiles)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, kFakeConverter, true);
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    WriteText(dir / "a" / "code", "5");
    auto run = [&](const std::string& folder) {
        return std::make_unique<vela::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "KSF2TIFF=" + fake.string(), "TMPDIR=" + tmp.string(),
                                     "TOGETHER=2", "/bin/bash", script.string(), folder},
            dir.Path());
    };
    auto a = run("a");
    auto b = run("b");
    const auto ra = a->Finish();
    const auto rb = b->Finish();

    EXPECT_EQ(ra.exitCode, 1) << ra.err;
    EXPECT_EQ(ra.err, "convert-many: 1 of 1 folders failed:\n  exit 5: a\n");
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    EXPECT_EQ(rb.out, "convert-many: all 1 folders converted\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The job count is taken attached or apart: each form runs the two folders
// side by side, which the stand-in converter needs to succeed.
TEST_F(ConvertManyPosixOnly, TakesTheJobCountInEveryForm)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, kFakeConverter, true);
    const std::vector<std::string> forms[] = {{"-j", "2"}, {"-j2"}, {"--jobs", "2"}, {"--jobs=2"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form[0]);
        // Each run in a folder of its own: the stand-in counts the jobs
        // that ran there.
        const fs::path data = dir / form[0];
        fs::create_directories(data / "a");
        fs::create_directories(data / "b");
        std::vector<std::string> args = form;
        args.insert(args.end(), {"a", "b"});
        const auto r = RunScript(script, args, data, {"KSF2TIFF=" + fake.string(), "TOGETHER=2"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "convert-many: all 2 folders converted\n");
    }
}

// GNU parallel ending in failure fails the run even when every job it logged
// succeeded, and a folder it never logged counts as failed, not converted.
TEST_F(ConvertManyPosixOnly, FailsWhenParallelItselfFails)
{
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    WriteText(bin / "parallel", kStoppingParallel, true);
    const struct {
        const char* name;
        const char* logged;
        const char* status;
        std::string err;
    } cases[] = {
        {"every job logged as converted", "2", "1", "convert-many: GNU parallel ended with status 1\n"},
        {"stopped after the first job", "1", "255", "convert-many: 1 of 2 folders failed:\n  not run: b\n"},
        {"stopped before its job log", "none", "255",
         "convert-many: 2 of 2 folders failed:\n  not run: a\n  not run: b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = RunScript(script, {"a", "b"}, dir.Path(),
                                 {ConverterEnv(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                                  std::string("LOGGED=") + c.logged, std::string("STATUS=") + c.status});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ConvertManyPosixOnly, RefusesARunWithoutFoldersOrWithABadJobCount)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-j", "0", "a"}, "convert-many: the number of jobs must be a positive number or percentage of the "
                           "cores, not '0'\n"},
        {{"-j0", "a"}, "convert-many: the number of jobs must be a positive number or percentage of the "
                       "cores, not '0'\n"},
        {{"-j", "2;ls", "a"}, "convert-many: the number of jobs must be a positive number or percentage of the "
                              "cores, not '2;ls'\n"},
        {{"--", "--mode=none"}, "convert-many: no folders given\n"},
    };
    for (const auto& c : cases) {
        // Standard input is empty, so the folder list is empty too.
        std::vector<std::string> argv{"/usr/bin/env", ConverterEnv(), "/bin/bash", "-c",
                                      "/bin/bash \"$0\" \"$@\" </dev/null", script.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = vela::test::RunProcess(argv, dir.Path());
        EXPECT_EQ(r.exitCode, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

namespace {

class SlurmArrayPosixOnly : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeFolder(dir / "a");
        MakeFolder(dir / "b with space");
        MakeFolder(dir / "d damaged", true);
        WriteText(dir / "folders.txt", "a\nb with space\n\nd damaged\n");
    }

    ProcessResult RunTask(const std::string& task, const std::vector<std::string>& extra = {},
                          const std::string& converter = Converter().string())
    {
        std::vector<std::string> env{"KSF2TIFF=" + converter};
        if (task != "unset")
            env.push_back("SLURM_ARRAY_TASK_ID=" + task);
        std::vector<std::string> args{"folders.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunScript(script, args, dir.Path(), env);
    }

    TempDir dir;
    fs::path script = ScriptsDir() / "slurm-array.sh";
};

} // namespace

// The task number picks a line, counted from 1; the converter's exit code is
// the task's.
TEST_F(SlurmArrayPosixOnly, EachTaskConvertsItsLine)
{
    const struct {
        const char* task;
        int exitCode;
        std::string out; // part of standard output
        std::string err; // all of standard error
    } cases[] = {
        {"1", 0, "slurm-array: task 1 converts a\n", ""},
        {"2", 0, "[I] Processing 'b with space/rec.ksf'\n", ""},
        {"04", 3, "slurm-array: task 4 converts d damaged\n",
         "[E] Cannot read frame for stack index 0, skipping whole file\n"},
        {"3", 2, "", "slurm-array: task 3: line 3 of 'folders.txt' is empty\n"},
        {"5", 2, "", "slurm-array: task 5: 'folders.txt' has only 4 lines\n"},
        {"0", 2, "",
         "slurm-array: SLURM_ARRAY_TASK_ID must be a line number from 1, not '0' (submit with sbatch --array=1-N)\n"},
        {"unset", 2, "",
         "slurm-array: SLURM_ARRAY_TASK_ID must be a line number from 1, not '' (submit with sbatch --array=1-N)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        const auto r = RunTask(c.task);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(SlurmArrayPosixOnly, PassesTheFolderAndOptionsUnchanged)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, "#!/bin/bash\nprintf '%s\\n' \"$@\" > args\nexit 4\n", true);
    const auto r = RunTask("2", {"--", "--mode=none", "an option", "$HOME"}, fake.string());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(vela::test::ReadFile(dir / "args"), "--dir=b with space\n--mode=none\nan option\n$HOME\n");
}

// --output-root maps the task's folder as convert-many.sh does.
TEST_F(SlurmArrayPosixOnly, WritesUnderTheOutputRoot)
{
    const auto r = RunScript(script, {"--output-root=out/", "folders.txt", "--", "--mode=stack"}, dir.Path(),
                             {ConverterEnv(), "SLURM_ARRAY_TASK_ID=2"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const fs::path output = dir / "out" / fs::canonical(dir.Path()).relative_path() / "b with space";
    EXPECT_EQ(vela::test::SortedNames(output), std::vector<std::string>{"rec.tiff"});
    EXPECT_EQ(vela::test::SortedNames(dir / "b with space"), std::vector<std::string>{"rec.ksf"});
}

// A task Slurm requeued keeps the outputs its killed run finished: the
// converter gets --skip-existing, before the user's options so that they can
// turn it off again.
TEST_F(SlurmArrayPosixOnly, RequeuedTaskKeepsFinishedOutputs)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, "#!/bin/bash\nprintf '%s\\n' \"$@\" > args\n", true);
    const struct {
        const char* restarts; // SLURM_RESTART_COUNT, or "unset"
        std::string args;
        std::string line; // part of standard output
    } cases[] = {
        {"unset", "--dir=a\n--mode=stack\n", ""},
        {"0", "--dir=a\n--mode=stack\n", ""},
        {"1", "--dir=a\n--skip-existing\n--mode=stack\n", "slurm-array: task 1 was requeued (1), keeping finished outputs\n"},
        {"12", "--dir=a\n--skip-existing\n--mode=stack\n", "slurm-array: task 1 was requeued (12), keeping finished outputs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restarts);
        std::vector<std::string> env{"KSF2TIFF=" + fake.string(), "SLURM_ARRAY_TASK_ID=1"};
        if (std::string(c.restarts) != "unset")
            env.push_back(std::string("SLURM_RESTART_COUNT=") + c.restarts);
        const auto r = RunScript(script, {"folders.txt", "--", "--mode=stack"}, dir.Path(), env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(vela::test::ReadFile(dir / "args"), c.args);
        EXPECT_EQ(Contains(r.out, "requeued"), !c.line.empty()) << r.out;
        EXPECT_TRUE(Contains(r.out, c.line)) << r.out;
    }

    // With the real converter: the stack a killed run finished stays as it
    // is, the one it did not get to is written.
    fs::copy_file(dir / "a" / "rec.ksf", dir / "a" / "other.ksf");
    WriteText(dir / "a" / "rec.tiff", "finished before the requeue");
    const auto r = RunScript(script, {"folders.txt", "--", "--mode=stack"}, dir.Path(),
                             {ConverterEnv(), "SLURM_ARRAY_TASK_ID=1", "SLURM_RESTART_COUNT=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(vela::test::ReadFile(dir / "a" / "rec.tiff"), "finished before the requeue");
    EXPECT_TRUE(Contains(vela::test::ReadFile(dir / "a" / "other.tiff"), "II*")) << "other.tiff not written";
}

// The task's line is found however the list's lines end, and its CR, if
// any, is not part of the folder.
TEST_F(SlurmArrayPosixOnly, ReadsListsWithEveryLineEnd)
{
    MakeFolder(dir / "first run");
    MakeFolder(dir / "second");
    for (const auto& list : kFolderLists) {
        SCOPED_TRACE(list.name);
        WriteText(dir / "folders.txt", list.text);
        for (const auto& [task, folder] : {std::pair{"1", "first run"}, std::pair{"3", "second"}}) {
            SCOPED_TRACE(task);
            const auto r = RunTask(task);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("slurm-array: task " + std::string(task) + " converts " + folder + "\n"))
                << r.out;
            EXPECT_TRUE(Contains(r.out, "[I] Processing '" + std::string(folder) + "/rec.ksf'\n")) << r.out;
        }
    }
}

// Without KSF2TIFF the task runs build/bin/ksf2tiff of the checkout the
// script lies in, or the converter installed beside an installed script
// (bin/ksf2tiff for share/ksf2tiff/slurm-array.sh), or, for the copy sbatch
// runs from its spool folder, build/bin/ksf2tiff of the folder sbatch was
// called in, before any ksf2tiff on the PATH. The job's working folder holds
// no converter of its own, as with sbatch --chdir.
TEST_F(SlurmArrayPosixOnly, FindsTheConverterOfTheCheckoutOrOfTheSubmitFolder)
{
    // Each stand-in names itself and its arguments.
    auto fakeConverter = [](const fs::path& path, const std::string& name) {
        fs::create_directories(path.parent_path());
        WriteText(path, "#!/bin/bash\necho " + name + " \"$@\"\n", true);
    };
    const fs::path checkout = dir / "checkout";
    fakeConverter(checkout / "build" / "bin" / "ksf2tiff", "checkout");
    fs::create_directories(checkout / "scripts");
    fs::copy_file(script, checkout / "scripts" / "slurm-array.sh");
    const fs::path spooled = dir / "spool" / "slurm-array.sh";
    fs::create_directories(spooled.parent_path());
    fs::copy_file(script, spooled);
    const fs::path installed = dir / "prefix" / "share" / "ksf2tiff" / "slurm-array.sh";
    fs::create_directories(installed.parent_path());
    fs::copy_file(script, installed);
    fakeConverter(dir / "prefix" / "bin" / "ksf2tiff", "installed");
    fakeConverter(dir / "path" / "ksf2tiff", "path");
    fakeConverter(dir / "own" / "ksf2tiff", "own");
    fs::create_directories(dir / "elsewhere");
    // A PATH with only the tool the script needs, so that a ksf2tiff
    // installed on this machine is not found.
    fs::create_directories(dir / "tools");
    fs::create_symlink("/usr/bin/dirname", dir / "tools" / "dirname");

    const std::string withKsf2tiff = "PATH=" + (dir / "path").string() + ":/usr/bin:/bin";
    const std::string withoutKsf2tiff = "PATH=" + (dir / "tools").string();
    const std::string submitCheckout = "SLURM_SUBMIT_DIR=" + checkout.string();
    const std::string submitElsewhere = "SLURM_SUBMIT_DIR=" + (dir / "elsewhere").string();
    const struct {
        const char* name;
        fs::path script;
        std::vector<std::string> env;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"spooled copy", spooled, {submitCheckout, withKsf2tiff}, 0,
         "slurm-array: task 1 converts a\ncheckout --dir=a\n", ""},
        {"script of the checkout", checkout / "scripts" / "slurm-array.sh", {submitElsewhere, withKsf2tiff}, 0,
         "slurm-array: task 1 converts a\ncheckout --dir=a\n", ""},
        {"spooled copy, submitted elsewhere", spooled, {submitElsewhere, withKsf2tiff}, 0,
         "slurm-array: task 1 converts a\npath --dir=a\n", ""},
        {"installed script", installed, {submitElsewhere, withKsf2tiff}, 0,
         "slurm-array: task 1 converts a\ninstalled --dir=a\n", ""},
        {"installed script, submitted from a checkout", installed, {submitCheckout, withKsf2tiff}, 0,
         "slurm-array: task 1 converts a\ninstalled --dir=a\n", ""},
        {"KSF2TIFF set", spooled, {"KSF2TIFF=" + (dir / "own" / "ksf2tiff").string(), submitCheckout, withKsf2tiff},
         0, "slurm-array: task 1 converts a\nown --dir=a\n", ""},
        {"none", spooled, {submitElsewhere, withoutKsf2tiff}, 2, "",
         "slurm-array: no converter found: set KSF2TIFF to the ksf2tiff to run\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back("SLURM_ARRAY_TASK_ID=1");
        const auto r = RunScript(c.script, {"folders.txt"}, dir.Path(), env);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// sbatch reads #SBATCH lines only up to the first command of the script.
TEST(SlurmArrayScriptPosixOnly, DirectivesPrecedeTheFirstCommand)
{
    std::ifstream in(ScriptsDir() / "slurm-array.sh");
    std::string line;
    int directives = 0;
    bool commandSeen = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.rfind("#SBATCH", 0) == 0) {
            EXPECT_FALSE(commandSeen) << "line " << number << " comes after a command: " << line;
            ++directives;
        } else if (!line.empty() && line[0] != '#') {
            commandSeen = true;
        }
    }
    EXPECT_GT(directives, 0);
}
// The demo of ./run.sh: its own recordings are made anew each time and
// converted, while whatever else a user put into the folder stays, a
// recording of their own (converted with the rest) and any other file.
TEST(DemoScriptPosixOnly, MakesItsRecordingsAnewAndLeavesTheUsersFilesAlone)
{
    TempDir dir;
    const fs::path demo = dir / "demo";
    MakeFolder(demo);
    fs::rename(demo / "rec.ksf", demo / "mine.ksf");
    const std::string mine = vela::test::ReadFile(demo / "mine.ksf");
    WriteText(demo / "notes.txt", "taken on the second day\n");
    fs::create_directories(demo / "older");
    WriteText(demo / "older" / "keep.csv", "1,2\n");
    // A demo recording changed since: made anew, not kept.
    WriteText(demo / "mono16.ksf", "not a recording");

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        const ProcessResult r = RunScript(ScriptsDir() / "demo.sh", {BinDir().string(), demo.string()}, dir.Path());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(vela::test::ReadFile(demo / "mine.ksf") == mine);
        EXPECT_EQ(vela::test::ReadFile(demo / "notes.txt"), "taken on the second day\n");
        EXPECT_EQ(vela::test::ReadFile(demo / "older" / "keep.csv"), "1,2\n");
        EXPECT_TRUE(fs::exists(demo / "mine.tiff")); // the user's recording converted too
        EXPECT_TRUE(fs::exists(demo / "mono16.tiff"));
        EXPECT_NE(vela::test::ReadFile(demo / "mono16.ksf"), "not a recording");
        EXPECT_TRUE(fs::exists(demo / "legacy" / "legacy_v2.tiff"));
    }
}

#endif
