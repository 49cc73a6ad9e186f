// The recording's times in every output that shows them: the OME planes'
// DeltaT and ExposureTime, ImageJ's frame interval, the recording report
// (--info=json) and the frame table (--csv-frames). Each recording is made
// by the generator from true 64-bit times; the expected values are computed
// here from those, and the outputs are read by tifffile and Python's json
// and csv modules, as users' scripts read them.

#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

#ifndef _WIN32

namespace {

const fs::path kPython = "/usr/bin/python3";

// Seconds with six decimals, as OME's DeltaT and ExposureTime are written,
// from a signed count of microseconds: integer arithmetic only.
std::string Seconds(int64_t us)
{
    const uint64_t magnitude = us < 0 ? uint64_t(0) - uint64_t(us) : uint64_t(us);
    char text[48];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, us < 0 ? "-" : "", magnitude / 1000000,
                  magnitude % 1000000);
    return text;
}

std::string JsonList(const std::vector<std::string>& items)
{
    std::string list = "[";
    for (const std::string& item : items)
        list += (list.size() > 1 ? "," : "") + item;
    return list + "]";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Reads every output of one recording and compares it with the expected
// values (argument 4, JSON): OME plane attributes as text, ImageJ's
// finterval, the report's figures and the table's columns; then checks the
// outputs with each other, so that two of them cannot agree on a wrong clock
// while a third is right.
const char* const kCheck = R"PY(
import csv, json, sys, tifffile, xml.etree.ElementTree as ET
ome, imagej, report, table = sys.argv[1:5]
want = json.loads(sys.argv[5])
problems = []
def check(what, got, expected):
    if got != expected:
        problems.append('%s: %r, expected %r' % (what, got, expected))
ns = {'o': 'http://www.openmicroscopy.org/Schemas/OME/2016-06'}
with tifffile.TiffFile(ome) as t:
    planes = ET.fromstring(t.ome_metadata).findall('o:Image/o:Pixels/o:Plane', ns)
deltas = [p.get('DeltaT') for p in planes]
check('OME DeltaT', deltas, want['deltaT'])
check('OME ExposureTime', [p.get('ExposureTime') for p in planes], want['exposureTime'])
check('OME ExposureTimeUnit', [p.get('ExposureTimeUnit') for p in planes],
      [None if e is None else 's' for e in want['exposureTime']])
interval = None
if imagej:
    with tifffile.TiffFile(imagej) as t:
        interval = t.imagej_metadata.get('finterval')
    if want['finterval'] is None or interval is None:
        check('ImageJ finterval', interval, want['finterval'])
    elif abs(interval - want['finterval']) > 1e-12:
        problems.append('ImageJ finterval %r, expected %r' % (interval, want['finterval']))
info = json.loads(open(report).read())
for key in ('duration_us', 'frame_interval_us', 'exposure_us'):
    check('--info ' + key, info[key], want['info'][key])
with open(table, newline='') as f:
    rows = list(csv.DictReader(f))
check('table bof_time_us', [r['bof_time_us'] for r in rows], want['bof'])
check('table eof_time_us', [r['eof_time_us'] for r in rows], want['eof'])
check('table exposure_us', [r['exposure_us'] for r in rows], want['exposureUs'])
# The outputs with each other: every plane's DeltaT is its row's begin less
# the first's, the report's duration the last end less the first begin, its
# intervals the steps between rows, ImageJ's interval their mean.
bof = [int(r['bof_time_us']) for r in rows]
steps = [b - a for a, b in zip(bof, bof[1:])]
def us(text):
    sign = -1 if text.startswith('-') else 1
    whole, frac = text.lstrip('-').split('.')
    return sign * (int(whole) * 1000000 + int(frac))
check('DeltaT against the table', [us(d) for d in deltas], [b - bof[0] for b in bof])
check('duration against the table', info['duration_us'], int(rows[-1]['eof_time_us']) - bof[0])
check('intervals against the table', [info['frame_interval_us']['min'], info['frame_interval_us']['max']],
      [min(steps), max(steps)])
if interval is not None:
    if abs(interval * 1e6 * len(steps) - (bof[-1] - bof[0])) > 1e-3:
        problems.append('finterval %r against the table' % interval)
for r in rows:
    e = r['exposure_us']
    if e:
        check('exposure %s against the exposure' % r['index'], int(e),
              int(r['exposure']) * {'us': 1, 'ms': 1000, 's': 1000000}[r['exposure_unit']])
print('\n'.join(problems) if problems else 'ok')
)PY";

struct Recording {
    const char* name;
    uint16_t version;
    std::vector<uint64_t> bof; // true times, µs
    uint32_t readout = 5000;   // end-of-frame stamp after the begin
    uint32_t exposureResolution = 1;
    uint32_t expTime = 1000; // of the first frame, +1 per frame
    bool imagej = true;      // ImageJ opens the file (it refuses none of these)
};

ksfgen::Settings SettingsFor(const Recording& r)
{
    ksfgen::Settings s;
    s.version = r.version;
    s.frameCount = uint32_t(r.bof.size());
    s.region = {0, 11, 1, 0, 5, 1};
    s.exposureResolution = r.exposureResolution;
    s.expTime = r.expTime;
    s.readoutTime = r.readout;
    const std::vector<uint64_t> bof = r.bof;
    const uint32_t readout = r.readout;
    // The generator stores the low halves of these below version 4.
    s.customizeFrame = [bof, readout](uint32_t i, ksfgen::FrameSpec& f) {
        f.bofTime = bof[i];
        f.eofTime = bof[i] + readout;
    };
    return s;
}

bool KnownUnit(uint32_t resolution) { return resolution == 1 || resolution == 1000 || resolution == 1000000; }

// What every output must show, from the true times.
std::string Expected(const Recording& r)
{
    const size_t n = r.bof.size();
    std::vector<std::string> deltaT, exposureTime, bof, eof, exposureUs;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < n; ++i) {
        deltaT.push_back(Quoted(Seconds(int64_t(r.bof[i] - r.bof[0]))));
        bof.push_back(Quoted(std::to_string(r.bof[i])));
        eof.push_back(Quoted(std::to_string(r.bof[i] + r.readout)));
        const uint64_t exposure = uint64_t(r.expTime + i) * r.exposureResolution;
        const bool known = KnownUnit(r.exposureResolution);
        exposureTime.push_back(known ? Quoted(Seconds(int64_t(exposure))) : "null");
        exposureUs.push_back(Quoted(known ? std::to_string(exposure) : ""));
        if (i > 0) {
            lo = std::min(lo, int64_t(r.bof[i] - r.bof[i - 1]));
            hi = std::max(hi, int64_t(r.bof[i] - r.bof[i - 1]));
        }
    }
    const int64_t span = int64_t(r.bof.back() - r.bof.front());
    char mean[64];
    std::snprintf(mean, sizeof mean, "%.17g", double(span) / double(n - 1));
    char interval[64];
    std::snprintf(interval, sizeof interval, "%.17g", double(span) / 1e6 / double(n - 1));
    const uint64_t firstExposure = uint64_t(r.expTime) * r.exposureResolution;
    const uint64_t lastExposure = uint64_t(r.expTime + n - 1) * r.exposureResolution;
    const std::string exposureRange = KnownUnit(r.exposureResolution)
                                          ? "{\"min\":" + std::to_string(firstExposure) +
                                                ",\"max\":" + std::to_string(lastExposure) + "}"
                                          : "null";
    return "{\"deltaT\":" + JsonList(deltaT) + ",\"exposureTime\":" + JsonList(exposureTime) +
           ",\"finterval\":" + (span > 0 ? std::string(interval) : "null") +
           ",\"info\":{\"duration_us\":" + std::to_string(span + int64_t(r.readout)) +
           ",\"frame_interval_us\":{\"mean\":" + mean + ",\"min\":" + std::to_string(lo) +
           ",\"max\":" + std::to_string(hi) + "},\"exposure_us\":" + exposureRange + "}" +
           ",\"bof\":" + JsonList(bof) + ",\"eof\":" + JsonList(eof) + ",\"exposureUs\":" + JsonList(exposureUs) +
           "}";
}

// Converts the recording every way and runs the check over the outputs.
void ExpectOutputsAgree(const Recording& r)
{
    SCOPED_TRACE(r.name);
    TempDir dir;
    ksfgen::KsfGenerator(SettingsFor(r)).WriteFile((dir / "rec.ksf").string());
    ASSERT_EQ(ConvertFolder(dir.Path(), {"--mode=stack", "--tiff-metadata=ome", "--csv-frames"}).exitCode, 0);
    fs::rename(dir / "rec.tiff", dir / "ome.tif");
    if (r.imagej) {
        ASSERT_EQ(ConvertFolder(dir.Path(), {"--mode=stack", "--tiff-metadata=imagej"}).exitCode, 0);
        fs::rename(dir / "rec.tiff", dir / "imagej.tif");
    }
    const ProcessResult info = ConvertFolder(dir.Path(), {"--info=json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::ofstream(dir / "report.json", std::ios::binary) << info.out;
    const ProcessResult py =
        RunProcess({kPython.string(), "-c", kCheck, (dir / "ome.tif").string(),
                    r.imagej ? (dir / "imagej.tif").string() : "", (dir / "report.json").string(),
                    (dir / "rec.frames.csv").string(), Expected(r)},
                   dir.Path());
    EXPECT_EQ(py.out + py.err, "ok\n");
}

// Begin-of-frame times `step` apart from `first`.
std::vector<uint64_t> Evenly(uint64_t first, uint64_t step, size_t count)
{
    std::vector<uint64_t> times;
    for (size_t i = 0; i < count; ++i)
        times.push_back(first + i * step);
    return times;
}

constexpr uint64_t kWrap = uint64_t(1) << 32; // where a 32-bit stamp starts again at 0

} // namespace

// 32-bit stamps wrap every 71.6 minutes: a wrap between two frames is a step
// forward in every output, and the table's stamps count on past it. 64-bit
// stamps are the camera's own: one that steps back stays a step back, and
// their low halves rolling over is no wrap.
TEST(RecordingTimesLinuxOnly, EveryOutputStepsTheStampsOnOneClock)
{
    ASSERT_TRUE(fs::exists(kPython)) << "install python3 and python3-tifffile";
    const Recording recordings[] = {
        // The wrap between the second and third frames; the first frame's
        // end-of-frame stamp has wrapped already.
        {"Version3WrapInside", 3, Evenly(kWrap - 1500 - 2000, 1000, 6)},
        {"Version2WrapInside", 2, Evenly(kWrap - 2500, 1000, 5)},
        // Uneven steps, one of them across the wrap.
        {"Version3UnevenAcrossTheWrap", 3, {kWrap - 40000, kWrap - 7000, kWrap + 26337, kWrap + 59000}},
        // Only the last frame's end-of-frame stamp wraps.
        {"Version3EndStampWrapsLast", 3, Evenly(kWrap - 33337 * 3 - 10, 33337, 4)},
        {"Version9LowHalfRollsOver", 9, Evenly(kWrap - 1500, 1000, 4)},
        // The third frame begins before the first.
        {"Version9StepBack", 9, {kWrap * 5 + 10000, kWrap * 5 + 11000, kWrap * 5 + 9300, kWrap * 5 + 12000}},
        // No wrap: what every output showed before must stay.
        {"Version3NoWrap", 3, Evenly(1000000, 2000, 4)},
    };
    for (const Recording& r : recordings)
        ExpectOutputsAgree(r);
}

// The exposure in microseconds, where the unit is known, in every output;
// an unknown unit gives none anywhere (OME leaves ExposureTime out, as the
// report gives null and the table an empty cell).
TEST(RecordingTimesLinuxOnly, EveryOutputShowsTheSameExposure)
{
    ASSERT_TRUE(fs::exists(kPython)) << "install python3 and python3-tifffile";
    for (const uint32_t resolution : {1u, 1000u, 1000000u, 7u}) {
        Recording r{"", 9, Evenly(2000000, 1000, 3)};
        const std::string name = "ExposureResolution" + std::to_string(resolution);
        r.name = name.c_str();
        r.exposureResolution = resolution;
        r.expTime = 1234;
        ExpectOutputsAgree(r);
    }
}

#endif
