// What already sits at an output's name decides what becomes of the output.
// Outputs get their names only once whole, so a regular file there is an
// earlier output: --skip-existing keeps it, a plain run replaces it. A
// symbolic link is no output of this converter, whatever it points to (a
// file, a folder, nothing): it is replaced by the output, with or without
// --skip-existing, and what it points to stays as it was. A folder refuses
// the output either way, and stays.
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

#ifndef _WIN32 // symbolic links

namespace {

// Two frames of two ROIs with particles: TIFF pages and a CSV file a frame.
ksfgen::Settings ParticleFrames()
{
    return ksfgen::ParticleRoiRecording(2, {0, 63, 1, 0, 31, 1});
}

struct Output {
    const char* mode;
    std::vector<std::string> args;
    std::string name;    // the output whose name is taken
    std::string refused; // the error line when the name is refused, before its reason
};

const Output kOutputs[] = {
    {"stack", {"--mode=stack"}, "rec.tiff", "[E] Cannot open output file './rec.tiff', skipping"},
    {"single", {"--mode=single"}, "rec_2.tiff", "[E] Cannot open output file './rec_2.tiff', skipping this frame"},
    {"csv", {"--mode=none", "--csv-particles"}, "rec_1.particles.csv",
     "[E] Cannot create './rec_1.particles.csv'"},
};

enum class Kind { File, LinkToFile, LinkToFolder, DanglingLink, Folder };

struct Taken {
    const char* name;
    Kind kind;
};

const Taken kTaken[] = {
    {"regular file", Kind::File},       {"link to a file", Kind::LinkToFile},
    {"link to a folder", Kind::LinkToFolder}, {"link to nothing", Kind::DanglingLink},
    {"folder", Kind::Folder},
};

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

ProcessResult Convert(const fs::path& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ConverterPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir);
}

// Every file of `dir` but the recording, with its bytes; folders and links
// by what they are.
std::map<std::string, std::string> Entries(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink())
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "folder";
        else if (name != "rec.ksf")
            entries[name] = ReadFile(entry.path());
    }
    return entries;
}

} // namespace

TEST(OutputNameKindsPosixOnly, OnlyARegularFileIsAnEarlierOutput)
{
    const ksfgen::Settings recording = ParticleFrames();
    for (const Output& output : kOutputs) {
        SCOPED_TRACE(output.mode);
        std::map<std::string, std::string> reference;
        {
            TempDir dir;
            ksfgen::KsfGenerator(recording).WriteFile((dir / "rec.ksf").string());
            const ProcessResult r = Convert(dir.Path(), output.args);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            reference = Entries(dir.Path());
            ASSERT_EQ(reference.count(output.name), 1u);
        }
        for (const Taken& taken : kTaken) {
            for (const bool skip : {true, false}) {
                SCOPED_TRACE(std::string(taken.name) + (skip ? ", --skip-existing" : ""));
                TempDir dir, elsewhere;
                ksfgen::KsfGenerator(recording).WriteFile((dir / "rec.ksf").string());
                const fs::path at = dir / output.name;
                WriteText(elsewhere / "file", "someone else's");
                fs::create_directory(elsewhere / "folder");
                switch (taken.kind) {
                case Kind::File: WriteText(at, "earlier"); break;
                case Kind::LinkToFile: fs::create_symlink(elsewhere / "file", at); break;
                case Kind::LinkToFolder: fs::create_directory_symlink(elsewhere / "folder", at); break;
                case Kind::DanglingLink: fs::create_symlink(elsewhere / "missing", at); break;
                case Kind::Folder: fs::create_directory(at); break;
                }
                std::vector<std::string> args = output.args;
                if (skip)
                    args.push_back("--skip-existing");
                const ProcessResult r = Convert(dir.Path(), args);

                const bool kept = skip && taken.kind == Kind::File;
                const std::string keptLine = "[I] Output file './" + output.name + "' already exists, keeping it\n";
                EXPECT_EQ(r.out.find(keptLine) != std::string::npos, kept) << r.out;
                std::map<std::string, std::string> expected = reference;
                if (taken.kind == Kind::Folder) {
                    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
                    EXPECT_NE(r.err.find(output.refused + ": " + std::strerror(EISDIR) + "\n"), std::string::npos) << r.err;
                    expected[output.name] = "folder";
                } else {
                    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                    EXPECT_EQ(r.err, "");
                    if (kept)
                        expected[output.name] = "earlier";
                }
                EXPECT_EQ(Entries(dir.Path()), expected);
                EXPECT_EQ(ReadFile(elsewhere / "file"), "someone else's");
                EXPECT_TRUE(fs::is_empty(elsewhere / "folder"));
                EXPECT_FALSE(fs::exists(elsewhere / "missing"));
            }
        }
    }
}

// A write-protected file at an output's name is refused, as when outputs
// were opened in place, and stays as it was; --skip-existing keeps it as
// any earlier output. Root writes any file: the converter runs as a user
// without privileges, in a folder of that user's.
TEST(OutputNameKindsPosixOnly, WriteProtectedFileIsRefusedUnlessKept)
{
    const ksfgen::Settings recording = ParticleFrames();
    for (const Output& output : kOutputs) {
        SCOPED_TRACE(output.mode);
        for (const bool skip : {false, true}) {
            SCOPED_TRACE(skip ? "--skip-existing" : "rewriting");
            TempDir dir;
            GiveToUnprivilegedUser(dir.Path());
            ksfgen::KsfGenerator(recording).WriteFile((dir / "rec.ksf").string());
            WriteText(dir / output.name, "earlier");
            fs::permissions(dir / output.name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            std::vector<std::string> argv{UnprivilegedConverterPath().string()};
            argv.insert(argv.end(), output.args.begin(), output.args.end());
            if (skip)
                argv.push_back("--skip-existing");
            const ProcessResult r = RunProcess(AsUnprivilegedUser(argv), dir.Path());
            EXPECT_EQ(r.exitCode, skip ? 0 : 3) << r.out << r.err;
            EXPECT_EQ(r.err.find(output.refused + ": " + std::strerror(EACCES) + "\n") != std::string::npos, !skip)
                << r.err;
            EXPECT_EQ(r.out.find("[I] Output file './" + output.name + "' already exists, keeping it\n") !=
                          std::string::npos,
                      skip)
                << r.out;
            EXPECT_EQ(ReadFile(dir / output.name), "earlier");
            for (const auto& [name, bytes] : Entries(dir.Path()))
                EXPECT_FALSE(name[0] == '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                    << name << " left behind";
        }
    }
}

#endif
