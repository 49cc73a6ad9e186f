// The check of a folder's outputs (--check) against outputs damaged in any
// way: the input's first byte chooses a recording and one kind of output,
// the rest of it is that output's bytes. The check runs as the converter
// runs it (the Helper, with the options that wrote the output and --check)
// over a folder holding the recording, every output a conversion of it
// writes with those options, and the input's bytes in place of the chosen
// output. Whatever those bytes are, the check must say what it found and
// end: a crash, a hang or a read out of bounds is a finding.
//
// The recordings are the small files in fuzz/recordings/check_outputs (made
// by fuzz/make-corpus.sh with ksfgen). Once per process each is converted
// here with every kind's options, and the outputs are kept in memory as the
// undamaged folder each input starts from.
//
// The first byte: bits 0-2 the kind (kKinds), bits 3-7 the
// recording, in name order, modulo their number.
//
// Two answers of the check are certain and asserted: outputs exactly as a
// conversion wrote them are complete, and a TIFF or CSV file that differs
// in any byte is not (--check proves every byte of both). The manifest kind
// is left out: the check reads the digests a manifest names rather than
// comparing it with one written again.
//
// KSF_FUZZ_KIND=<name> (stack, single, deflate, ome, frames, particles,
// manifest, zstd) refuses inputs of every other kind, to fuzz one kind at a time.
//
// KSF_FUZZ_SEEDS_TO=<folder>: writes one seed per recording and kind (the
// undamaged output behind its first byte) to that folder and exits; this is
// how fuzz/make-corpus.sh makes the seed corpus.
#include "FuzzSupport.h"

#include "app/ExitCode.h"
#include "app/Helper.h"
#include "app/Manifest.h"
#include "tiff/TiffDiagnostics.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* name;
    std::vector<std::string> options; // shared by the conversion and the check
    bool manifest;                    // the conversion writes the manifest
    // The output the input replaces: the first name, in byte order, that
    // ends so. Single pages and particle tables are one file a frame; the
    // first frame's is taken.
    const char* suffix;
    bool everyByte; // --check proves each of its bytes: any difference is reported
};

const Kind kKinds[] = {
    {"stack", {"--tiff-mode=stack"}, false, ".tiff", true},
    {"single", {"--tiff-mode=single"}, false, ".tiff", true},
    {"deflate", {"--tiff-mode=stack", "--tiff-compression=deflate"}, false, ".tiff", true},
    {"ome", {"--tiff-mode=stack", "--tiff-metadata=ome"}, false, ".tiff", true},
    {"frames", {"--tiff-mode=none", "--csv-frames"}, false, ".frames.csv", true},
    {"particles", {"--tiff-mode=none", "--csv-particles"}, false, ".particles.csv", true},
    {"manifest", {"--tiff-mode=stack", "--csv-frames"}, true, vela::Manifest::kFileName, false},
    {"zstd", {"--tiff-mode=stack", "--tiff-compression=zstd"}, false, ".tiff", true},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
static_assert(kKindCount == 8, "bits 0-2 of the first byte name a kind");
constexpr size_t kMaxRecordings = 32; // bits 3-7 of the first byte

// One recording's undamaged folder for one kind: every file a conversion
// left, by name, and which of them the input replaces (empty: none, as for
// particle tables of a recording without particles).
struct Folder {
    std::map<std::string, std::string> files;
    std::string target;
};

struct Recording {
    std::string name;
    std::string bytes;
    Folder folders[kKindCount];
};

std::vector<Recording>& Recordings()
{
    static std::vector<Recording> recordings;
    return recordings;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& name, const std::string& bytes)
{
    ksffuzz::WriteScratchFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The converter's run over the scratch folder, as main drives it. No
// exception may leave it: none is caught here.
vela::ExitCode RunConverter(const Kind& kind, bool check)
{
    std::vector<std::string> args = {"ksf2tiff", "--folder=" + ksffuzz::ScratchFolder()};
    args.insert(args.end(), kind.options.begin(), kind.options.end());
    args.push_back(check ? "--check" : kind.manifest ? "--manifest" : "");
    if (args.back().empty())
        args.pop_back();
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    vela::Helper helper(int(args.size()), argv.data());
    if (!helper.ParseOptions())
        return vela::ExitCode::CliOptionsError;
    return helper.Run();
}

Folder Convert(const Recording& recording, const Kind& kind)
{
    ksffuzz::ClearScratchFolder();
    WriteFile(recording.name, recording.bytes);
    if (RunConverter(kind, false) != vela::ExitCode::Success)
        throw std::runtime_error("the conversion of " + recording.name + " for " + kind.name + " failed");
    Folder folder;
    for (const auto& entry : fs::directory_iterator(ksffuzz::ScratchFolder())) {
        const std::string name = entry.path().filename().string();
        // The manifest's lock file is left behind by every run and is no output.
        if (name != recording.name && name != vela::Manifest::kLockFileName)
            folder.files[name] = ReadFile(entry.path());
    }
    for (const auto& [name, bytes] : folder.files) {
        if (EndsWith(name, kind.suffix)) {
            folder.target = name;
            break;
        }
    }
    ksffuzz::ClearScratchFolder();
    return folder;
}

void LoadRecordings()
{
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(KSF_FUZZ_RECORDINGS))
        if (entry.path().extension() == ".ksf")
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    if (paths.empty() || paths.size() > kMaxRecordings)
        throw std::runtime_error("expected 1 to 32 recordings in " + std::string(KSF_FUZZ_RECORDINGS));
    for (const fs::path& path : paths) {
        Recording recording;
        recording.name = path.filename().string();
        recording.bytes = ReadFile(path);
        for (size_t k = 0; k < kKindCount; ++k)
            recording.folders[k] = Convert(recording, kKinds[k]);
        Recordings().push_back(std::move(recording));
    }
}

void WriteSeeds(const std::string& to)
{
    const std::vector<Recording>& recordings = Recordings();
    for (size_t r = 0; r < recordings.size(); ++r) {
        for (size_t k = 0; k < kKindCount; ++k) {
            const Folder& folder = recordings[r].folders[k];
            if (folder.target.empty())
                continue;
            const std::string seed =
                std::string(1, char(r << 3 | k)) + folder.files.at(folder.target);
            const fs::path path = fs::path(to) / (fs::path(recordings[r].name).stem().string() + "-" +
                                                 kKinds[k].name + ".bin");
            std::ofstream(path, std::ios::binary) << seed;
        }
    }
}

// The kind KSF_FUZZ_KIND names, or kKindCount for all of them.
size_t& OnlyKind()
{
    static size_t only = kKindCount;
    return only;
}

[[noreturn]] void Wrong(const char* what, const Recording& recording, const Kind& kind)
{
    std::fprintf(stderr, "check of %s (%s): %s\n", recording.name.c_str(), kind.name, what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ksffuzz::SetUp(true);
    // libtiff's complaints about a damaged file go to the log, as main has them.
    vela::InstallTiffDiagnostics();
    LoadRecordings();
    if (const char* only = std::getenv("KSF_FUZZ_KIND")) {
        const auto named = std::find_if(std::begin(kKinds), std::end(kKinds),
                                        [&](const Kind& kind) { return std::string(kind.name) == only; });
        if (named == std::end(kKinds))
            throw std::runtime_error(std::string("KSF_FUZZ_KIND names no kind: ") + only);
        OnlyKind() = size_t(named - std::begin(kKinds));
    }
    if (const char* to = std::getenv("KSF_FUZZ_SEEDS_TO")) {
        WriteSeeds(to);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return -1;
    const size_t k = data[0] & 7;
    const std::vector<Recording>& recordings = Recordings();
    const Recording& recording = recordings[(data[0] >> 3) % recordings.size()];
    if (recording.folders[k].target.empty() || (OnlyKind() != kKindCount && k != OnlyKind()))
        return -1; // names no output, or one of a kind not fuzzed now: not worth keeping
    const Kind& kind = kKinds[k];
    const Folder& folder = recording.folders[k];

    WriteFile(recording.name, recording.bytes);
    for (const auto& [name, bytes] : folder.files)
        if (name != folder.target)
            WriteFile(name, bytes);
    const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
    WriteFile(folder.target, output);

    const bool complete = RunConverter(kind, true) == vela::ExitCode::Success;
    const bool undamaged = output == folder.files.at(folder.target);
    if (undamaged && !complete)
        Wrong("outputs as written are not complete", recording, kind);
    if (!undamaged && kind.everyByte && complete)
        Wrong("an output that differs is complete", recording, kind);

    ksffuzz::ClearScratchFolder();
    return 0;
}
