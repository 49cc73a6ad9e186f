// The batch scripts: scripts/convert-many.sh (GNU parallel on one machine)
// and scripts/slurm-array.sh (one Slurm array task per folder, run here with
// SLURM_ARRAY_TASK_ID set by hand), over folders of generated recordings,
// with the real converter or with a stand-in that records its arguments.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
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
// `env` changed and KSF2TIFF unset unless given there.
ProcessResult RunScript(const fs::path& script, const std::vector<std::string>& args, const fs::path& dir,
                        const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv{"/usr/bin/env", "-u", "KSF2TIFF", "-u", "SLURM_ARRAY_TASK_ID"};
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

class ConvertMany : public ::testing::Test {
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
TEST_F(ConvertMany, ConvertsEveryFolderAndNamesTheFailedOnes)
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

// Folders one per line on standard input, however the lines end: blank lines
// are not folders, a last line without a newline and lines ending in CR LF
// are.
TEST_F(ConvertMany, ReadsFoldersFromStandardInput)
{
    MakeFolder(dir / "first run");
    MakeFolder(dir / "second");
    const struct {
        const char* name;
        const char* input;
    } cases[] = {
        {"newline after each", "first run\n\nsecond\n"},
        {"no newline after the last", "first run\nsecond"},
        {"CR LF", "first run\r\n\r\nsecond\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = vela::test::RunProcess({"/usr/bin/env", ConverterEnv(), "/bin/bash", "-c",
                                               "printf '%s' \"$1\" | /bin/bash \"$0\" -j 2", script.string(), c.input},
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
TEST_F(ConvertMany, PassesFoldersAndOptionsUnchangedAndReportsEachFailure)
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

// Two runs at the same time, sharing one temporary folder, whose jobs are
// held until both run: each reports its own folder only, and both clean up
// after themselves.
TEST_F(ConvertMany, RunsSideBySideWithoutSharingFiles)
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

TEST_F(ConvertMany, RefusesARunWithoutFoldersOrWithABadJobCount)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-j", "0", "a"}, "convert-many: the number of jobs must be a positive number or percentage of the "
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

class SlurmArray : public ::testing::Test {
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
TEST_F(SlurmArray, EachTaskConvertsItsLine)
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

TEST_F(SlurmArray, PassesTheFolderAndOptionsUnchanged)
{
    const fs::path fake = dir / "fake-ksf2tiff";
    WriteText(fake, "#!/bin/bash\nprintf '%s\\n' \"$@\" > args\nexit 4\n", true);
    const auto r = RunTask("2", {"--", "--mode=none", "an option", "$HOME"}, fake.string());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(vela::test::ReadFile(dir / "args"), "--dir=b with space\n--mode=none\nan option\n$HOME\n");
}

// sbatch reads #SBATCH lines only up to the first command of the script.
TEST(SlurmArrayScript, DirectivesPrecedeTheFirstCommand)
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
