// An output the file system will not give its final name. Outputs are
// written under a shorter temporary name and renamed once whole, so a name
// one byte too long for the file system fails only at that rename: the
// output must then fail like any output that could not be written, never be
// reported created.
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>

using namespace vela::test;
namespace fs = std::filesystem;

#ifndef _WIN32
namespace {

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Every file of `dir` but the recordings, the manifest and its lock, with
// its bytes.
std::map<std::string, std::string> OutputsIn(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".ksf" && name != "ksf2tiff.sha256" && name != ".ksf2tiff.sha256.lock")
            files[name] = ReadFile(entry.path());
    }
    return files;
}

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// The recording's own name is as long as a name may be: every output name
// made from it (".tiff" for ".ksf", "_<frame>.tiff") is longer.
TEST(OutputNamePosixOnly, NameTooLongForTheFileSystemFailsTheOutput)
{
    const std::string base(NAME_MAX - 4, 'r');
    struct Case {
        const char* mode;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"--mode=single",
         {"[E] Cannot open output file './" + base + "_1.tiff', skipping this frame: " + std::strerror(ENAMETOOLONG),
          "[E] Cannot open output file './" + base + "_2.tiff', skipping this frame: " + std::strerror(ENAMETOOLONG)}},
        {"--mode=stack", {"[E] Cannot open output file './" + base + ".tiff', skipping: " + std::strerror(ENAMETOOLONG)}},
        {"--mode=big-stack",
         {"[E] Cannot open output file './" + base + ".tiff', skipping: " + std::strerror(ENAMETOOLONG)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        ksfgen::Settings s;
        s.frameCount = 2;
        s.region = {0, 31, 1, 0, 15, 1};
        ksfgen::KsfGenerator(s).WriteFile((dir / (base + ".ksf")).string());
        const ProcessResult r = RunProcess({ConverterPath().string(), c.mode}, dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        for (const std::string& error : c.errors)
            EXPECT_TRUE(HasLine(r.err, error)) << error << "\n" << r.err;
        EXPECT_NE(r.err.find(std::strerror(ENAMETOOLONG)), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Successfully created"), std::string::npos) << r.out;
        // Nothing written is left behind, under any name.
        EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{base + ".ksf"});
    }
}

// Recording names from 196 to 251 bytes, so that each kind of output name
// (stack, frame table, single page, particle table) is tried just below,
// at and beyond the longest name, with every output of a recording at once,
// in every mode, over an empty folder and over an earlier run's outputs.
// Each output whose name fits holds what it holds for a short name; each
// that does not fit is absent and named with the system's reason. No
// output ever holds another's bytes (two temporary names once became one
// when both were cut to fit, and a frame table was renamed to the stack's
// name).
TEST(OutputNamePosixOnly, LongNamesWithEveryOutputAtOnce)
{
    const std::vector<std::string> modes = {"--mode=single", "--mode=stack", "--mode=big-stack", "--mode=none"};
    const std::vector<std::string> outputs = {"--csv-frames", "--csv-particles", "--manifest"};
    // Two frames of two ROIs with particles: every kind of output at once.
    const ksfgen::Settings recording = ksfgen::ParticleRoiRecording(2, {0, 31, 1, 0, 15, 1});
    const std::string tooLong = std::strerror(ENAMETOOLONG);
    for (const std::string& mode : modes) {
        // What a short name gives: the bytes every fitting output must hold.
        TempDir reference;
        ksfgen::KsfGenerator(recording).WriteFile((reference / "r.ksf").string());
        std::vector<std::string> argv{ConverterPath().string(), mode};
        argv.insert(argv.end(), outputs.begin(), outputs.end());
        const ProcessResult ref = RunProcess(argv, reference.Path());
        ASSERT_EQ(ref.exitCode, 0) << ref.out << ref.err;
        const std::map<std::string, std::string> expected = OutputsIn(reference.Path());
        ASSERT_GE(expected.size(), 2u);

        for (const size_t length : {196, 200, 239, 240, 244, 245, 248, 249, 250, 251}) {
            const std::string base(length, 'N');
            SCOPED_TRACE(mode + ", a name of " + std::to_string(length) + " bytes");
            TempDir dir;
            ksfgen::KsfGenerator(recording).WriteFile((dir / (base + ".ksf")).string());
            for (const char* run : {"first run", "over the earlier outputs", "again with --skip-existing"}) {
                SCOPED_TRACE(run);
                std::vector<std::string> args = argv;
                if (std::string(run).find("skip") != std::string::npos)
                    args.push_back("--skip-existing");
                const ProcessResult r = RunProcess(args, dir.Path());
                std::set<std::string> fitting;
                bool anyTooLong = false;
                bool tooLongNamed = false;
                for (const auto& [name, bytes] : expected) {
                    const std::string renamed = base + name.substr(1);
                    if (renamed.size() > NAME_MAX) {
                        anyTooLong = true;
                        // The first such output fails the recording, and
                        // later ones may then never be tried (a failed
                        // recording names no particle table): one error
                        // line must name one with the system's reason.
                        const std::string named = "'./" + renamed + "'";
                        for (const std::string& line : Lines(r.err))
                            tooLongNamed = tooLongNamed ||
                                           (line.rfind("[E] ", 0) == 0 && line.find(named) != std::string::npos &&
                                            line.find(tooLong) != std::string::npos);
                        continue;
                    }
                    fitting.insert(renamed);
                    const fs::path path = dir / renamed;
                    ASSERT_TRUE(fs::is_regular_file(path)) << renamed.size() << " bytes\n" << r.out << r.err;
                    // The frame table names the files: those are the long ones.
                    std::string want = bytes;
                    if (name == "r.frames.csv")
                        want = Replaced(Replaced(want, ",r_", "," + base + "_"), ",r.tiff", "," + base + ".tiff");
                    EXPECT_TRUE(ReadFile(path) == want) << renamed.size() << " bytes, " << name;
                }
                EXPECT_EQ(tooLongNamed, anyTooLong) << r.err;
                EXPECT_EQ(r.exitCode, anyTooLong ? 3 : 0) << r.out << r.err;
                std::set<std::string> found;
                for (const auto& [name, bytes] : OutputsIn(dir.Path()))
                    found.insert(name);
                EXPECT_EQ(found, fitting) << "no temporary file or other output may be left";
                // The manifest proves the outputs that exist; a run that
                // wrote none leaves no manifest.
                if (!fs::exists(dir / "ksf2tiff.sha256")) {
                    EXPECT_TRUE(fitting.empty());
                    continue;
                }
                const ProcessResult sums = RunProcess({"/bin/sh", "-c", "sha256sum --quiet -c ksf2tiff.sha256"}, dir.Path());
                EXPECT_EQ(sums.exitCode, 0) << sums.out << sums.err;
                const std::string manifest = ReadFile(dir / "ksf2tiff.sha256");
                for (const std::string& name : fitting)
                    EXPECT_NE(manifest.find("  " + name + "\n"), std::string::npos) << name.size() << " bytes";
            }
        }
    }
}
#endif
