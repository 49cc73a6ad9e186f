// A catalogue of damaged recordings, each converted by the real ksf2tiff in
// every TIFF mode with particle export. Recordings meet the converter cut
// short by a full disk or a crashed acquisition, or copied badly, and it
// runs unattended in batch jobs: whatever the bytes, it must end with a
// clear error and exit code 3, keep only complete outputs, and leave its
// input as it was.
//
// Each case names what the converter meets in the damaged file a.ksf, frame
// by frame; the test works out from that, by the conversion's rules, the
// error lines, the removed and the remaining outputs, and whether the intact
// b.ksf after it is converted, and compares them with the run.
#include "app/Recording.h"
#include "runtime/OrvixRuntimeLoader.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace vela::test;
using ksfgen::MdBufferWriter;
namespace fs = std::filesystem;

namespace {

// --- The recording --------------------------------------------------------

constexpr uint32_t kFrames = 3;          // numbered 1 to 3
constexpr uint32_t kExtBlock = 8;        // bytes of extended metadata after every record
constexpr uint32_t kParticles = 2;       // per frame, one in each ROI
constexpr uint32_t kMaxTrajectories = 4; // trajectory block capacity
constexpr uint32_t kMaxPoints = 3;

// Byte offsets the damage is written at, from the file format.
constexpr uint64_t kHeaderRegion = 12;
constexpr uint64_t kHeaderFrameHeaderSize = 24;
constexpr uint64_t kHeaderFlags = 33;
constexpr uint64_t kHeaderFrameDataSize = 34;
constexpr uint64_t kHeaderAlignment = 39;
constexpr uint64_t kRecordTrajectoryBlockSize = 34;
constexpr uint64_t kRecordExtMdSize = 38;
constexpr uint8_t kFlagAlignment = 0x04;
// In the driver's embedded-metadata buffer.
constexpr uint64_t kMdRoiCount = 9;
constexpr uint64_t kMdRoiHeaderSize = 32;   // its moments follow it
constexpr uint64_t kMdRoiRegionY2 = 10 + 8; // the ROI header's region at 10, its y2 at 8 in it

const vela::Region kRegion{0, 31, 1, 0, 15, 1}; // 32 x 16 pixels

// Two ROIs side by side, numbered 1 and 2, each with both moments; packed
// recordings store 12-bit samples.
MdBufferWriter::Description Metadata(bool packed, const vela::Region& region = kRegion)
{
    MdBufferWriter::Description md;
    md.bitDepth = packed ? 12 : 16;
    md.imageCompression = packed ? ksfgen::kCompressionBitpack12 : 0;
    md.rois = ksfgen::RoisAcross(region, 2);
    return md;
}

// Version 9, three frames of two ROIs of embedded metadata, one particle in
// each ROI, and a block of extended metadata after every record.
ksfgen::Settings Recording(const MdBufferWriter::Description& md, bool packed = false,
                           const vela::Region& region = kRegion)
{
    ksfgen::Settings s;
    s.frameCount = kFrames;
    s.region = region;
    s.extMdSize = kExtBlock;
    s.trajectories = true;
    s.maxTrajectories = kMaxTrajectories;
    s.maxTrajectoryPoints = kMaxPoints;
    s.trajectoryCount = kParticles;
    if (packed) {
        s.bitDepth = 12;
        s.imageCompression = ksfgen::kCompressionBitpack12;
    }
    // The generator numbers ROIs from 0; the metadata's start at 1.
    s.customizeFrame = [](uint32_t, ksfgen::FrameSpec& frame) {
        for (auto& t : frame.trajectories->trajectories)
            t.roiNr = uint16_t(t.roiNr + 1);
    };
    ksfgen::UseEmbeddedMetadata(s, md);
    return s;
}

ksfgen::Settings Recording()
{
    return Recording(Metadata(false));
}

// Runs `change` on stored frame `index` once the generator has made it.
void ChangeFrame(ksfgen::Settings& s, uint32_t index, std::function<void(ksfgen::FrameSpec&)> change)
{
    auto previous = s.customizeFrame;
    s.customizeFrame = [previous, index, change](uint32_t i, ksfgen::FrameSpec& frame) {
        previous(i, frame);
        if (i == index)
            change(frame);
    };
}

// Where the blocks of a generated file lie.
struct FileLayout {
    std::vector<uint64_t> frames; // each stored frame's record
    uint32_t record = 0;          // record bytes
    uint64_t data = 0;            // frame data bytes
};

void Put16(std::vector<uint8_t>& bytes, uint64_t at, uint16_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value); // little-endian, as the format
}

void Put32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The byte offset of ROI `roi`'s header in every frame's metadata buffer.
uint64_t RoiHeaderOffset(const MdBufferWriter::Description& md, size_t roi)
{
    MdBufferWriter::Layout layout;
    MdBufferWriter::Build(md, &layout);
    return layout.rois.at(roi).headerOffset;
}

// --- What the converter meets, frame by frame -----------------------------

enum class Seen {
    Unopenable,     // the file header is refused
    Unprepared,     // the TIFF export cannot set up its page for the file
    Written,        // the frame converts
    InvalidNumber,  // its frame number is 0
    Unreadable,     // it cannot be read: the rest of the file is dropped
    Unassembled,    // its record cannot be made into a frame
    Undecodable,    // its embedded metadata cannot be decoded
    NoTrajectories, // its record says it has no particles (CSV only)
    RepeatedNumber, // an earlier frame of the file has its frame number
};

struct Step {
    Seen seen;
    uint32_t frameNr = 0;
    std::string cause = ""; // what the frame itself logs before the converter's line
    // A stack's records all take the first frame's trajectory layout: a
    // later frame without trajectories fails there, saying so, before it is
    // decoded.
    bool layoutDiffers = false;
    size_t firstIndex = 0; // RepeatedNumber: the earlier frame's stack index
};

Step Unopenable() { return {Seen::Unopenable}; }
Step Unprepared(std::string cause) { return {Seen::Unprepared, 0, std::move(cause)}; }
Step Written(uint32_t n) { return {Seen::Written, n}; }
Step InvalidNumber() { return {Seen::InvalidNumber}; }
Step Unreadable() { return {Seen::Unreadable}; }
Step Unassembled(uint32_t n) { return {Seen::Unassembled, n}; }
Step Undecodable(uint32_t n, std::string cause) { return {Seen::Undecodable, n, std::move(cause)}; }
Step NoTrajectories(uint32_t n) { return {Seen::NoTrajectories, n}; }
Step RepeatedNumber(uint32_t n, size_t firstIndex) { return {Seen::RepeatedNumber, n, "", false, firstIndex}; }
// A frame that has lost its trajectories and cannot be decoded either.
Step UndecodableWithoutTrajectories(uint32_t n, std::string cause)
{
    return {Seen::Undecodable, n, std::move(cause), true};
}

std::string CannotDecode(uint32_t frameNr, const std::string& reason)
{
    return "Unable to decode frame " + std::to_string(frameNr) + " (" + reason + ")";
}

std::string BadSignature(uint32_t frameNr, const std::string& bytes)
{
    return CannotDecode(frameNr, "Bad metadata signature " + bytes + ", expected 4F 58 4D 44 ('OXMD')");
}

// Four bytes of the extended metadata after frame `frameIndex`'s record, from
// `offset` on, as the driver shows a signature.
std::string ExtBytes(uint32_t frameIndex, uint32_t offset)
{
    std::string text;
    for (uint32_t i = offset; i < offset + 4; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", ksfgen::ExtMetadataByte(frameIndex, i));
        text += hex;
    }
    return text;
}

struct Case {
    const char* name;
    // The damage: through the generator, then in the file's bytes.
    std::function<void(ksfgen::Settings&)> generate;
    std::function<void(std::vector<uint8_t>&, const FileLayout&)> patch;
    std::vector<Step> tiff;                            // met by the TIFF export
    std::optional<std::vector<Step>> csv = std::nullopt; // met by the particle export, where it differs
    // What a classic and a BigTIFF stack's writer say when it refuses the
    // file before its first frame.
    std::vector<std::string> stackRefusal = {};
    std::vector<std::string> bigStackRefusal = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// --- The outcome the conversion rules give --------------------------------

enum class Mode { Single, Stack, BigStack, None };

const char* ModeOption(Mode mode)
{
    switch (mode) {
    case Mode::Single: return "--mode=single";
    case Mode::Stack: return "--mode=stack";
    case Mode::BigStack: return "--mode=big-stack";
    case Mode::None: return "--mode=none";
    }
    return "";
}

struct Outcome {
    std::vector<std::string> errors;           // "[E]" lines, in order, without the prefix
    std::vector<std::string> removed;          // outputs reported removed
    std::set<std::string> files;               // everything left in the folder
    std::map<std::string, size_t> stackPages;  // pages of each stack left
    std::map<std::string, size_t> csvLines;    // lines of each CSV left
    bool secondFileConverted = false;
    int exitCode = 0;
};

std::string Tiff(const std::string& base, uint32_t frameNr)
{
    return base + "_" + std::to_string(frameNr) + ".tiff";
}

std::string Csv(const std::string& base, uint32_t frameNr)
{
    return base + "_" + std::to_string(frameNr) + ".particles.csv";
}

std::string StackIndex(size_t i)
{
    return "stack index " + std::to_string(i);
}

// The lines every export logs alike.
const std::string kCannotOpenInput = "Cannot open input file './a.ksf', skipping";

// A per-frame output whose name an earlier frame of the file took.
std::string RepeatedNumberLine(size_t i, const Step& s, const std::string& file)
{
    return "Stack index " + std::to_string(i) + " repeats frame number " + std::to_string(s.frameNr) + " of " +
           StackIndex(s.firstIndex) + ", skipping this frame: './" + file + "' is not replaced";
}

std::string InvalidNumberLine(size_t i)
{
    return "Invalid frame number for " + StackIndex(i) + ", skipping this frame";
}

std::string CannotReadLine(size_t i)
{
    return "Cannot read frame for " + StackIndex(i) + ", skipping whole file";
}

// A stack frame without the trajectory block of the first frame.
std::string LayoutDiffersLine()
{
    return "Frame's trajectory block of 0 bytes (capacity 0 trajectories of 0 points) differs from the " +
           std::to_string(ksfgen::TrajectoryBlockSize(kMaxTrajectories, kMaxPoints)) +
           "-byte block of the file's first frame";
}

// Single TIFF files, one per frame. False when the file failed.
bool ExportSingle(const std::vector<Step>& steps, Outcome& o)
{
    bool ok = true;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::string nr = std::to_string(s.frameNr);
        const std::string cannotWrite =
            "Cannot write frame for " + StackIndex(i) + ", frame number " + nr + ", skipping this frame";
        switch (s.seen) {
        case Seen::Unopenable: o.errors.push_back(kCannotOpenInput); return false;
        case Seen::Unprepared: o.errors.push_back(s.cause); return false;
        case Seen::Written:
        case Seen::NoTrajectories: o.files.insert(Tiff("a", s.frameNr)); break;
        case Seen::InvalidNumber:
            o.errors.push_back(InvalidNumberLine(i));
            ok = false;
            break;
        case Seen::RepeatedNumber:
            o.errors.push_back(RepeatedNumberLine(i, s, Tiff("a", s.frameNr)));
            ok = false;
            break;
        case Seen::Unreadable:
            o.errors.push_back(CannotReadLine(i));
            return false;
        case Seen::Unassembled:
        case Seen::Undecodable:
            o.errors.push_back(s.seen == Seen::Unassembled ? "Failed to reconstruct frame" : s.cause);
            o.errors.push_back(cannotWrite);
            o.removed.push_back(Tiff("a", s.frameNr));
            ok = false;
            break;
        }
    }
    return ok;
}

// One stack for the file. False when the file failed; `dropped` when the
// stack was abandoned in a way that lets the run go on.
bool ExportStack(const std::vector<Step>& steps, const std::vector<std::string>& refusal, Outcome& o, bool& dropped)
{
    if (!steps.empty() && steps[0].seen == Seen::Unopenable) {
        o.errors.push_back(kCannotOpenInput);
        return false;
    }
    if (!steps.empty() && steps[0].seen == Seen::Unprepared) {
        o.errors.push_back(steps[0].cause);
        return false;
    }
    if (!refusal.empty()) {
        o.errors.insert(o.errors.end(), refusal.begin(), refusal.end());
        o.errors.push_back("Cannot open output file './a.tiff', skipping");
        return false;
    }
    bool ok = true;
    size_t pages = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.seen) {
        case Seen::Unopenable:
        case Seen::Unprepared: break;
        case Seen::Written:
        case Seen::NoTrajectories:
        case Seen::RepeatedNumber: ++pages; break; // a stack names no file per frame
        case Seen::InvalidNumber:
            o.errors.push_back(InvalidNumberLine(i));
            ok = false;
            break;
        case Seen::Unreadable:
            o.errors.push_back(CannotReadLine(i));
            o.removed.push_back("a.tiff");
            return false;
        case Seen::Unassembled:
        case Seen::Undecodable:
            if (s.seen == Seen::Unassembled)
                o.errors.push_back("Failed to reconstruct frame");
            else if (s.layoutDiffers)
                o.errors.push_back(LayoutDiffersLine());
            else
                o.errors.push_back(s.cause);
            o.errors.push_back("Cannot write frame for " + StackIndex(i) + ", frame number " +
                               std::to_string(s.frameNr) + ", skipping whole file");
            o.removed.push_back("a.tiff");
            dropped = true;
            return ok;
        }
    }
    // Frames declared but none written: a bare header is no stack.
    if (pages == 0 && !steps.empty()) {
        o.errors.push_back("Cannot write file './a.tiff': none of its " + std::to_string(steps.size()) +
                           " frame(s) became a page");
        o.removed.push_back("a.tiff");
        dropped = true;
        return ok;
    }
    o.files.insert("a.tiff");
    o.stackPages["a.tiff"] = pages;
    return ok;
}

// One CSV file per frame with particles. False when the export failed.
bool ExportCsv(const std::vector<Step>& steps, Outcome& o)
{
    bool ok = true;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::string nr = std::to_string(s.frameNr);
        switch (s.seen) {
        case Seen::Unopenable: o.errors.push_back(kCannotOpenInput); return false;
        case Seen::Unprepared: break; // no page: nothing the particle export needs
        case Seen::Written:
            o.files.insert(Csv("a", s.frameNr));
            o.csvLines[Csv("a", s.frameNr)] = 1 + kParticles;
            break;
        case Seen::NoTrajectories: break;
        case Seen::InvalidNumber:
            o.errors.push_back(InvalidNumberLine(i));
            ok = false;
            break;
        case Seen::RepeatedNumber:
            o.errors.push_back(RepeatedNumberLine(i, s, Csv("a", s.frameNr)));
            ok = false;
            break;
        case Seen::Unreadable:
            o.errors.push_back(CannotReadLine(i));
            return false;
        case Seen::Unassembled:
            o.errors.push_back("Cannot reconstruct frame for " + StackIndex(i) + ", frame number " + nr +
                               ", skipping this frame");
            ok = false;
            break;
        case Seen::Undecodable:
            o.errors.push_back(s.cause);
            o.errors.push_back("Cannot decode frame with number " + nr);
            ok = false;
            break;
        }
    }
    return ok;
}

// The recording report's "error" for a case, as JSON: the first frame whose
// record cannot be read or made into a frame, in the words the report uses;
// null when every record can. The report reads no pixels, so frames whose
// embedded metadata cannot be decoded are no error there. Empty (not
// checked) when no page can be made for the file: that is the page's
// matter, not the records'.
std::optional<std::string> ExpectedReportError(const Case& c)
{
    const auto json = [](const std::string& text) { return "\"" + text + "\""; };
    for (size_t i = 0; i < c.tiff.size(); ++i) {
        const Step& s = c.tiff[i];
        switch (s.seen) {
        case Seen::Unopenable: return json(kCannotOpenInput);
        case Seen::Unprepared: return std::nullopt;
        case Seen::Unreadable: return json(CannotReadLine(i));
        case Seen::Unassembled:
            return json("Cannot reconstruct frame for " + StackIndex(i) + ", frame number " +
                        std::to_string(s.frameNr) + ": its trajectory block is malformed");
        default: break;
        }
    }
    return "null";
}

Outcome Expect(const Case& c, Mode mode)
{
    Outcome o;
    bool dropped = false;
    bool ok = true;
    switch (mode) {
    case Mode::Single: ok = ExportSingle(c.tiff, o); break;
    case Mode::Stack: ok = ExportStack(c.tiff, c.stackRefusal, o, dropped); break;
    case Mode::BigStack: ok = ExportStack(c.tiff, c.bigStackRefusal, o, dropped); break;
    case Mode::None: break;
    }
    // A failed file ends the run; the particle export only follows a TIFF
    // export that did not fail.
    ok = ok && ExportCsv(c.csv.value_or(c.tiff), o);
    o.secondFileConverted = ok;
    if (ok) {
        switch (mode) {
        case Mode::Single:
            for (uint32_t n = 1; n <= kFrames; ++n)
                o.files.insert(Tiff("b", n));
            break;
        case Mode::Stack:
        case Mode::BigStack:
            o.files.insert("b.tiff");
            o.stackPages["b.tiff"] = kFrames;
            break;
        case Mode::None: break;
        }
        for (uint32_t n = 1; n <= kFrames; ++n) {
            o.files.insert(Csv("b", n));
            o.csvLines[Csv("b", n)] = 1 + kParticles;
        }
    }
    o.exitCode = ok && !dropped ? 0 : 3;
    return o;
}

// --- Running the converter -------------------------------------------------

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// Standard error holds the log's lines and libtiff's diagnostics. libtiff
// writes each diagnostic in pieces ("Module: ", the text, ".\n") from the
// converting thread while the log's thread writes whole lines, so a log line
// may land inside a libtiff line: log lines are taken out wherever they
// start, and the rest is put back together.
struct ErrorStream {
    std::vector<std::string> log;   // "[E] ..." and "[W] ..." lines
    std::vector<std::string> other; // everything else, line by line
};

ErrorStream SplitErrorStream(const std::string& err)
{
    ErrorStream split;
    std::string rest;
    size_t at = 0;
    while (at < err.size()) {
        const size_t e = err.find("[E] ", at);
        const size_t w = err.find("[W] ", at);
        const size_t start = std::min(e, w);
        if (start == std::string::npos) {
            rest += err.substr(at);
            break;
        }
        rest += err.substr(at, start - at);
        const size_t end = err.find('\n', start);
        split.log.push_back(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? err.size() : end + 1;
    }
    split.other = Lines(rest);
    return split;
}

// The error lines without their prefix; the address and the bytes a frame
// that cannot be decoded shows change from run to run and are cut off.
std::vector<std::string> ErrorLines(const std::string& err)
{
    std::vector<std::string> errors;
    for (std::string line : SplitErrorStream(err).log) {
        if (line.rfind("[E] ", 0) != 0)
            continue;
        line.erase(0, 4);
        const size_t address = line.find(", addr: 0x");
        if (address != std::string::npos)
            line.erase(address);
        errors.push_back(line);
    }
    return errors;
}

// Standard error lines that are neither the converter's nor libtiff's
// ("Module: text"): a sanitizer's or the C library's report of a crash.
std::vector<std::string> ForeignLines(const std::string& err)
{
    std::vector<std::string> foreign;
    for (const std::string& line : SplitErrorStream(err).other) {
        if (line.rfind("TIFF", 0) != 0 && line.rfind("_TIFF", 0) != 0)
            foreign.push_back(line);
    }
    return foreign;
}

// The outputs named by "Removed output file './x'" lines; with
// `earlierKept`, those whose line goes on to say that an earlier x of that
// name is still there (its unfinished temporary file was what went).
std::vector<std::string> RemovedLines(const std::string& out, bool earlierKept = false)
{
    const std::string prefix = "[I] Removed output file './";
    std::vector<std::string> removed;
    for (const std::string& line : Lines(out)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const auto close = line.find('\'', prefix.size());
        if (close == std::string::npos)
            continue;
        const std::string name = line.substr(prefix.size(), close - prefix.size());
        const std::string rest = line.substr(close + 1);
        const std::string kept = " (its unfinished temporary file './." + name + ".ksf2tiff-";
        const std::string keptEnd = ".part'; the earlier './" + name + "' is kept)";
        const bool saysKept = rest.rfind(kept, 0) == 0 && rest.size() > keptEnd.size() &&
                              rest.compare(rest.size() - keptEnd.size(), keptEnd.size(), keptEnd) == 0;
        if (earlierKept ? saysKept : rest.empty())
            removed.push_back(name);
    }
    return removed;
}

bool Mentions(const std::string& out, const std::string& line)
{
    const auto lines = Lines(out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::set<std::string> Files(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

ProcessResult Convert(const fs::path& dir, Mode mode)
{
    return RunProcess({ConverterPath().string(), ModeOption(mode), "--csv-particles"}, dir);
}

// Every CSV file left is whole: its header and one line per particle.
size_t CsvLineCount(const fs::path& path)
{
    const std::string text = ReadFile(path);
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Compares a run with what the rules give for it.
void CheckRun(const fs::path& dir, Mode mode, const ProcessResult& r, const Outcome& o)
{
    EXPECT_EQ(r.exitCode, o.exitCode) << r.err;
    EXPECT_EQ(ErrorLines(r.err), o.errors);
    EXPECT_EQ(ForeignLines(r.err), std::vector<std::string>{});
    // The file the errors belong to is named before them, and a failed file
    // ends the run.
    EXPECT_TRUE(Mentions(r.out, "[I] Processing './a.ksf'")) << r.out;
    EXPECT_EQ(Mentions(r.out, "[I] Processing './b.ksf'"), o.secondFileConverted) << r.out;
    EXPECT_EQ(RemovedLines(r.out), o.removed) << r.out;

    std::set<std::string> files = o.files;
    files.insert({"a.ksf", "b.ksf"});
    EXPECT_EQ(Files(dir), files);
    for (const auto& [name, pages] : o.stackPages) {
        if (!fs::exists(dir / name))
            continue;
        EXPECT_EQ(ReadTiff(dir / name).pages.size(), pages) << name;
    }
    for (const auto& [name, lines] : o.csvLines) {
        if (fs::exists(dir / name)) {
            EXPECT_EQ(CsvLineCount(dir / name), lines) << name;
        }
    }
    if (mode == Mode::Single) {
        for (const std::string& name : o.files) {
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".tiff") == 0) {
                EXPECT_EQ(ReadTiff(dir / name).pages.size(), 1u) << name;
            }
        }
    }
}

} // namespace

// As seen when the disk filled up: the error line written while libtiff was
// halfway through its own line.
TEST(DamagedCatalogueErrorStream, LogLinesAreTakenOutOfLibtiffLines)
{
    const ErrorStream split = SplitErrorStream(
        "TIFFAppendToStrip: Write error at scanline 0.\n"
        "TIFFWriteDirectoryTagData: [E] Cannot write frame for stack index 1, frame number 2, skipping whole file\n"
        "IO error writing tag data.\n"
        "[W] Last\n");
    EXPECT_EQ(split.log, (std::vector<std::string>{
                             "[E] Cannot write frame for stack index 1, frame number 2, skipping whole file",
                             "[W] Last"}));
    EXPECT_EQ(split.other, (std::vector<std::string>{"TIFFAppendToStrip: Write error at scanline 0.",
                                                     "TIFFWriteDirectoryTagData: IO error writing tag data."}));
}

namespace {

class DamagedCatalogue : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedCatalogue, FailsClearlyKeepingOnlyCompleteOutputs)
{
    const Case& c = GetParam();
    ksfgen::Settings damaged = Recording();
    if (c.generate)
        c.generate(damaged);
    const ksfgen::KsfGenerator generator(damaged);
    FileLayout layout;
    std::vector<uint8_t> a = generator.Build(&layout.frames);
    layout.record = generator.FrameHeaderSize();
    layout.data = generator.FrameDataSize();
    if (c.patch)
        c.patch(a, layout);
    const std::vector<uint8_t> b = ksfgen::KsfGenerator(Recording()).Build();

    for (const Mode mode : {Mode::Single, Mode::Stack, Mode::BigStack, Mode::None}) {
        SCOPED_TRACE(ModeOption(mode));
        TempDir dir;
        WriteBytes(dir / "a.ksf", a);
        WriteBytes(dir / "b.ksf", b);
        const std::string aBefore = ReadFile(dir / "a.ksf");
        const std::string bBefore = ReadFile(dir / "b.ksf");

        const Outcome expected = Expect(c, mode);
        const ProcessResult r = Convert(dir.Path(), mode);
        CheckRun(dir.Path(), mode, r, expected);
        EXPECT_TRUE(ReadFile(dir / "a.ksf") == aBefore) << "a.ksf changed";
        EXPECT_TRUE(ReadFile(dir / "b.ksf") == bBefore) << "b.ksf changed";

        // Again over the outputs of an earlier run: each output written
        // replaces its earlier file, each failed one leaves it as it was.
        SCOPED_TRACE("over an earlier run's outputs");
        TempDir again;
        WriteBytes(again / "a.ksf", a);
        WriteBytes(again / "b.ksf", b);
        std::set<std::string> earlier = expected.files;
        earlier.insert(expected.removed.begin(), expected.removed.end());
        for (const std::string& name : earlier)
            WriteBytes(again / name, std::vector<uint8_t>(name.begin(), name.end()));
        const ProcessResult rerun = Convert(again.Path(), mode);
        EXPECT_EQ(rerun.exitCode, expected.exitCode) << rerun.err;
        EXPECT_EQ(ErrorLines(rerun.err), expected.errors);
        // Only the temporary file went: the line must not claim the earlier
        // output is gone.
        EXPECT_EQ(RemovedLines(rerun.out, true), expected.removed) << rerun.out;
        std::set<std::string> files = earlier;
        files.insert({"a.ksf", "b.ksf"});
        EXPECT_EQ(Files(again.Path()), files); // no temporary file left either
        for (const std::string& name : earlier) {
            const bool rewritten = expected.files.count(name) > 0;
            EXPECT_EQ(ReadFile(again / name) == name, !rewritten) << name;
        }
    }

    // Through a Recording (the core of the Python module) the file opens and
    // its pages are made, or each is refused with a line that a conversion
    // of it to a stack, or of its records alone, says too; nothing crashes.
    {
        SCOPED_TRACE("read through a Recording");
        TempDir dir;
        WriteBytes(dir / "a.ksf", a);
        std::vector<std::string> said = ErrorLines(Convert(dir.Path(), Mode::Stack).err);
        const ProcessResult table =
            RunProcess({ConverterPath().string(), "--mode=none", "--csv-frames"}, dir.Path());
        for (const std::string& line : ErrorLines(table.err))
            said.push_back(line);
        // Its lines name the file as the converter was given it, and
        // addresses are left out as ErrorLines leaves them out.
        const auto converterSays = [&](std::string error) {
            for (size_t at; (at = error.find((dir / "a.ksf").string())) != std::string::npos;)
                error.replace(at, (dir / "a.ksf").string().size(), "./a.ksf");
            for (size_t at; (at = error.find(", addr: 0x")) != std::string::npos;) {
                const size_t end = error.find("; ", at);
                error.erase(at, end == std::string::npos ? std::string::npos : end - at);
            }
            if (error.empty())
                return false;
            size_t from = 0;
            for (;;) {
                const size_t end = error.find("; ", from);
                const std::string part = error.substr(from, end == std::string::npos ? std::string::npos : end - from);
                if (std::find(said.begin(), said.end(), part) == said.end())
                    return false;
                if (end == std::string::npos)
                    return true;
                from = end + 2;
            }
        };
        // The driver bound in this process for the while, unless a suite
        // before bound it already.
        const bool bind = !vela::OrvixRuntimeLoader::GetInstance()->IsLoaded();
        if (bind)
            BindDriver();
        struct Unbind {
            bool bound;
            ~Unbind()
            {
                if (bound)
                    UnbindDriver();
            }
        } unbind{bind};
        std::string error;
        const std::unique_ptr<vela::Recording> recording =
            vela::Recording::Open((dir / "a.ksf").string(), false, error);
        if (!recording) {
            EXPECT_TRUE(converterSays(error)) << "'" << error << "' is not the converter's: "
                                              << ::testing::PrintToString(said);
        } else {
            std::vector<uint8_t> page(recording->PageBytes());
            for (uint32_t i = 0; i < recording->Frames(); ++i) {
                // A frame numbered 0 a conversion leaves out unread: it says
                // nothing of its pixels.
                const std::string invalid = "Invalid frame number for stack index " + std::to_string(i) +
                                            ", skipping this frame";
                if (!recording->Page(i, page.data(), error) &&
                    std::find(said.begin(), said.end(), invalid) == said.end()) {
                    EXPECT_TRUE(converterSays(error)) << "stack index " << i << ": '" << error
                                                      << "' is not the converter's: " << ::testing::PrintToString(said);
                }
            }
        }
    }

    // The report says what a conversion would meet in the records.
    if (const std::optional<std::string> error = ExpectedReportError(c)) {
        SCOPED_TRACE("--info=json");
        TempDir dir;
        WriteBytes(dir / "a.ksf", a);
        const ProcessResult r = RunProcess({ConverterPath().string(), "--info=json"}, dir.Path());
        EXPECT_EQ(r.exitCode, *error == "null" ? 0 : 3) << r.err;
        EXPECT_NE(r.out.find(",\"error\":" + *error + ","), std::string::npos) << r.out;
    }
}

// Frame 2's record read one byte late: its frame number 02 00 00 00 and the
// readout time 5000 (88 13 00 00) after it give 00 00 00 88, and its flags
// byte is the reserved one after them, so it has no trajectories.
constexpr uint32_t kShiftedFrameNr = 0x88000000u;

INSTANTIATE_TEST_SUITE_P(
    Recordings, DamagedCatalogue,
    ::testing::Values(
        // The recording undamaged: every output, exit code 0.
        Case{"Intact", {}, {}, {Written(1), Written(2), Written(3)}},

        // --- Cut short ---
        Case{"CutInsideTheFileHeader", {}, [](std::vector<uint8_t>& f, const FileLayout&) { f.resize(30); },
             {Unopenable()}},
        Case{"CutInsideAFrameHeader",
             [](ksfgen::Settings& s) {
                 s.damage.truncateFrame = 1;
                 s.damage.truncateOffset = 10;
             },
             {}, {Written(1), Unreadable()}},
        Case{"CutInsideTheExtendedMetadata", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) { f.resize(l.frames[1] + l.record + kExtBlock / 2); },
             {Written(1), Unreadable()}},
        Case{"CutInsideTheFrameData", {}, [](std::vector<uint8_t>& f, const FileLayout&) { f.resize(f.size() - 1); },
             {Written(1), Written(2), Unreadable()}},

        // --- Sizes in the file header ---
        // Without records every frame number reads 0: all frames are
        // skipped, and a stack without pages is not kept.
        // --- Frame numbers ---
        // Two frames with one number would give one file name: the later
        // frame is refused and the earlier one's single page and CSV stay.
        Case{"FrameNumberRepeated", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) { Put32(f, l.frames[1], 1); },
             {Written(1), RepeatedNumber(1, 0), Written(3)}},

        Case{"FrameHeaderSizeZero", [](ksfgen::Settings& s) { s.damage.declaredFrameHeaderSize = 0; }, {},
             {InvalidNumber(), InvalidNumber(), InvalidNumber()}},
        Case{"FrameHeaderSizeHuge", [](ksfgen::Settings& s) { s.damage.declaredFrameHeaderSize = 0xFFFFFFF0u; }, {},
             {Unreadable()}},
        // One byte more per record: the first record takes in a byte of the
        // extended metadata, so its trajectory block is looked for a byte
        // late; the second is read a byte late and its data starts two bytes
        // into its extended metadata; the third runs past the end.
        Case{"FrameHeaderSizeOdd", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) { Put32(f, kHeaderFrameHeaderSize, l.record + 1); },
             {Unassembled(1), Undecodable(kShiftedFrameNr, BadSignature(kShiftedFrameNr, ExtBytes(1, 2))),
              Unreadable()},
             std::vector<Step>{Unassembled(1), NoTrajectories(kShiftedFrameNr), Unreadable()}},
        Case{"FrameDataSizeZero", [](ksfgen::Settings& s) { s.damage.declaredFrameDataSize = 0; }, {},
             {Unreadable()}},
        // A classic stack cannot hold three such frames; each alone exceeds
        // the file.
        Case{"FrameDataSizeHuge", [](ksfgen::Settings& s) { s.damage.declaredFrameDataSize = 0xFFFFFFF0u; }, {},
             {Unreadable()}, std::nullopt,
             {"The libtiff is unable to store Classic TIFF files bigger than 4GB, use Big TIFF instead"}},
        // One byte more per frame: the first frame still decodes, the second
        // record is read a byte late and its data starts one byte into its
        // extended metadata, the third runs past the end.
        Case{"FrameDataSizeOdd", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) {
                 Put32(f, kHeaderFrameDataSize, uint32_t(l.data + 1));
             },
             {Written(1),
              UndecodableWithoutTrajectories(kShiftedFrameNr, BadSignature(kShiftedFrameNr, ExtBytes(1, 1))),
              Unreadable()},
             std::vector<Step>{Written(1), NoTrajectories(kShiftedFrameNr), Unreadable()}},
        Case{"FrameCountAboveTheFile", [](ksfgen::Settings& s) { s.damage.declaredFrameCount = 1000; }, {},
             {Written(1), Written(2), Written(3), Unreadable()}},
        Case{"FrameCountFarAboveTheFile", [](ksfgen::Settings& s) { s.damage.declaredFrameCount = 0xFFFFFFFFu; }, {},
             {Written(1), Written(2), Written(3), Unreadable()}, std::nullopt,
             // A big stack has no page limit: it is begun, and removed at the
             // first frame that is not there.
             {"The libtiff is unable to store Classic TIFF files bigger than 4GB, use Big TIFF instead"}},
        // Rounded by the format's mask rule, the file header's length becomes
        // 65536: the first record lies past the end of the file.
        Case{"AlignmentNotAPowerOfTwo", {},
             [](std::vector<uint8_t>& f, const FileLayout&) {
                 f[kHeaderFlags] |= kFlagAlignment;
                 Put16(f, kHeaderAlignment, 0xFFFF);
             },
             {Unreadable()}},
        // No page can be made for the file; its particles do not depend on
        // the region, so the particle export alone converts it.
        Case{"RegionEndsBeforeItStarts", {},
             [](std::vector<uint8_t>& f, const FileLayout&) {
                 Put16(f, kHeaderRegion + 0, 31); // x1
                 Put16(f, kHeaderRegion + 2, 0);  // x2
             },
             {Unprepared("Frame region [31,0,1,0,15,1] ends before it starts")},
             std::vector<Step>{Written(1), Written(2), Written(3)}},
        Case{"RegionWithZeroBinning", {},
             [](std::vector<uint8_t>& f, const FileLayout&) { Put16(f, kHeaderRegion + 4, 0); }, // xBin
             {Unreadable()}},

        // --- Sizes in a record, of the last frame, so that the other
        // frames' blocks stay where they are ---
        // The data is read from where the extended metadata starts.
        Case{"ExtMdSizeZero", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) { Put32(f, l.frames[2] + kRecordExtMdSize, 0); },
             {Written(1), Written(2), Undecodable(3, BadSignature(3, ExtBytes(2, 0)))}},
        Case{"ExtMdSizeHuge", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) {
                 Put32(f, l.frames[2] + kRecordExtMdSize, 0xFFFFFFF0u);
             },
             {Written(1), Written(2), Unreadable()}},
        Case{"ExtMdSizeOdd", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) {
                 Put32(f, l.frames[2] + kRecordExtMdSize, kExtBlock + 1);
             },
             {Written(1), Written(2), Unreadable()}},

        // --- The driver's embedded metadata, of the middle frame ---
        Case{"MetadataSignature",
             [](ksfgen::Settings& s) { ChangeFrame(s, 1, [](ksfgen::FrameSpec& f) { f.frameData[0] = 'X'; }); }, {},
             {Written(1), Undecodable(2, BadSignature(2, "58 58 4D 44")), Written(3)}},
        Case{"MetadataRoiCountAboveCapacity",
             [](ksfgen::Settings& s) {
                 ChangeFrame(s, 1, [](ksfgen::FrameSpec& f) { Put16(f.frameData, kMdRoiCount, 3); });
             },
             {},
             {Written(1), Undecodable(2, CannotDecode(2, "ROI count 3 exceeds the descriptor's capacity 2")),
              Written(3)}},
        // The second ROI one row taller: 17 x 16 pixels of 2 bytes after its
        // header and moments at 48 + (32 + 10 + 512) + 32 + 10.
        Case{"MetadataRoiPastTheBuffer",
             [](ksfgen::Settings& s) {
                 const uint64_t roi = RoiHeaderOffset(Metadata(false), 1);
                 ChangeFrame(s, 1, [roi](ksfgen::FrameSpec& f) { Put16(f.frameData, roi + kMdRoiRegionY2, 16); });
             },
             {},
             {Written(1),
              Undecodable(2, CannotDecode(2, "ROI 1 (roiNr 2): pixel data needs 544 bytes at offset 644, buffer "
                                             "has 512 left")),
              Written(3)}},
        // The last ROI's 16 x 16 packed 12-bit samples one byte short, in
        // every frame (the frames' size follows the metadata's).
        Case{"MetadataPackedRoiShort",
             [](ksfgen::Settings& s) {
                 MdBufferWriter::Description md = Metadata(true);
                 MdBufferWriter::Layout layout;
                 const std::vector<uint8_t> whole = MdBufferWriter::Build(md, &layout);
                 const auto& last = layout.rois.back();
                 md.rois.back().pixels = std::vector<uint8_t>(whole.begin() + last.dataOffset,
                                                              whole.begin() + last.dataOffset + last.dataSize - 1);
                 s = Recording(md, true);
             },
             {},
             [] {
                 std::vector<Step> steps;
                 for (uint32_t n = 1; n <= kFrames; ++n)
                     steps.push_back(Undecodable(
                         n, CannotDecode(n, "ROI 1 (roiNr 2): pixel data needs 384 bytes at offset 516, buffer has "
                                            "383 left")));
                 return steps;
             }()},
        // The first ROI's first moment under a tag the driver does not know.
        Case{"MetadataUnknownTag",
             [](ksfgen::Settings& s) {
                 const uint64_t moments = RoiHeaderOffset(Metadata(false), 0) + kMdRoiHeaderSize;
                 ChangeFrame(s, 1, [moments](ksfgen::FrameSpec& f) { f.frameData[moments] = 9; });
             },
             {},
             {Written(1),
              Undecodable(2, "Failed to read ext. metadata for frame nr. 2 (Unknown extended metadata tag 9 at offset "
                             "0 of a 10-byte block)"),
              Written(3)}},

        // --- Trajectory blocks, of the middle frame ---
        Case{"TrajectoryBlockLargerThanTheRecord", {},
             [](std::vector<uint8_t>& f, const FileLayout& l) {
                 Put32(f, l.frames[1] + kRecordTrajectoryBlockSize, l.record + 1);
             },
             {Written(1), Unassembled(2), Written(3)}},
        Case{"TrajectoryCountAboveCapacity",
             [](ksfgen::Settings& s) {
                 ChangeFrame(s, 1,
                             [](ksfgen::FrameSpec& f) { f.trajectories->trajectoryCount = kMaxTrajectories + 1; });
             },
             {}, {Written(1), Unassembled(2), Written(3)}},
        Case{"PointCountAboveCapacity",
             [](ksfgen::Settings& s) {
                 ChangeFrame(s, 1,
                             [](ksfgen::FrameSpec& f) { f.trajectories->trajectories[0].pointCount = kMaxPoints + 1; });
             },
             {}, {Written(1), Unassembled(2), Written(3)}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// --- Where the outputs cannot go ---------------------------------------------

// Read-only bind mounts, the immutable attribute, small tmpfs volumes and
// RLIMIT_FSIZE are Linux's: the Windows build has none of these tests.
#ifndef _WIN32

namespace {

// Makes a folder read-only for the converter, root included, who ignores
// permissions: a read-only bind mount of the folder onto itself where this
// process may mount, else the immutable attribute, else the permissions.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path folder) : dir(std::move(folder))
    {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
                how = How::Mount;
                return;
            }
            ::umount2(dir.c_str(), MNT_DETACH);
        }
        if (SetImmutable(true)) {
            how = How::Immutable;
            return;
        }
        fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        how = How::Permissions;
    }

    ~ReadOnlyFolder()
    {
        switch (how) {
        case How::None: break;
        case How::Mount: ::umount2(dir.c_str(), MNT_DETACH); break;
        case How::Immutable: SetImmutable(false); break;
        case How::Permissions: fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add); break;
        }
    }

    // Whether a file really cannot be made there.
    bool Holds() const
    {
        const fs::path probe = dir / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

private:
    enum class How { None, Mount, Immutable, Permissions };

    bool SetImmutable(bool on) const
    {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path dir;
    How how = How::None;
};

// A file system of `bytes` bytes mounted on a folder while the object lives.
class SmallFileSystem {
public:
    SmallFileSystem(fs::path folder, uint64_t bytes) : dir(std::move(folder))
    {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted; }

private:
    fs::path dir;
    bool mounted = false;
};

// A limit on the size of every file this process and its children write,
// while the object lives; writes past it fail with EFBIG instead of the
// signal ending the writer.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes)
    {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = bytes; // the hard limit stays, so the old one can come back
        set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        if (set)
            setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    bool Set() const { return set; }

private:
    rlimit previous{};
    void (*previousHandler)(int) = SIG_DFL;
    bool set = false;
};

void WriteRecording(const fs::path& path, const ksfgen::Settings& settings)
{
    ksfgen::KsfGenerator(settings).WriteFile(path.string());
}

// The intact recording as a.ksf and b.ksf, with their contents.
struct Inputs {
    std::string a, b;
};

Inputs WriteInputs(const fs::path& dir, const ksfgen::Settings& a)
{
    WriteRecording(dir / "a.ksf", a);
    WriteRecording(dir / "b.ksf", Recording());
    return {ReadFile(dir / "a.ksf"), ReadFile(dir / "b.ksf")};
}

void CheckInputsUnchanged(const fs::path& dir, const Inputs& before)
{
    EXPECT_TRUE(ReadFile(dir / "a.ksf") == before.a) << "a.ksf changed";
    EXPECT_TRUE(ReadFile(dir / "b.ksf") == before.b) << "b.ksf changed";
}

std::vector<std::string> PerFrame(const std::string& before, const std::string& after)
{
    std::vector<std::string> lines;
    for (uint32_t n = 1; n <= kFrames; ++n)
        lines.push_back(before + std::to_string(n) + after);
    return lines;
}

// Per frame, the line with the system's reason and then the frame's own.
std::vector<std::string> PerFrameWithReason(const std::string& reason, const std::string& name,
                                            const std::string& extension, const std::string& line)
{
    std::vector<std::string> lines;
    for (uint32_t n = 1; n <= kFrames; ++n) {
        const std::string file = name + std::to_string(n) + extension;
        lines.push_back(reason + " '" + file + "': " + strerror(EROFS));
        lines.push_back(line + " '" + file + "'");
    }
    return lines;
}

} // namespace

// Nothing can be written next to the recordings: every output is refused
// and named, nothing is left, and the run ends with the first file.
TEST(DamagedCatalogueOutputLinuxOnly, ReadOnlyFolder)
{
    TempDir dir;
    const Inputs inputs = WriteInputs(dir.Path(), Recording());
    ReadOnlyFolder readOnly(dir.Path());
    if (!readOnly.Holds())
        GTEST_SKIP() << "cannot make a folder read-only here";

    const struct {
        Mode mode;
        std::vector<std::string> errors;
    } cases[] = {
        {Mode::Single, PerFrame("Cannot open output file './a_", ".tiff', skipping this frame: " +
                                                                  std::string(strerror(EROFS)))},
        {Mode::Stack, {"Cannot open output file './a.tiff', skipping: " + std::string(strerror(EROFS))}},
        {Mode::BigStack, {"Cannot open output file './a.tiff', skipping: " + std::string(strerror(EROFS))}},
        {Mode::None, PerFrameWithReason("Cannot create", "./a_", ".particles.csv", "Cannot open output file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ModeOption(c.mode));
        const ProcessResult r = Convert(dir.Path(), c.mode);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(ErrorLines(r.err), c.errors);
        EXPECT_EQ(ForeignLines(r.err), std::vector<std::string>{});
        EXPECT_FALSE(Mentions(r.out, "[I] Processing './b.ksf'")) << r.out;
        EXPECT_EQ(Files(dir.Path()), (std::set<std::string>{"a.ksf", "b.ksf"}));
        CheckInputsUnchanged(dir.Path(), inputs);
    }
}

// --check reads and writes nothing: outputs in a read-only folder are
// checked there, and an output folder that is not there is not made; its
// outputs are all missing.
TEST(DamagedCatalogueOutputLinuxOnly, CheckWritesNothing)
{
    TempDir dir;
    fs::create_directory(dir / "in");
    const Inputs inputs = WriteInputs(dir / "in", Recording());
    const std::string out = (dir / "out").string();
    const std::vector<std::string> options = {ConverterPath().string(), "--mode=stack", "--csv-frames",
                                              "--csv-particles"};
    const auto run = [&](const std::string& outputDir) {
        std::vector<std::string> argv = options;
        argv.insert(argv.end(), {"--check", "--output-dir=" + outputDir});
        return RunProcess(argv, dir / "in");
    };
    std::vector<std::string> convert = options;
    convert.push_back("--output-dir=" + out);
    ASSERT_EQ(RunProcess(convert, dir / "in").exitCode, 0);
    const std::set<std::string> written = Files(dir / "out");
    {
        ReadOnlyFolder readOnly(dir / "out");
        if (!readOnly.Holds())
            GTEST_SKIP() << "cannot make a folder read-only here";
        const ProcessResult r = run(out);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{});
        for (const char* recording : {"a", "b"})
            EXPECT_TRUE(Mentions(r.out, "[I] Complete: './" + std::string(recording) +
                                            ".ksf', 5 output(s) equal what a conversion writes"))
                << r.out;
    }
    EXPECT_EQ(Files(dir / "out"), written);

    const ProcessResult r = run((dir / "nowhere").string());
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    EXPECT_EQ(ErrorLines(r.err).size(), 2u) << r.err;
    for (const std::string& line : ErrorLines(r.err))
        EXPECT_NE(line.find("/nowhere/a.tiff' is missing"), line.find("/nowhere/b.tiff' is missing")) << line;
    EXPECT_EQ(Files(dir / "in"), (std::set<std::string>{"a.ksf", "b.ksf"}));
    CheckInputsUnchanged(dir / "in", inputs);
}

namespace {

// Frames of 256 x 128 pixels: one page of 64 KiB fits the space left, two
// do not, while every other output of the run is small.
const vela::Region kLargeRegion{0, 255, 1, 0, 127, 1};
constexpr uint64_t kRoomForOutputs = 96 * 1024;

ksfgen::Settings LargeRecording()
{
    return Recording(Metadata(false, kLargeRegion), false, kLargeRegion);
}

// The output fills the space at the second page of a.ksf's stack: the stack
// is removed, the particles of a.ksf and everything of b.ksf still fit, and
// the run ends with 3 for the lost stack.
void CheckFullOutput(const fs::path& dir, const Inputs& inputs, int error)
{
    for (const Mode mode : {Mode::Stack, Mode::BigStack}) {
        SCOPED_TRACE(ModeOption(mode));
        const ProcessResult r = Convert(dir, mode);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        // The system's reason first, said once, even though the page that
        // fails learns of it from a reservation made ahead of its writes.
        EXPECT_EQ(ErrorLines(r.err),
                  (std::vector<std::string>{std::string("Cannot reserve room for './a.tiff': ") + strerror(error),
                                            "Cannot write frame for stack index 1, frame number 2, skipping whole file"}));
        EXPECT_EQ(ForeignLines(r.err), std::vector<std::string>{});
        EXPECT_EQ(RemovedLines(r.out), std::vector<std::string>{"a.tiff"}) << r.out;
        EXPECT_TRUE(Mentions(r.out, "[I] Processing './b.ksf'")) << r.out;
        std::set<std::string> files = {"a.ksf", "b.ksf", "b.tiff"};
        for (uint32_t n = 1; n <= kFrames; ++n)
            files.insert({Csv("a", n), Csv("b", n)});
        EXPECT_EQ(Files(dir), files);
        if (fs::exists(dir / "b.tiff")) {
            EXPECT_EQ(ReadTiff(dir / "b.tiff").pages.size(), kFrames);
        }
        for (uint32_t n = 1; n <= kFrames; ++n) {
            for (const char* base : {"a", "b"}) {
                if (fs::exists(dir / Csv(base, n))) {
                    EXPECT_EQ(CsvLineCount(dir / Csv(base, n)), 1 + kParticles) << Csv(base, n);
                }
            }
        }
        CheckInputsUnchanged(dir, inputs);
        // The next mode starts without the outputs of this one.
        for (const std::string& name : Files(dir))
            if (name != "a.ksf" && name != "b.ksf")
                fs::remove(dir / name);
    }
}

uint64_t PageRounded(uint64_t bytes)
{
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

} // namespace

// A real full disk: a small file system holding the recordings and a little
// room (only root may mount one).
TEST(DamagedCatalogueOutputLinuxOnly, FileSystemFillsUpInTheMiddleOfAStack)
{
    TempDir dir;
    const fs::path volume = dir / "volume";
    fs::create_directory(volume);
    const std::string a = [] {
        TempDir scratch;
        WriteRecording(scratch / "a.ksf", LargeRecording());
        WriteRecording(scratch / "b.ksf", Recording());
        return std::to_string(PageRounded(fs::file_size(scratch / "a.ksf")) +
                              PageRounded(fs::file_size(scratch / "b.ksf")));
    }();
    SmallFileSystem small(volume, std::stoull(a) + kRoomForOutputs);
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a file system here";
    const Inputs inputs = WriteInputs(volume, LargeRecording());
    CheckFullOutput(volume, inputs, ENOSPC);
}

// The same through a limit on the size of each file, which needs no
// privileges.
TEST(DamagedCatalogueOutputLinuxOnly, FileSizeLimitReachedInTheMiddleOfAStack)
{
    TempDir dir;
    const Inputs inputs = WriteInputs(dir.Path(), LargeRecording());
    FileSizeLimit limit(kRoomForOutputs);
    ASSERT_TRUE(limit.Set());
    CheckFullOutput(dir.Path(), inputs, EFBIG);
}

// The disk fills up at the very last write of a page: the pixels are in the
// file, its directory is not. A single page learns it only from the final
// flush, a stack page from its own directory write; either way the frame
// fails as written-and-lost, its file is removed and the run ends with 3.
TEST(DamagedCatalogueOutputLinuxOnly, FileSizeLimitReachedAtTheLastWriteOfAPage)
{
    // The stack's full size, from a run without a limit.
    const uint64_t stackBytes = [] {
        TempDir scratch;
        WriteRecording(scratch / "a.ksf", Recording());
        EXPECT_EQ(Convert(scratch.Path(), Mode::Stack).exitCode, 0);
        return uint64_t(fs::file_size(scratch / "a.tiff"));
    }();
    // A single page: the 8-byte header, then the strip; the directory and
    // the description come after it at close.
    const uint64_t stripBytes = uint64_t(kRegion.x2 - kRegion.x1 + 1) * (kRegion.y2 - kRegion.y1 + 1) * 2;
    const std::string tooLarge = strerror(EFBIG);

    const struct {
        Mode mode;
        uint64_t limit;
        std::vector<std::string> errors;
        std::vector<std::string> removed;
    } cases[] = {
        {Mode::Single, 8 + stripBytes + 1,
         {"Cannot write './a_1.tiff': " + tooLarge,
          "Cannot write frame for stack index 0, frame number 1, skipping this frame",
          "Cannot write './a_2.tiff': " + tooLarge,
          "Cannot write frame for stack index 1, frame number 2, skipping this frame",
          "Cannot write './a_3.tiff': " + tooLarge,
          "Cannot write frame for stack index 2, frame number 3, skipping this frame"},
         {Tiff("a", 1), Tiff("a", 2), Tiff("a", 3)}},
        // Its strip does not fit either: a single file is written whole
        // when it is closed, and fails there, as its frame.
        {Mode::Single, 8 + stripBytes / 2,
         {"Cannot write './a_1.tiff': " + tooLarge,
          "Cannot write frame for stack index 0, frame number 1, skipping this frame",
          "Cannot write './a_2.tiff': " + tooLarge,
          "Cannot write frame for stack index 1, frame number 2, skipping this frame",
          "Cannot write './a_3.tiff': " + tooLarge,
          "Cannot write frame for stack index 2, frame number 3, skipping this frame"},
         {Tiff("a", 1), Tiff("a", 2), Tiff("a", 3)}},
        {Mode::Stack, stackBytes - 1,
         {"Cannot reserve room for './a.tiff': " + tooLarge,
          "Cannot write frame for stack index 2, frame number 3, skipping whole file"},
         {"a.tiff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ModeOption(c.mode));
        TempDir dir;
        WriteRecording(dir / "a.ksf", Recording());
        FileSizeLimit limit(c.limit);
        ASSERT_TRUE(limit.Set());
        const ProcessResult r = Convert(dir.Path(), c.mode);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(ErrorLines(r.err), c.errors);
        EXPECT_EQ(RemovedLines(r.out), c.removed) << r.out;
        EXPECT_FALSE(Mentions(r.out, "[I] Successfully created file")) << r.out;
        for (const std::string& name : Files(dir.Path()))
            EXPECT_EQ(name.find(".tiff"), std::string::npos) << name;
    }
}
// Large composed pages (two 12-bit packed ROIs side by side, 4 MiB a page)
// go to the file while the next page is composed: a page whose bytes do not
// fit is still the one named, whether its strip, its directory or a
// reservation made ahead meets the limit, and the stack is removed.
TEST(DamagedCatalogueOutputLinuxOnly, FileSizeLimitReachedInAStackOfLargeComposedPages)
{
    const vela::Region region{0, 2047, 1, 0, 1023, 1};
    const ksfgen::Settings settings = Recording(Metadata(true, region), true, region);
    const uint64_t pageBytes = uint64_t(2048) * 1024 * 2;
    const uint64_t stackBytes = [&] {
        TempDir scratch;
        WriteRecording(scratch / "a.ksf", settings);
        EXPECT_EQ(Convert(scratch.Path(), Mode::Stack).exitCode, 0);
        return uint64_t(fs::file_size(scratch / "a.tiff"));
    }();
    for (const uint64_t limit : {pageBytes / 2, pageBytes + pageBytes / 2, 2 * pageBytes + pageBytes / 2,
                                 stackBytes - 1}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        WriteRecording(dir / "a.ksf", settings);
        FileSizeLimit sizeLimit(limit);
        ASSERT_TRUE(sizeLimit.Set());
        const ProcessResult r = Convert(dir.Path(), Mode::Stack);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        // Pages and their directories are alike in size: the page that
        // crosses the limit is the one whose end lies past it.
        uint32_t failed = 0;
        while (failed + 1 < kFrames && stackBytes * (failed + 1) / kFrames <= limit)
            ++failed;
        EXPECT_EQ(ErrorLines(r.err),
                  (std::vector<std::string>{"Cannot write './a.tiff': " + std::string(strerror(EFBIG)),
                                            "Cannot write frame for stack index " + std::to_string(failed) +
                                                ", frame number " + std::to_string(failed + 1) +
                                                ", skipping whole file"}));
        EXPECT_EQ(RemovedLines(r.out), std::vector<std::string>{"a.tiff"}) << r.out;
        EXPECT_FALSE(Mentions(r.out, "[I] Successfully created file")) << r.out;
    }
}

#endif
