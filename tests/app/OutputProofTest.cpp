// --check and --verify prove every byte of an output, not only its pixels:
// a byte changed anywhere (the header, a directory, an entry, a value, a
// description, the first or last byte of a strip, padding) fails both, and
// so do files cut, extended, given another page or written again by another
// program.
#include "app/ExitCode.h"
#include "app/OutputFile.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/InProcessConversion.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

ksfgen::Settings Frames(uint32_t count, uint16_t width, uint16_t height)
{
    ksfgen::Settings s;
    s.frameCount = count;
    s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
    return s;
}

void Write(const fs::path& path, const ksfgen::Settings& s)
{
    ksfgen::KsfGenerator(s).WriteFile(path.string());
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The places of a TIFF file worth changing a byte at, found by a walk of its
// own (not the converter's): every header byte; per directory its count, the
// first and last byte of each entry and the link; the first and last byte of
// every value that lies outside its entry and of every strip; the first byte
// of every gap between them (padding).
std::set<uint64_t> Places(const std::string& file)
{
    const auto get = [&](uint64_t at, size_t size) {
        uint64_t v = 0;
        for (size_t i = 0; i < size && at + i < file.size(); ++i)
            v |= uint64_t(uint8_t(file[at + i])) << (8 * i); // little-endian, as the converter writes
        return v;
    };
    std::set<uint64_t> places;
    std::vector<std::pair<uint64_t, uint64_t>> parts; // [begin, end) of every structure
    const auto part = [&](uint64_t begin, uint64_t size) {
        if (size == 0)
            return;
        places.insert(begin);
        places.insert(begin + size - 1);
        parts.push_back({begin, begin + size});
    };
    const bool big = get(2, 2) == 43;
    const size_t offsetSize = big ? 8 : 4;
    const size_t countSize = big ? 8 : 2;
    const size_t entrySize = big ? 20 : 12;
    const uint64_t headerSize = big ? 16 : 8;
    for (uint64_t i = 0; i < headerSize; ++i)
        places.insert(i);
    parts.push_back({0, headerSize});
    static const std::map<uint64_t, uint64_t> typeSizes = {{1, 1}, {2, 1}, {3, 2}, {4, 4}, {5, 8}, {7, 1}, {16, 8}};
    uint64_t ifd = get(big ? 8 : 4, offsetSize);
    for (int page = 0; ifd != 0 && ifd < file.size() && page < 100000; ++page) {
        const uint64_t count = get(ifd, countSize);
        part(ifd, countSize);
        std::vector<uint64_t> strips, sizes;
        for (uint64_t e = 0; e < count; ++e) {
            const uint64_t at = ifd + countSize + e * entrySize;
            part(at, entrySize);
            const uint64_t tag = get(at, 2);
            const uint64_t n = get(at + 4, offsetSize);
            const uint64_t bytes = n * (typeSizes.count(get(at + 2, 2)) ? typeSizes.at(get(at + 2, 2)) : 1);
            const uint64_t valueAt = bytes <= offsetSize ? at + 4 + offsetSize : get(at + 4 + offsetSize, offsetSize);
            if (bytes > offsetSize)
                part(valueAt, bytes);
            const uint64_t each = bytes / std::max<uint64_t>(n, 1);
            for (uint64_t v = 0; (tag == 273 || tag == 279) && v < n; ++v)
                (tag == 273 ? strips : sizes).push_back(get(valueAt + v * each, size_t(each)));
        }
        for (size_t s = 0; s < strips.size() && s < sizes.size(); ++s)
            part(strips[s], sizes[s]);
        const uint64_t link = ifd + countSize + count * entrySize;
        part(link, offsetSize);
        ifd = get(link, offsetSize);
    }
    std::sort(parts.begin(), parts.end());
    uint64_t end = 0;
    for (const auto& [b, e] : parts) {
        if (b > end)
            places.insert(end); // a gap
        end = std::max(end, e);
    }
    for (auto it = places.begin(); it != places.end();)
        it = *it >= file.size() ? places.erase(it) : std::next(it);
    return places;
}

struct Kind {
    const char* name;
    std::vector<std::string> options;
    const char* output;
};

const Kind kKinds[] = {
    {"stack", {"--mode=stack"}, "x.tiff"},
    {"big stack", {"--mode=big-stack"}, "x.tiff"},
    {"single file", {"--mode=single"}, "x_2.tiff"},
    {"deflate stack", {"--mode=stack", "--tiff-compression=deflate"}, "x.tiff"},
    {"OME stack", {"--mode=stack", "--tiff-metadata=ome"}, "x.tiff"},
    {"ImageJ stack", {"--mode=stack", "--tiff-metadata=imagej"}, "x.tiff"},
};

class Proof : public InProcessConversion {};

bool Says(const std::vector<std::string>& lines, const std::string& start, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(start, 0) == 0 && line.find(part) != std::string::npos;
    });
}

} // namespace

// One byte changed at each place of each kind of file: --check of the
// changed file and --verify of a conversion whose temporary file is changed
// so both fail, naming the file; the unchanged file passes both.
TEST_F(Proof, AByteChangedAnywhereFailsCheckAndVerify)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        Write(dir / "x.ksf", Frames(3, 24, 10));
        ASSERT_EQ(Run(dir, kind.options), ExitCode::Success);
        const std::string good = ReadFile(dir / kind.output);
        const std::string named = "'" + InFolder(dir.Path(), kind.output) + "'";
        std::vector<std::string> check = kind.options;
        check.push_back("--check");
        std::vector<std::string> verify = kind.options;
        verify.push_back("--verify");
        {
            LogCapture log;
            EXPECT_EQ(Run(dir, check), ExitCode::Success) << ::testing::PrintToString(log.Messages(Log::Level::Error));
        }
        const std::set<uint64_t> places = Places(good);
        ASSERT_GT(places.size(), 40u);
        for (const uint64_t at : places) {
            SCOPED_TRACE("byte " + std::to_string(at) + " of " + std::to_string(good.size()));
            std::string changed = good;
            changed[at] = char(changed[at] ^ 0x10);
            WriteBytes(dir / kind.output, changed);
            {
                LogCapture log;
                EXPECT_EQ(Run(dir, check), ExitCode::ProcessingFailure);
                EXPECT_TRUE(Says(log.Messages(Log::Level::Error), "Not complete: ", named))
                    << ::testing::PrintToString(log.Messages(Log::Level::Error));
            }
            fs::remove(dir / kind.output);
            DamageVerifiedOutputsForTests([&](const std::string& temp) {
                if (temp.find(kind.output) == std::string::npos)
                    return;
                std::string bytes = ReadFile(temp);
                if (at < bytes.size())
                    bytes[at] = char(bytes[at] ^ 0x10);
                WriteBytes(temp, bytes);
            });
            {
                LogCapture log;
                EXPECT_EQ(Run(dir, verify), ExitCode::ProcessingFailure);
                EXPECT_TRUE(Says(log.Messages(Log::Level::Error), "Output file " + named + " does not read back as written", ""))
                    << ::testing::PrintToString(log.Messages(Log::Level::Error));
            }
            DamageVerifiedOutputsForTests(nullptr);
            EXPECT_FALSE(fs::exists(dir / kind.output)) << "a damaged output keeps no name";
        }
        WriteBytes(dir / kind.output, good);
    }
}

// Whole files that are not what a conversion writes: cut, extended, with a
// page more, written again by tiffcp, metadata changed, checked with other
// options; the words say where.
TEST_F(Proof, FilesThatAreNotWhatAConversionWritesFailCheck)
{
    struct Case {
        const char* name;
        std::vector<std::string> options; // of the conversion
        std::vector<std::string> check;   // of the check, when other
        const char* output;
        std::function<void(const fs::path& dir, std::string& bytes)> change;
        std::string words; // part of the line, or empty
    };
    const auto replace = [](std::string& bytes, const std::string& from, const std::string& to) {
        const auto at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bytes.replace(at, from.size(), to);
    };
    const std::vector<Case> cases = {
        {"cut by 100 bytes", {"--mode=stack"}, {}, "x.tiff", [](const fs::path&, std::string& b) { b.resize(b.size() - 100); }, ""},
        {"cut by 1 byte", {"--mode=stack"}, {}, "x.tiff", [](const fs::path&, std::string& b) { b.pop_back(); }, ""},
        {"12 bytes appended", {"--mode=stack"}, {}, "x.tiff", [](const fs::path&, std::string& b) { b += std::string(12, '\0'); },
         "has 12 bytes after the last page"},
        {"another file's bytes appended to a single file", {"--mode=single"}, {}, "x_1.tiff",
         [](const fs::path& dir, std::string& b) { b += ReadFile(dir / "x_2.tiff"); },
         "bytes after the last page"},
        {"a frame number in a description", {"--mode=stack"}, {}, "x.tiff",
         [&](const fs::path&, std::string& b) { replace(b, "frameNr=2\n", "frameNr=7\n"); },
         "page 2 description differs (frameNr=7, expected frameNr=2)"},
        {"a time stamp in a description", {"--mode=big-stack"}, {}, "x.tiff",
         [&](const fs::path&, std::string& b) {
             const auto at = b.find("bofTime=", b.find("frameNr=3"));
             ASSERT_NE(at, std::string::npos);
             b[at + 8] = b[at + 8] == '1' ? '2' : '1';
         },
         "page 3 description differs (bofTime="},
        {"the Software tag", {"--mode=single"}, {}, "x_1.tiff",
         [&](const fs::path&, std::string& b) { replace(b, "Halomir", "Halomiz"); }, "tag 305 of page 1 differs"},
        {"one OME DeltaT", {"--mode=stack", "--tiff-metadata=ome"}, {}, "x.tiff",
         [&](const fs::path&, std::string& b) { replace(b, "DeltaT=\"0.004000\"", "DeltaT=\"0.005000\""); },
         "page 1 description differs"},
        {"the OME-XML broken", {"--mode=stack", "--tiff-metadata=ome"}, {}, "x.tiff",
         [&](const fs::path&, std::string& b) { replace(b, "<OME ", "<OMX "); }, "page 1 description differs"},
        {"the ImageJ header", {"--mode=stack", "--tiff-metadata=imagej"}, {}, "x.tiff",
         [&](const fs::path&, std::string& b) { replace(b, "images=3", "images=4"); }, "page 1 description differs (images=4, expected images=3)"},
        {"an OME stack checked without metadata", {"--mode=stack", "--tiff-metadata=ome"}, {"--mode=stack"}, "x.tiff",
         [](const fs::path&, std::string&) {}, "pixel data back to back and the directories after them, as stacks "
                                               "with stack metadata (--tiff-metadata) are written"},
        {"an OME stack checked as ImageJ", {"--mode=stack", "--tiff-metadata=ome"}, {"--mode=stack", "--tiff-metadata=imagej"},
         "x.tiff", [](const fs::path&, std::string&) {}, ""},
        {"a deflate stack checked uncompressed", {"--mode=stack", "--tiff-compression=deflate"}, {"--mode=stack"}, "x.tiff",
         [](const fs::path&, std::string&) {}, ""},
        {"a frame table cut by two lines", {"--mode=stack", "--csv-frames"}, {}, "x.frames.csv",
         [](const fs::path&, std::string& b) {
             for (int line = 0; line < 2; ++line)
                 b.resize(b.rfind('\n', b.size() - 2) + 1);
         },
         "ends at byte"},
        {"a frame table emptied", {"--mode=stack", "--csv-frames"}, {}, "x.frames.csv",
         [](const fs::path&, std::string& b) { b.clear(); }, "ends at byte 0"},
        {"a frame table with a line more", {"--mode=stack", "--csv-frames"}, {}, "x.frames.csv",
         [](const fs::path&, std::string& b) { b += b.substr(b.rfind('\n', b.size() - 2) + 1); }, "bytes, expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Write(dir / "x.ksf", Frames(3, 24, 10));
        ASSERT_EQ(Run(dir, c.options), ExitCode::Success);
        std::string bytes = ReadFile(dir / c.output);
        c.change(dir.Path(), bytes);
        WriteBytes(dir / c.output, bytes);
        std::vector<std::string> check = c.check.empty() ? c.options : c.check;
        check.push_back("--check");
        LogCapture log;
        EXPECT_EQ(Run(dir, check), ExitCode::ProcessingFailure);
        const std::string named = "'" + InFolder(dir.Path(), c.output) + "'";
        const std::vector<std::string> lines = log.Messages(Log::Level::Error);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            const auto at = line.find(named + " ");
            return line.rfind("Not complete: ", 0) == 0 && at != std::string::npos &&
                   line.find(c.words, at + named.size()) != std::string::npos;
        })) << ::testing::PrintToString(lines);
    }
}

#ifndef _WIN32
// Written again by tiffcp (libtiff's own copy, same pixels and tags in
// another layout), uncompressed and with deflate, and a single file given a
// second page by tiffcp: not what this version writes, though every pixel
// of the pages checked is equal.
TEST_F(Proof, FilesWrittenAgainByTiffcpFailCheck)
{
    if (!fs::exists("/usr/bin/tiffcp"))
        GTEST_SKIP() << "tiffcp is missing: install the Debian package libtiff-tools";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> tiffcp; // after "tiffcp"; the result is out.tiff
        const char* output;
        const char* words; // part of the line, or ""
        bool absurdStripCount = false; // the first page's StripOffsets count set to 2^31 - 1
    };
    // A stack with metadata laid out again by tiffcp, each directory after
    // its page's pixel data, is named as such, as a stack of an earlier
    // version is; one whose strip count says more strips than the file has
    // bytes has no layout to name.
    const Case cases[] = {
        {{"--mode=stack"}, {"-c", "none", "x.tiff"}, "x.tiff", ""},
        {{"--mode=stack"}, {"-c", "zip", "x.tiff"}, "x.tiff", ""},
        {{"--mode=single"}, {"x_1.tiff", "x_2.tiff"}, "x_1.tiff", ""},
        {{"--mode=stack", "--tiff-metadata=ome"}, {"-c", "none", "x.tiff"}, "x.tiff",
         "its pages are laid out with each directory after its page's pixel data"},
        {{"--mode=stack", "--tiff-metadata=imagej"}, {"-c", "none", "x.tiff"}, "x.tiff",
         "its pages are laid out with each directory after its page's pixel data"},
        {{"--mode=stack", "--tiff-metadata=ome"}, {"-c", "none", "x.tiff"}, "x.tiff",
         "differs at byte 4 (its header)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options) + " " + c.tiffcp.front());
        TempDir dir;
        Write(dir / "x.ksf", Frames(3, 24, 10));
        ASSERT_EQ(Run(dir, c.options), ExitCode::Success);
        std::vector<std::string> argv{"/usr/bin/tiffcp"};
        argv.insert(argv.end(), c.tiffcp.begin(), c.tiffcp.end());
        argv.push_back("out.tiff");
        ASSERT_EQ(RunProcess(argv, dir.Path()).exitCode, 0);
        fs::remove(dir / c.output);
        fs::rename(dir / "out.tiff", dir / c.output);
        if (c.absurdStripCount) {
            std::string bytes = ReadFile(dir / c.output);
            const auto get = [&](size_t at, size_t size) {
                uint64_t v = 0;
                for (size_t i = 0; i < size; ++i)
                    v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
                return v;
            };
            const size_t ifd = size_t(get(4, 4));
            bool patched = false;
            for (size_t e = 0; e < get(ifd, 2); ++e) {
                const size_t at = ifd + 2 + 12 * e;
                if (get(at, 2) == 273) {
                    for (size_t i = 0; i < 4; ++i)
                        bytes[at + 4 + i] = char(0x7FFFFFFFu >> (8 * i));
                    patched = true;
                }
            }
            ASSERT_TRUE(patched);
            WriteBytes(dir / c.output, bytes);
        }
        LogCapture log;
        std::vector<std::string> check = c.options;
        check.push_back("--check");
        EXPECT_EQ(Run(dir, check), ExitCode::ProcessingFailure);
        const std::string named = "'" + InFolder(dir.Path(), c.output) + "'";
        EXPECT_TRUE(Says(log.Messages(Log::Level::Error), "Not complete: ",
                         *c.words ? named + " is not what this version writes: " + c.words : named))
            << ::testing::PrintToString(log.Messages(Log::Level::Error));
    }
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A byte of the temporary file changed on the disk after the write that put
// it there returned (a preloaded library does it, as a faulty disk would):
// in a page description, a directory entry or a strip, --verify finds it,
// says where, and the output keeps no name. (The sanitizers' runtimes must
// come first in a process, before any preloaded library.)
TEST(ProofPosixOnly, AByteChangedOnTheDiskAfterItsWriteFailsVerify)
{
    const fs::path shim = BinDir() / "libksf_flip_after_write.so";
    ASSERT_TRUE(fs::exists(shim)) << shim;
    TempDir dir;
    Write(dir / "x.ksf", Frames(3, 24, 10));
    ASSERT_EQ(RunProcess({ConverterPath().string(), "--mode=stack"}, dir.Path()).exitCode, 0);
    const std::string good = ReadFile(dir / "x.tiff");
    fs::remove(dir / "x.tiff");
    struct Case {
        const char* name;
        uint64_t at;
        std::string words;
    };
    const uint64_t description = good.find("frameNr=2\n") + 8;
    const uint64_t software = good.rfind("Halomir");
    ASSERT_NE(good.find("frameNr=2\n"), std::string::npos);
    const Case cases[] = {
        {"a description", description,
         "is not what this version writes: page 2 description differs (frameNr=3, expected frameNr=2)"},
        {"the Software value", software, "is not what this version writes: tag 305 of page 3 differs"},
        {"the first directory's count", uint64_t(uint8_t(good[4])) | uint64_t(uint8_t(good[5])) << 8, ""},
        {"the last byte", good.size() - 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r =
            RunProcess({"/usr/bin/env", "LD_PRELOAD=" + shim.string(), "KSF_FLIP_AT=" + std::to_string(c.at),
                        ConverterPath().string(), "--mode=stack", "--verify"},
                       dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        const std::string line = "[E] Output file './x.tiff' does not read back as written: './x.tiff' " + c.words;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "x.tiff"));
    }
    // Without the library's change the same run names the stack.
    const ProcessResult r = RunProcess({"/usr/bin/env", "LD_PRELOAD=" + shim.string(), ConverterPath().string(),
                                        "--mode=stack", "--verify"},
                                       dir.Path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "x.tiff"), good);
}
#endif

// A recording that holds one frame number twice: a single-mode conversion
// gives the number's file to the earlier frame (the later one is refused),
// and --check compares that file with the earlier frame: complete, whatever
// the later frame holds. With the earlier frame's file holding the later
// frame's page, it is not.
TEST_F(Proof, CheckOfARepeatedFrameNumberComparesTheEarlierFrame)
{
    TempDir dir;
    ksfgen::Settings s = Frames(4, 24, 10);
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = std::vector<uint32_t>{1, 2, 1, 3}[i]; };
    Write(dir / "x.ksf", s);
    EXPECT_EQ(Run(dir, {"--mode=single"}), ExitCode::ProcessingFailure); // the repeated number fails the recording
    ASSERT_TRUE(fs::exists(dir / "x_1.tiff"));
    {
        LogCapture log;
        EXPECT_EQ(Run(dir, {"--mode=single", "--check"}), ExitCode::Success)
            << ::testing::PrintToString(log.Messages(Log::Level::Error));
    }
    // The later frame's page under the number: what a conversion that let
    // the later frame take the name would leave.
    TempDir later;
    Write(later / "x.ksf", Frames(4, 24, 10));
    ASSERT_EQ(Run(later, {"--mode=single"}), ExitCode::Success);
    fs::remove(dir / "x_1.tiff");
    fs::copy_file(later / "x_3.tiff", dir / "x_1.tiff");
    LogCapture log;
    EXPECT_EQ(Run(dir, {"--mode=single", "--check"}), ExitCode::ProcessingFailure);
    EXPECT_TRUE(Says(log.Messages(Log::Level::Error), "Not complete: ", "'" + InFolder(dir.Path(), "x_1.tiff") + "'"));
}

namespace {

// The bytes of tag `tag`'s values on every page of a little-endian TIFF,
// by a walk of its own: empty where a page has no such tag.
std::vector<std::optional<std::string>> TagOfEveryPage(const std::string& file, uint64_t tag)
{
    const auto get = [&](uint64_t at, size_t size) {
        uint64_t v = 0;
        for (size_t i = 0; i < size && at + i < file.size(); ++i)
            v |= uint64_t(uint8_t(file[at + i])) << (8 * i);
        return v;
    };
    static const std::map<uint64_t, uint64_t> typeSizes = {{1, 1}, {2, 1}, {3, 2}, {4, 4}, {5, 8}, {7, 1}, {16, 8}};
    const bool big = get(2, 2) == 43;
    const size_t offsetSize = big ? 8 : 4;
    const size_t countSize = big ? 8 : 2;
    const size_t entrySize = big ? 20 : 12;
    std::vector<std::optional<std::string>> pages;
    for (uint64_t ifd = get(big ? 8 : 4, offsetSize); ifd != 0 && ifd < file.size() && pages.size() < 200000;) {
        const uint64_t count = get(ifd, countSize);
        std::optional<std::string> value;
        for (uint64_t e = 0; e < count; ++e) {
            const uint64_t at = ifd + countSize + e * entrySize;
            if (get(at, 2) != tag)
                continue;
            const uint64_t type = get(at + 2, 2);
            const uint64_t bytes = get(at + 4, offsetSize) * (typeSizes.count(type) ? typeSizes.at(type) : 1);
            const uint64_t valueAt = bytes <= offsetSize ? at + 4 + offsetSize : get(at + 4 + offsetSize, offsetSize);
            value = file.substr(size_t(valueAt), size_t(bytes));
        }
        pages.push_back(value);
        ifd = get(ifd + countSize + count * entrySize, offsetSize);
    }
    return pages;
}

std::string LittleEndian32(uint32_t v)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += char(uint8_t(v >> (8 * i)));
    return bytes;
}

} // namespace

// PageNumber can state 65535 pages: a classic stack of exactly 65535 pages
// numbers every page (index, 65535); a big stack of 65536 states none (a
// wrapped or capped pair would misnumber pages).
TEST_F(Proof, PageNumbersUpToTheirLimitAndNoneBeyond)
{
    struct Case {
        const char* mode;
        uint32_t frames;
        bool numbered;
    };
    for (const Case& c : {Case{"--mode=stack", 65535, true}, Case{"--mode=big-stack", 65536, false}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        Write(dir / "x.ksf", Frames(c.frames, 2, 1));
        ASSERT_EQ(Run(dir, {c.mode}), ExitCode::Success);
        const auto numbers = TagOfEveryPage(ReadFile(dir / "x.tiff"), 297);
        ASSERT_EQ(numbers.size(), c.frames);
        for (uint32_t i = 0; i < c.frames; ++i) {
            ASSERT_EQ(numbers[i].has_value(), c.numbered) << "page " << i + 1;
            if (c.numbered) { // two SHORTs: the page's index, the page count
                ASSERT_EQ(*numbers[i], std::string({char(i & 0xFF), char(i >> 8), char(c.frames & 0xFF), char(c.frames >> 8)}))
                    << "page " << i + 1;
            }
        }
    }
}

// ImageJ stacks at tag level, not through a tolerant reader: the first page
// holds one IJMetadataByteCounts value more than there are pages (the
// header's, then one per label), and IJMetadata holds the header ("IJIJ",
// "labl", the count) and every page's description as UTF-16 (the
// descriptions a stack without metadata carries); later pages hold no
// description of their own, and no page an Orientation tag.
TEST_F(Proof, ImageJLabelsAtTagLevel)
{
    for (const uint32_t frames : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(frames) + " pages");
        TempDir plain, ij;
        Write(plain / "x.ksf", Frames(frames, 24, 10));
        Write(ij / "x.ksf", Frames(frames, 24, 10));
        ASSERT_EQ(Run(plain, {"--mode=stack"}), ExitCode::Success);
        ASSERT_EQ(Run(ij, {"--mode=stack", "--tiff-metadata=imagej"}), ExitCode::Success);
        const auto descriptions = TagOfEveryPage(ReadFile(plain / "x.tiff"), 270);
        const std::string file = ReadFile(ij / "x.tiff");
        const auto counts = TagOfEveryPage(file, 50838);
        const auto labels = TagOfEveryPage(file, 50839);
        const auto own = TagOfEveryPage(file, 270);
        // No Orientation (top-left is its default): with one, ImageJ reads
        // the stack directory by directory, ten times slower, not as a block.
        const auto orientation = TagOfEveryPage(file, 274);
        ASSERT_EQ(orientation.size(), frames);
        for (uint32_t i = 0; i < frames; ++i)
            EXPECT_FALSE(orientation[i]) << "page " << i + 1 << " has an Orientation tag";
        EXPECT_TRUE(TagOfEveryPage(ReadFile(plain / "x.tiff"), 274).front()) << "the plain stack lost its Orientation";
        ASSERT_EQ(descriptions.size(), frames);
        ASSERT_EQ(counts.size(), frames);
        ASSERT_TRUE(counts[0] && labels[0] && own[0]);
        std::string expectedCounts = LittleEndian32(12);
        std::string expectedLabels = LittleEndian32(0x494a494a) + LittleEndian32(0x6c61626c) + LittleEndian32(frames);
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_TRUE(descriptions[i]);
            std::string text = *descriptions[i];
            if (!text.empty() && text.back() == '\0')
                text.pop_back();
            expectedCounts += LittleEndian32(uint32_t(text.size() * 2));
            for (const char c : text)
                expectedLabels += std::string({c, '\0'});
            if (i > 0) {
                EXPECT_FALSE(own[i]) << "page " << i + 1 << " holds a description of its own";
                EXPECT_FALSE(counts[i] || labels[i]) << "page " << i + 1;
            }
        }
        EXPECT_EQ(*counts[0], expectedCounts);
        EXPECT_TRUE(*labels[0] == expectedLabels);
        EXPECT_EQ(own[0]->rfind("ImageJ=", 0), 0u);
    }
}

namespace {

// Where the values of tag `tag` of the first page lie, by a walk of its own;
// 0 when they fit in the entry or there is no such tag.
uint64_t FirstPageValueOffset(const std::string& file, uint64_t tag)
{
    const auto get = [&](uint64_t at, size_t size) {
        uint64_t v = 0;
        for (size_t i = 0; i < size && at + i < file.size(); ++i)
            v |= uint64_t(uint8_t(file[at + i])) << (8 * i);
        return v;
    };
    const bool big = get(2, 2) == 43;
    const size_t offsetSize = big ? 8 : 4;
    const size_t countSize = big ? 8 : 2;
    const size_t entrySize = big ? 20 : 12;
    const uint64_t ifd = get(big ? 8 : 4, offsetSize);
    for (uint64_t e = 0; e < get(ifd, countSize); ++e) {
        const uint64_t at = ifd + countSize + e * entrySize;
        if (get(at, 2) == tag)
            return get(at + 4 + offsetSize, offsetSize);
    }
    return 0;
}

} // namespace

// The stack metadata, written into the closed file, lies on 8-byte
// boundaries, as libtiff puts values: the ImageJ header and labels, and the
// OME-XML.
TEST_F(Proof, StackMetadataLiesOnEightByteBoundaries)
{
    for (const char* kind : {"imagej", "ome"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        Write(dir / "x.ksf", Frames(3, 24, 10));
        ASSERT_EQ(Run(dir, {"--mode=stack", std::string("--tiff-metadata=") + kind}), ExitCode::Success);
        const std::string file = ReadFile(dir / "x.tiff");
        std::vector<uint64_t> tags = {270};
        if (std::string(kind) == "imagej")
            tags = {270, 50838, 50839};
        for (const uint64_t tag : tags) {
            const uint64_t at = FirstPageValueOffset(file, tag);
            EXPECT_NE(at, 0u) << "tag " << tag;
            EXPECT_EQ(at % 8, 0u) << "tag " << tag << " at " << at;
        }
    }
}

// A compressed page that differs in its last strip is named by its page and
// pixel (or as a page that cannot be read), as a reader of images follows
// it, not as a byte of a strip.
TEST_F(Proof, ACompressedPageThatDiffersInItsLastStripIsNamedByItsPixels)
{
    TempDir dir;
    ksfgen::Settings s = Frames(3, 512, 384);
    s.bitDepth = 12;
    s.pattern = ksfgen::Pattern::Natural;
    Write(dir / "x.ksf", s);
    ASSERT_EQ(Run(dir, {"--mode=stack", "--tiff-compression=deflate"}), ExitCode::Success);
    std::string file = ReadFile(dir / "x.tiff");
    const auto offsets = TagOfEveryPage(file, 273);
    const auto counts = TagOfEveryPage(file, 279);
    ASSERT_EQ(offsets.size(), 3u);
    ASSERT_TRUE(offsets[1] && counts[1]);
    ASSERT_GE(offsets[1]->size(), 8u) << "one strip only: the case needs several";
    const auto get = [](const std::string& b, size_t i) {
        return uint64_t(uint8_t(b[4 * i])) | uint64_t(uint8_t(b[4 * i + 1])) << 8 | uint64_t(uint8_t(b[4 * i + 2])) << 16 |
               uint64_t(uint8_t(b[4 * i + 3])) << 24;
    };
    const size_t last = offsets[1]->size() / 4 - 1;
    const uint64_t at = get(*offsets[1], last) + get(*counts[1], last) / 2;
    file[at] = char(file[at] ^ 0x5A);
    WriteBytes(dir / "x.tiff", file);
    LogCapture log;
    EXPECT_EQ(Run(dir, {"--mode=stack", "--tiff-compression=deflate", "--check"}), ExitCode::ProcessingFailure);
    const std::vector<std::string> lines = log.Messages(Log::Level::Error);
    const std::string named = "'" + InFolder(dir.Path(), "x.tiff") + "' page 2 ";
    EXPECT_TRUE(Says(lines, "Not complete: ", named + "differs at pixel") ||
                Says(lines, "Not complete: ", named + "cannot be read"))
        << ::testing::PrintToString(lines);
}

// --verify of a CSV output read back shorter than written (a line lost, or
// nothing at all) fails it: the frame table and a particle table keep no
// name.
TEST_F(Proof, ACsvOutputReadBackShorterFailsVerify)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* output;
        std::function<void(std::string&)> cut;
    };
    const std::vector<Case> cases = {
        {"a frame table short of its last line", {"--mode=none", "--csv-frames"}, "x.frames.csv",
         [](std::string& b) { b.resize(b.rfind('\n', b.size() - 2) + 1); }},
        {"a frame table emptied", {"--mode=none", "--csv-frames"}, "x.frames.csv", [](std::string& b) { b.clear(); }},
        {"a particle table short of its last line", {"--mode=none", "--csv-particles"}, "x_2.particles.csv",
         [](std::string& b) { b.resize(b.rfind('\n', b.size() - 2) + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Write(dir / "x.ksf", ksfgen::ParticleRoiRecording(3, {0, 63, 1, 0, 31, 1}));
        std::vector<std::string> options = c.options;
        options.push_back("--verify");
        DamageVerifiedOutputsForTests([&](const std::string& temp) {
            if (temp.find(c.output) == std::string::npos)
                return;
            std::string bytes = ReadFile(temp);
            c.cut(bytes);
            WriteBytes(temp, bytes);
        });
        LogCapture log;
        EXPECT_EQ(Run(dir, options), ExitCode::ProcessingFailure);
        DamageVerifiedOutputsForTests(nullptr);
        EXPECT_TRUE(Says(log.Messages(Log::Level::Error),
                         "Output file '" + InFolder(dir.Path(), c.output) + "' does not read back as written", ""))
            << ::testing::PrintToString(log.Messages(Log::Level::Error));
        EXPECT_FALSE(fs::exists(dir / c.output));
    }
}
