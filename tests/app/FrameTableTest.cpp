// The recording report (--info) and the frame table (--csv-frames) on
// recordings made by the generator. Every expected number is computed here
// from the values the generator is told to store; the outputs are read by
// Python's json and csv modules, as scripts read them.
#include "app/RecordingInfo.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// --- The recordings -------------------------------------------------------------

// What each stored frame holds, as 64-bit true times: the generator stores
// the low halves only below version 4, so a reader that does not undo the
// wrap of a 32-bit stamp gets the durations below wrong.
struct FrameModel {
    uint32_t frameNr;
    uint64_t bof;
    uint64_t eof;
    uint32_t readout; // the record's own field, unlike eof - bof
    uint32_t exposure;
    float wb[3];
    uint16_t rois;
    std::optional<uint32_t> trajectories; // a block with this many, or none
};

struct Case {
    Case(const char* name_, uint16_t version_, std::vector<uint32_t> frameNrs_)
        : name(name_), version(version_), frameNrs(std::move(frameNrs_))
    {
    }

    const char* name;
    uint16_t version;
    std::vector<uint32_t> frameNrs;
    uint32_t exposureResolution = 1;
    bool metadata = false;     // two ROIs in the driver's layout
    bool trajectories = false; // a block on every frame
    bool someWithoutBlock = false; // odd frames have none (a stack refuses that)
    bool varyWhiteBalance = false;
    std::optional<uint32_t> cutAt; // the file ends inside this frame
    uint16_t alignment = 0;         // blocks padded to this many bytes
    uint64_t timeBase = 0xFFFFF000u; // the 32-bit halves wrap after two frames
    // Numbering as read off frameNrs by hand.
    uint64_t missing = 0;
    std::vector<std::pair<uint32_t, uint32_t>> missingRanges;
    uint32_t zeroNumbered = 0;
    uint32_t outOfOrder = 0;
};

std::vector<FrameModel> Frames(const Case& c)
{
    std::vector<FrameModel> frames;
    uint64_t bof = c.timeBase;
    for (uint32_t i = 0; i < c.frameNrs.size(); ++i) {
        FrameModel f;
        f.frameNr = c.frameNrs[i];
        // Uneven steps, so that the smallest and largest interval differ.
        bof += i == 0 ? 0 : 1000 + 250 * (i % 3);
        f.bof = bof;
        f.eof = bof + 700 + 10 * i;
        f.readout = 400 + i;
        f.exposure = 100 + 3 * i;
        const float scale = c.varyWhiteBalance ? 1.0f + 0.25f * float(i % 4) : 1.5f;
        f.wb[0] = scale;
        f.wb[1] = 1.0f;
        f.wb[2] = 2.25f;
        f.rois = c.metadata ? 2 : 1;
        if (c.trajectories && !(c.someWithoutBlock && i % 2 == 1))
            f.trajectories = i % 4;
        frames.push_back(f);
    }
    return frames;
}

ksfgen::Settings SettingsFor(const Case& c)
{
    ksfgen::Settings s;
    s.version = c.version;
    s.frameCount = uint32_t(c.frameNrs.size());
    s.exposureResolution = c.exposureResolution;
    s.trajectories = c.trajectories;
    if (c.alignment) {
        s.flags = ksfgen::kFlagAlignment;
        s.alignment = c.alignment;
    }
    const std::vector<FrameModel> frames = Frames(c);
    s.customizeFrame = [frames](uint32_t i, ksfgen::FrameSpec& f) {
        const FrameModel& m = frames[i];
        f.frameNr = m.frameNr;
        f.bofTime = m.bof;
        f.eofTime = m.eof;
        f.readoutTime = m.readout;
        f.expTime = m.exposure;
        f.colorWbScaleRed = m.wb[0];
        f.colorWbScaleGreen = m.wb[1];
        f.colorWbScaleBlue = m.wb[2];
        f.roiCount = m.rois;
        if (f.trajectories) {
            if (m.trajectories)
                f.trajectories->trajectories.resize(*m.trajectories);
            else
                f.trajectories.reset();
        }
    };
    if (c.metadata) {
        ksfgen::MdBufferWriter::Description md;
        md.rois = ksfgen::RoisAcross(s.region, 2);
        ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    }
    if (c.cutAt) {
        s.damage.truncateFrame = *c.cutAt;
        s.damage.truncateOffset = 10;
    }
    return s;
}

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = [] {
        std::vector<Case> v;
        v.push_back({"v0", 0, {1, 2, 3}});
        v.push_back({"v1", 1, {1, 2, 3}});
        Case v2{"v2_wrapping_32bit_stamps", 2, {1, 2, 3, 4, 5}};
        v.push_back(v2);
        Case v3{"v3_metadata", 3, {10, 11, 13}};
        v3.metadata = true;
        v3.missing = 1;
        v3.missingRanges = {{12, 12}};
        v.push_back(v3);
        Case v4{"v4_64bit_stamps_low_half_wraps", 4, {1, 2, 3, 4}};
        v.push_back(v4);
        Case v5{"v5_trajectories", 5, {1, 2, 3, 4, 5}};
        v5.trajectories = true;
        v.push_back(v5);
        v.push_back({"v6", 6, {1, 2}});
        Case v8{"v8_aligned_blocks", 8, {1, 2, 3}};
        v8.alignment = 512;
        v.push_back(v8);
        Case v7{"v7_white_balance_varies_ms_unit", 7, {1, 2, 3, 4}};
        v7.varyWhiteBalance = true;
        v7.exposureResolution = 1000;
        v.push_back(v7);
        Case gaps{"v9_gaps_zeros_out_of_order", 9, {1200, 1204, 0, 1205, 1205, 1203, 1210, 0, 5001}};
        gaps.missing = 3 + 4 + 3790;
        gaps.missingRanges = {{1201, 1203}, {1206, 1209}, {1211, 5000}};
        gaps.zeroNumbered = 2;
        gaps.outOfOrder = 2;
        gaps.exposureResolution = 1000000;
        v.push_back(gaps);
        Case unknown{"v9_unknown_exposure_unit", 9, {7, 8}};
        unknown.exposureResolution = 10;
        v.push_back(unknown);
        Case cut{"v9_cut_in_frame_3", 9, {1, 2, 3, 4, 5}};
        cut.cutAt = 3;
        cut.trajectories = true;
        cut.someWithoutBlock = true;
        v.push_back(cut);
        return v;
    }();
    return cases;
}

// --- Expected values, as JSON text ---------------------------------------

std::string Json(double v)
{
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}
std::string Json(const std::string& s) { return "\"" + s + "\""; }
std::string Range(const std::optional<std::pair<int64_t, int64_t>>& r)
{
    return r ? "{\"min\":" + std::to_string(r->first) + ",\"max\":" + std::to_string(r->second) + "}" : "null";
}

const char* Unit(uint32_t resolution)
{
    switch (resolution) {
    case 1: return "us";
    case 1000: return "ms";
    case 1000000: return "s";
    default: return "<unknown unit>";
    }
}

bool KnownUnit(uint32_t resolution) { return resolution == 1 || resolution == 1000 || resolution == 1000000; }

// What the file still holds: frames before the cut.
std::vector<FrameModel> ReadableFrames(const Case& c)
{
    std::vector<FrameModel> frames = Frames(c);
    if (c.cutAt)
        frames.resize(*c.cutAt);
    return frames;
}

std::string ExpectedSummary(const Case& c, const std::string& file, uint64_t size)
{
    const std::vector<FrameModel> all = ReadableFrames(c);
    std::vector<FrameModel> valid;
    for (const FrameModel& f : all)
        if (f.frameNr != 0)
            valid.push_back(f);
    const auto minMax = [&](auto get) -> std::optional<std::pair<int64_t, int64_t>> {
        if (valid.empty())
            return std::nullopt;
        int64_t lo = get(valid[0]), hi = lo;
        for (const FrameModel& f : valid) {
            lo = std::min<int64_t>(lo, get(f));
            hi = std::max<int64_t>(hi, get(f));
        }
        return std::make_pair(lo, hi);
    };
    const bool timing = c.version >= 1;
    const bool stamps = c.version >= 2;

    std::string o = "{";
    const auto key = [&](const char* name, const std::string& value) {
        o += (o.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":" + value;
    };
    key("file", Json(file));
    key("size_bytes", std::to_string(size));
    key("version", std::to_string(c.version));
    key("frames_declared", std::to_string(c.frameNrs.size()));
    key("frames_readable", std::to_string(all.size()));
    key("error", c.cutAt ? Json("Cannot read frame for stack index " + std::to_string(*c.cutAt) +
                                ", skipping whole file")
                         : "null");
    key("width", "64");
    key("height", "48");
    key("pixel_format", Json("Mono 16-bit"));
    key("bit_depth", "16");
    key("packed", "false");
    key("embedded_metadata", c.version < 3 ? "null" : c.metadata ? "true" : "false");
    const auto rois = c.version >= 3 ? minMax([](const FrameModel& f) { return f.rois; }) : std::nullopt;
    key("roi_count_min", rois ? std::to_string(rois->first) : "null");
    key("roi_count_max", rois ? std::to_string(rois->second) : "null");
    key("first_frame_number", std::to_string(valid.front().frameNr));
    key("last_frame_number", std::to_string(valid.back().frameNr));
    key("missing_frame_numbers", std::to_string(c.missing));
    std::string ranges = "[";
    for (const auto& [first, last] : c.missingRanges)
        ranges += (ranges.size() > 1 ? ",[" : "[") + std::to_string(first) + "," + std::to_string(last) + "]";
    key("missing_ranges", ranges + "]");
    key("zero_numbered_frames", std::to_string(c.zeroNumbered));
    key("out_of_order_frames", std::to_string(c.outOfOrder));
    if (stamps) {
        key("duration_us", std::to_string(valid.back().eof - valid.front().bof));
        if (valid.size() > 1) {
            int64_t lo = INT64_MAX, hi = INT64_MIN;
            for (size_t i = 1; i < valid.size(); ++i) {
                const int64_t step = int64_t(valid[i].bof - valid[i - 1].bof);
                lo = std::min(lo, step);
                hi = std::max(hi, step);
            }
            const double mean = double(valid.back().bof - valid.front().bof) / double(valid.size() - 1);
            key("frame_interval_us",
                "{\"mean\":" + Json(mean) + ",\"min\":" + std::to_string(lo) + ",\"max\":" + std::to_string(hi) + "}");
            key("frame_rate_hz", Json(1e6 / mean));
        }
    } else {
        key("duration_us", "null");
        key("frame_interval_us", "null");
        key("frame_rate_hz", "null");
    }
    const uint32_t res = c.exposureResolution;
    key("exposure_us", timing && KnownUnit(res) ? Range(minMax([&](const FrameModel& f) {
                                                      return int64_t(f.exposure) * res;
                                                  }))
                                                : "null");
    key("exposure", timing ? Range(minMax([](const FrameModel& f) { return f.exposure; })) : "null");
    key("exposure_unit", timing ? Json(Unit(res)) : "null");
    key("readout_time_us", timing ? Range(minMax([](const FrameModel& f) { return f.readout; })) : "null");
    key("frames_with_trajectories",
        c.version >= 5 ? std::to_string(std::count_if(valid.begin(), valid.end(),
                                                      [](const FrameModel& f) { return f.trajectories.has_value(); }))
                       : "null");
    return o + "}";
}

// The rows of the table a stack conversion writes, every field as text
// ("" where the version stores nothing).
std::string ExpectedRows(const Case& c)
{
    const std::vector<FrameModel> frames = Frames(c);
    const uint16_t v = c.version;
    const uint32_t res = c.exposureResolution;
    // Below version 4 the generator stores the low halves of the true
    // times; counted on past every wrap from the first valid frame's stored
    // stamp, they are the true times less that frame's high half. A frame
    // numbered 0 keeps its stamps as stored.
    uint64_t highHalf = 0;
    for (const FrameModel& f : frames) {
        if (f.frameNr != 0) {
            highHalf = v < 4 ? f.bof & ~uint64_t{0xFFFFFFFFu} : 0;
            break;
        }
    }
    const auto stamp = [&](uint64_t t, uint32_t frameNr) -> std::string {
        if (v < 2)
            return "";
        return std::to_string(v < 4 && frameNr == 0 ? t & 0xFFFFFFFFu : t - highHalf);
    };
    const auto text = [](const std::string& s) { return Json(s); };
    std::string rows = "[";
    uint32_t page = 0;
    std::optional<uint32_t> previous;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        const FrameModel& f = frames[i];
        std::string missing;
        if (f.frameNr != 0) {
            // Gaps count from the highest number so far.
            missing = previous && f.frameNr > *previous ? std::to_string(f.frameNr - *previous - 1) : "0";
            previous = std::max(previous.value_or(0), f.frameNr);
        }
        std::ostringstream wb[3];
        for (int k = 0; k < 3; ++k)
            wb[k] << f.wb[k];
        std::string row = "{";
        const auto col = [&](const char* name, const std::string& value) {
            row += (row.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":" + text(value);
        };
        col("index", std::to_string(i));
        col("frame_number", std::to_string(f.frameNr));
        col("bof_time_us", stamp(f.bof, f.frameNr));
        col("eof_time_us", stamp(f.eof, f.frameNr));
        col("readout_time_us", v >= 1 ? std::to_string(f.readout) : "");
        col("exposure_us", v >= 1 && KnownUnit(res) ? std::to_string(uint64_t(f.exposure) * res) : "");
        col("exposure", v >= 1 ? std::to_string(f.exposure) : "");
        col("exposure_unit", v >= 1 ? Unit(res) : "");
        col("wb_red", v >= 7 ? wb[0].str() : "");
        col("wb_green", v >= 7 ? wb[1].str() : "");
        col("wb_blue", v >= 7 ? wb[2].str() : "");
        col("roi_count", v >= 3 ? std::to_string(f.rois) : "");
        col("trajectory_count", v >= 5 ? std::to_string(f.trajectories.value_or(0)) : "");
        col("missing_before", missing);
        col("output", f.frameNr != 0 ? std::to_string(++page) : "");
        col("left_out", f.frameNr != 0 ? "" : "frame number 0");
        rows += (rows.size() > 1 ? "," : "") + row + "}";
    }
    return rows + "]";
}

// --- Reading the outputs as scripts do --------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// Arguments: pairs of (actual file, expected JSON file). A JSON Lines output
// is compared object by object with the expected list, a CSV output (name
// ending in .csv) row by row; expected keys only, numbers as numbers.
constexpr const char* kCompare = R"PY(
import csv, json, math, sys
REQUIRED = ["file", "size_bytes", "version", "frames_declared", "frames_readable", "error", "width",
    "height", "pixel_format", "bit_depth", "packed", "roi_count_min", "roi_count_max",
    "first_frame_number", "last_frame_number", "missing_frame_numbers", "missing_ranges",
    "zero_numbered_frames", "out_of_order_frames", "duration_us", "frame_interval_us",
    "frame_rate_hz", "exposure_us", "readout_time_us"]
COLUMNS = ["index", "frame_number", "bof_time_us", "eof_time_us", "readout_time_us", "exposure_us",
    "exposure", "exposure_unit", "wb_red", "wb_green", "wb_blue", "roi_count", "trajectory_count",
    "missing_before", "output", "left_out"]
def same(a, e):
    if isinstance(e, float) or isinstance(a, float):
        return isinstance(a, (int, float)) and math.isclose(a, e, rel_tol=1e-12)
    if isinstance(e, dict):
        return isinstance(a, dict) and all(k in a and same(a[k], v) for k, v in e.items())
    if isinstance(e, list):
        return isinstance(a, list) and len(a) == len(e) and all(same(x, y) for x, y in zip(a, e))
    return type(a) == type(e) and a == e
problems = []
args = sys.argv[1:]
for i in range(0, len(args), 2):
    actual, expected = args[i], json.load(open(args[i + 1]))
    if actual.endswith(".csv"):
        with open(actual, newline="") as f:
            reader = csv.DictReader(f)
            if reader.fieldnames != COLUMNS:
                problems.append("%s: columns %s" % (actual, reader.fieldnames))
            rows = list(reader)
        if len(rows) != len(expected):
            problems.append("%s: %d rows, expected %d" % (actual, len(rows), len(expected)))
        for n, (row, want) in enumerate(zip(rows, expected)):
            for k, v in want.items():
                if row.get(k) != v:
                    problems.append("%s row %d %s: %r, expected %r" % (actual, n, k, row.get(k), v))
    else:
        objects = [json.loads(line) for line in open(actual, encoding="utf-8")]
        if len(objects) != len(expected):
            problems.append("%s: %d objects, expected %d" % (actual, len(objects), len(expected)))
        for obj, want in zip(objects, expected):
            for k in REQUIRED:
                if k not in obj:
                    problems.append("%s %s: key %s missing" % (actual, obj.get("file"), k))
            for k, v in want.items():
                if not same(obj.get(k), v):
                    problems.append("%s %s %s: %r, expected %r" % (actual, obj.get("file"), k, obj.get(k), v))
print("\n".join(problems) if problems else "ok")
)PY";

std::string Compare(const std::vector<std::pair<fs::path, std::string>>& outputs, const TempDir& dir)
{
    std::vector<std::string> argv = {kPython, "-c", kCompare};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const fs::path expected = dir / ("expected" + std::to_string(i) + ".json");
        std::ofstream(expected, std::ios::binary) << outputs[i].second;
        argv.push_back(outputs[i].first.string());
        argv.push_back(expected.string());
    }
    const ProcessResult r = RunProcess(argv, dir.Path());
    return r.out + r.err;
}

// The 16 fields of a table row (a quoted name holds no comma here).
std::vector<std::string> TableFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');)
        fields.push_back(field);
    fields.resize(std::max<size_t>(fields.size(), 16));
    return fields;
}

ProcessResult Convert(const fs::path& folder, std::vector<std::string> options)
{
    options.insert(options.begin(), ConverterPath().string());
    return RunProcess(options, folder);
}

#ifndef _WIN32

// Every case in one folder: the report lists them in name order, reads the
// cut one as far as it goes and ends with 3; standard output holds the JSON
// lines alone.
TEST(RecordingReport, JsonOfEveryVersionAndDamageMatchesTheGeneratorsValues)
{
    ASSERT_TRUE(fs::exists(kPython)) << kPython << " is missing";
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    std::vector<std::pair<std::string, const Case*>> byName;
    for (const Case& c : Cases()) {
        const std::string name = std::string(c.name) + ".ksf";
        ksfgen::KsfGenerator(SettingsFor(c)).WriteFile((data / name).string());
        byName.emplace_back(name, &c);
    }
    // And a file that is no recording: named, sized, and nothing else known.
    ksfgen::Settings notRecording;
    notRecording.damage.badSignature = true;
    ksfgen::KsfGenerator(notRecording).WriteFile((data / "zz_not_a_recording.ksf").string());
    byName.emplace_back("zz_not_a_recording.ksf", nullptr);
    std::sort(byName.begin(), byName.end());
    std::string expected = "[";
    for (const auto& [name, c] : byName) {
        const uint64_t size = uint64_t(fs::file_size(data / name));
        expected += expected.size() > 1 ? "," : "";
        if (c)
            expected += ExpectedSummary(*c, "./" + name, size);
        else
            expected += "{\"file\":\"./" + name + "\",\"size_bytes\":" + std::to_string(size) +
                        ",\"version\":null,\"frames_declared\":null,\"frames_readable\":0,\"error\":\"Cannot open "
                        "input file './" + name + "', skipping\",\"width\":null,\"first_frame_number\":null,"
                        "\"duration_us\":null}";
    }
    expected += "]";

    const auto before = SortedNames(data);
    const ProcessResult r = Convert(data, {"--info=json"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(SortedNames(data), before) << "the report writes nothing";
    std::ofstream(dir / "report.jsonl", std::ios::binary) << r.out;
    EXPECT_EQ(Compare({{dir / "report.jsonl", expected}}, dir), "ok\n");
    EXPECT_NE(r.err.find("Exiting with error 3"), std::string::npos) << "the last line goes to standard error";
    EXPECT_EQ(r.out.find("[I]"), std::string::npos) << "no log line on standard output";
}

// Each case converted to a stack with its frame table: the table holds the
// stored values, pages in order and frames numbered 0 left out; the cut
// recording's table is removed with its stack.
TEST(FrameTable, StackTablesOfEveryVersionMatchTheGeneratorsValues)
{
    ASSERT_TRUE(fs::exists(kPython)) << kPython << " is missing";
    TempDir dir;
    std::vector<std::pair<fs::path, std::string>> outputs;
    for (const Case& c : Cases()) {
        const fs::path folder = dir / c.name;
        fs::create_directory(folder);
        ksfgen::KsfGenerator(SettingsFor(c)).WriteFile((folder / "rec.ksf").string());
        const ProcessResult r = Convert(folder, {"--mode=stack", "--csv-frames"});
        const bool clean = !c.cutAt && c.zeroNumbered == 0;
        EXPECT_EQ(r.exitCode, clean ? 0 : 3) << c.name << r.err;
        if (c.cutAt) {
            EXPECT_EQ(SortedNames(folder), std::vector<std::string>{"rec.ksf"}) << c.name;
            EXPECT_NE(r.out.find("Removed output file './rec.frames.csv'"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_TRUE(fs::exists(folder / "rec.tiff")) << c.name;
        outputs.emplace_back(folder / "rec.frames.csv", ExpectedRows(c));
    }
    EXPECT_EQ(Compare(outputs, dir), "ok\n");
}

// Single files: the output column names each frame's file; a frame numbered
// 0 and a repeated number's frame are left out with their reasons. The
// table is the same in mode none, without outputs, and is kept by
// --skip-existing.
TEST(FrameTable, SingleAndNoneModesNameFilesAndReasons)
{
    TempDir dir;
    ksfgen::Settings s;
    s.version = 9;
    s.frameCount = 4;
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = std::vector<uint32_t>{4, 0, 6, 4}[i]; };
    ksfgen::KsfGenerator(s).WriteFile((dir / "a b.ksf").string());

    const auto columns = [](const std::string& table, size_t from) {
        std::vector<std::string> picked;
        for (const std::string& line : Lines(table)) {
            const std::vector<std::string> fields = TableFields(line);
            std::string tail;
            for (size_t k = from; k < fields.size(); ++k)
                tail += (k > from ? "," : "") + fields[k];
            picked.push_back(fields[1] + ":" + tail);
        }
        return picked;
    };
    ProcessResult r = Convert(dir.Path(), {"--mode=single", "--csv-frames"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(columns(ReadFile(dir / "a b.frames.csv"), 13),
              (std::vector<std::string>{"frame_number:missing_before,output,left_out", "4:0,a b_4.tiff,",
                                        "0:,,frame number 0", "6:1,a b_6.tiff,", "4:0,,repeated frame number"}));

    fs::remove(dir / "a b.frames.csv");
    r = Convert(dir.Path(), {"--mode=none", "--csv-frames"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(columns(ReadFile(dir / "a b.frames.csv"), 14),
              (std::vector<std::string>{"frame_number:output,left_out", "4:,", "0:,frame number 0", "6:,", "4:,"}));

    // A table that says what this run's table says is kept as it is; any
    // other is replaced.
    const std::string table = ReadFile(dir / "a b.frames.csv");
    std::ofstream(dir / "a b.frames.csv", std::ios::binary | std::ios::trunc) << "earlier\n";
    r = Convert(dir.Path(), {"--mode=none", "--csv-frames", "--skip-existing"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "a b.frames.csv"), table);
    const auto written = fs::last_write_time(dir / "a b.frames.csv");
    r = Convert(dir.Path(), {"--mode=none", "--csv-frames", "--skip-existing"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[I] Output file './a b.frames.csv' already exists, keeping it\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(fs::last_write_time(dir / "a b.frames.csv"), written);
}

// --skip-existing resumes a conversion: a table kept from the earlier run
// must still say what the folder holds. Pages that could not be written
// (a folder at a page's name) are written by the resume, and their rows,
// which said "not written", name them; a table of a run without pages
// gains the stack's pages; each time the table is the one a conversion
// from scratch writes, and --check finds the recording complete.
TEST(FrameTable, ResumeReplacesATableThatNoLongerHolds)
{
    ksfgen::Settings s;
    s.frameCount = 4;
    s.region = {0, 15, 1, 0, 7, 1};
    struct Case {
        const char* name;
        std::vector<std::string> first;  // the earlier run
        std::vector<std::string> resume; // with --skip-existing
        const char* blocked;             // a folder here during the earlier run
    };
    const Case cases[] = {
        {"pages not written", {"--mode=single", "--csv-frames", "--keep-going"}, {"--mode=single", "--csv-frames"},
         "r_2.tiff"},
        {"no pages before", {"--mode=none", "--csv-frames"}, {"--mode=stack", "--csv-frames"}, nullptr},
        {"single files before a stack", {"--mode=single", "--csv-frames"}, {"--mode=stack", "--csv-frames"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh, dir;
        ksfgen::KsfGenerator(s).WriteFile((fresh / "r.ksf").string());
        ksfgen::KsfGenerator(s).WriteFile((dir / "r.ksf").string());
        ASSERT_EQ(Convert(fresh.Path(), c.resume).exitCode, 0);
        const std::string expected = ReadFile(fresh / "r.frames.csv");

        if (c.blocked)
            fs::create_directory(dir / c.blocked);
        ProcessResult r = Convert(dir.Path(), c.first);
        ASSERT_EQ(r.exitCode, c.blocked ? 3 : 0) << r.err;
        const std::string earlier = ReadFile(dir / "r.frames.csv");
        ASSERT_NE(earlier, expected);
        if (c.blocked) {
            ASSERT_NE(earlier.find(",not written\n"), std::string::npos) << earlier;
            fs::remove(dir / c.blocked);
        }
        std::vector<std::string> resume = c.resume;
        resume.push_back("--skip-existing");
        r = Convert(dir.Path(), resume);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "r.frames.csv"), expected);
        EXPECT_EQ(r.out.find("'./r.frames.csv' already exists"), std::string::npos) << r.out;
        std::vector<std::string> check = c.resume;
        check.push_back("--check");
        r = Convert(dir.Path(), check);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// A stack kept by --skip-existing gets its table from the records alone,
// with the pages the stack was written with.
TEST(FrameTable, KeptStackGetsItsTableFromTheRecords)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 3;
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = std::vector<uint32_t>{3, 0, 9}[i]; };
    ksfgen::KsfGenerator(s).WriteFile((dir / "r.ksf").string());
    ProcessResult r = Convert(dir.Path(), {"--mode=stack", "--csv-frames"});
    const std::string written = ReadFile(dir / "r.frames.csv");
    fs::remove(dir / "r.frames.csv");
    r = Convert(dir.Path(), {"--mode=stack", "--csv-frames", "--skip-existing"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("'./r.tiff'"), std::string::npos) << "the stack is kept: " << r.out;
    EXPECT_EQ(ReadFile(dir / "r.frames.csv"), written);
    EXPECT_NE(written.find("\n2,9,"), std::string::npos) << written;
}

// The report reads the records, not the frames: with frames of 64 KiB and
// more, the bytes read stay under 1 % of the file.
TEST(RecordingReport, ReadsRecordsOnlyForLargeFrames)
{
    TempDir dir;
    for (const auto& [width, height] : {std::pair{256, 128}, std::pair{1024, 512}}) {
        ksfgen::Settings s;
        s.frameCount = 40;
        s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
        if (width > 256) {
            // Blocks padded to 4096 bytes: skipped with their padding.
            s.flags = ksfgen::kFlagAlignment;
            s.alignment = 4096;
        }
        const fs::path path = dir / ("f" + std::to_string(width) + ".ksf");
        ksfgen::KsfGenerator(s).WriteFile(path.string());
        const uint64_t before = BytesReadSoFar();
        const RecordingSummary summary = SummarizeRecording(path.string());
        const uint64_t read = BytesReadSoFar() - before;
        EXPECT_TRUE(summary.ReadWhole()) << summary.error;
        EXPECT_EQ(summary.framesReadable, 40u);
        EXPECT_EQ(summary.lastFrameNumber, 40u) << "every record found where it lies";
        EXPECT_EQ(summary.missingFrameNumbers, 0u);
        EXPECT_LT(read * 100, fs::file_size(path)) << read << " bytes read of " << fs::file_size(path);
    }
}

#endif

// The text report in words: the gap list, frames numbered 0, the format.
TEST(RecordingReport, TextNamesGapsZerosAndFormat)
{
    TempDir dir;
    const Case& gaps = *std::find_if(Cases().begin(), Cases().end(), [](const Case& c) {
        return std::string(c.name) == "v9_gaps_zeros_out_of_order";
    });
    ksfgen::KsfGenerator(SettingsFor(gaps)).WriteFile((dir / "g.ksf").string());
    const ProcessResult r = Convert(dir.Path(), {"--info"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines[0], "./g.ksf");
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
    };
    EXPECT_TRUE(has("  frames:         9 declared, 9 readable")) << r.out;
    EXPECT_TRUE(has("  frame numbers:  1200 to 5001; 3797 missing: 1201-1203, 1206-1209, 1211-5000; 2 out of order"))
        << r.out;
    EXPECT_TRUE(has("  numbered 0:     2 frame(s), left out by conversions")) << r.out;
    EXPECT_TRUE(has("  pixels:         Mono 16-bit, 16 significant bits, 6144 bytes of frame data")) << r.out;
}

// Pixel formats in words, from the header fields that name them.
TEST(RecordingReport, PixelFormatWords)
{
    struct Row {
        uint16_t version;
        uint8_t imageFormat, colorMask, compression;
        const char* words;
    };
    const Row rows[] = {
        {9, 0, 0, 0, "Mono 16-bit"},       {9, 1, 2, 12, "Bayer RGGB, 12-bit packed"},
        {9, 7, 0, 0, "RGB 48-bit"},        {9, 3, 5, 0, "Bayer BGGR, 8-bit"},
        {5, 7, 3, 0, "Bayer GRBG, 16-bit"}, // no image format before version 6
        {8, 0, 0, 12, "Mono 16-bit"},       // no packing before version 9
        {9, 5, 0, 0, "unsupported image format 5"},
        {2, 9, 4, 12, "Mono 16-bit"},       // no colour mask before version 3
    };
    for (const Row& row : rows) {
        KsfHeader h{};
        h.version = row.version;
        h.imageFormat = row.imageFormat;
        h.colorMask = row.colorMask;
        h.imageCompression = row.compression;
        EXPECT_EQ(PixelFormatWords(h), row.words) << int(row.version) << "/" << int(row.imageFormat);
    }
}

// An unknown value of --info is a usage error.
TEST(RecordingReport, UnknownFormatIsAUsageError)
{
    TempDir dir;
    const ProcessResult r = Convert(dir.Path(), {"--info=xml"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--info<=text|json>"), std::string::npos) << r.err;
}

} // namespace

#ifndef _WIN32
// A frame table the file size limit stops (single mode: every page fits, the
// table does not; its first block fails while pages are still written after
// it) is named with the system's own reason, "File too large", not with
// whatever errno the pages' calls left; the pages stay, the table is removed.
TEST(FrameTablePosixOnly, ATableBeyondAFileSizeLimitSaysFileTooLarge)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 1500;
    s.region = {0, 7, 1, 0, 3, 1};
    ksfgen::KsfGenerator(s).WriteFile((dir / "x.ksf").string());
    const std::string command = "trap '' XFSZ; ulimit -f 4; exec '" + ConverterPath().string() +
                                "' --mode=single --csv-frames";
    const ProcessResult r = RunProcess({"/bin/sh", "-c", command}, dir.Path());
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("[E] Cannot write './x.frames.csv': " + std::string(std::strerror(EFBIG)) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[E] Cannot write file './x.frames.csv'\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "x.frames.csv"));
    for (uint32_t n = 1; n <= 1500; ++n)
        EXPECT_TRUE(fs::exists(dir / ("x_" + std::to_string(n) + ".tiff"))) << n;
}
#endif

// The frame table and the report read the records alone (the frames are
// passed over), a conversion reads every frame whole: on recordings whose
// frames carry extended metadata and trajectory blocks of changing sizes,
// with embedded metadata and without, alignment padding and frame numbers
// that step back, every figure is the same either way. The table of mode
// none, of a stack and of single files differ only in their outputs; each
// frame's trajectory count is the generator's; --check finds them equal.
TEST(FrameTable, RecordsAloneGiveTheFiguresOfAWholeRead)
{
    struct Case {
        const char* name;
        ksfgen::Settings s;
    };
    std::vector<Case> cases;
    {
        ksfgen::Settings s;
        s.frameCount = 7;
        s.extMdSize = 40;
        s.trajectories = true;
        s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
            if (f.trajectories)
                f.trajectories->trajectories.resize(i % 4); // blocks of 0 to 3
            f.frameNr = std::vector<uint32_t>{3, 4, 9, 5, 12, 13, 20}[i]; // three gaps, one step back
        };
        cases.push_back({"extended metadata and trajectories", s});
        ksfgen::Settings aligned = s;
        aligned.flags = ksfgen::kFlagAlignment;
        aligned.alignment = 512;
        cases.push_back({"the same, aligned", aligned});
        ksfgen::Settings md = ksfgen::ParticleRoiRecording(5, {0, 63, 1, 0, 31, 1});
        cases.push_back({"embedded metadata, two ROIs and trajectories", md});
    }
    const auto withoutOutputs = [](const std::string& table) {
        std::string kept;
        for (const std::string& line : Lines(table)) {
            std::vector<std::string> fields = TableFields(line);
            fields.resize(14); // up to missing_before: what the record says
            for (const std::string& field : fields)
                kept += field + ",";
            kept += "\n";
        }
        return kept;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> tables;
        for (const char* mode : {"--mode=none", "--mode=stack", "--mode=single"}) {
            TempDir dir;
            ksfgen::KsfGenerator(c.s).WriteFile((dir / "r.ksf").string());
            ProcessResult r = Convert(dir.Path(), {mode, "--csv-frames"});
            ASSERT_EQ(r.exitCode, 0) << mode << r.err;
            tables[mode] = ReadFile(dir / "r.frames.csv");
            r = Convert(dir.Path(), {mode, "--csv-frames", "--check"});
            EXPECT_EQ(r.exitCode, 0) << mode << r.out << r.err;
        }
        EXPECT_EQ(withoutOutputs(tables["--mode=none"]), withoutOutputs(tables["--mode=stack"]));
#ifndef _WIN32
        // The report, from the records alone, against the table of the stack,
        // whose frames were read whole.
        {
            TempDir dir;
            ksfgen::KsfGenerator(c.s).WriteFile((dir / "r.ksf").string());
            const ProcessResult info = Convert(dir.Path(), {"--info=json"});
            ASSERT_EQ(info.exitCode, 0) << info.err;
            std::ofstream(dir / "table.csv", std::ios::binary) << tables["--mode=stack"];
            std::ofstream(dir / "info.json", std::ios::binary) << info.out;
            const char* compare = R"(
import csv, json, sys
report = json.load(open(sys.argv[1]))
rows = list(csv.DictReader(open(sys.argv[2])))
def span(column):
    values = [int(r[column]) for r in rows if r[column] != '' and r['frame_number'] != '0']
    return {'min': min(values), 'max': max(values)}
expected = {
    'frames_readable': len(rows),
    'zero_numbered_frames': sum(r['frame_number'] == '0' for r in rows),
    'missing_frame_numbers': sum(int(r['missing_before']) for r in rows if r['missing_before'] != ''),
    'exposure_us': span('exposure_us'),
    'readout_time_us': span('readout_time_us'),
}
wrong = {k: (report.get(k), v) for k, v in expected.items() if report.get(k) != v}
print(wrong)
sys.exit(1 if wrong else 0)
)";
            const ProcessResult r = RunProcess({kPython, "-c", compare, (dir / "info.json").string(), (dir / "table.csv").string()},
                                               dir.Path());
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err << info.out;
        }
#endif
        EXPECT_EQ(withoutOutputs(tables["--mode=none"]), withoutOutputs(tables["--mode=single"]));
        // The trajectory counts are the generator's.
        const ksfgen::KsfGenerator generator(c.s);
        const std::vector<std::string> rows = Lines(tables["--mode=none"]);
        ASSERT_EQ(rows.size(), c.s.frameCount + 1);
        for (uint32_t i = 0; i < c.s.frameCount; ++i) {
            ksfgen::FrameSpec f = generator.Frame(i);
            const std::vector<std::string> fields = TableFields(rows[i + 1]);
            EXPECT_EQ(fields[12], std::to_string(f.trajectories ? f.trajectories->trajectoryCount.value_or(
                                                                      uint32_t(f.trajectories->trajectories.size()))
                                                                : 0u))
                << "frame " << i;
        }
    }
}
