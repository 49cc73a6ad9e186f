// --tiff-metadata: what the real readers make of the files. tifffile sees
// an OME or ImageJ series of the pages written, with the recording's times,
// reads every page alike through the series and page by page, and maps the
// uncompressed stacks, whose pixel data lie back to back before every
// directory; ImageJ itself opens the ImageJ stacks as time series, in one
// block with every slice label; libtiff's tiffinfo, ImageMagick and GDAL
// still open every file. The readers are Debian's programs, which test.sh
// installs: Linux only.

#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

#ifndef _WIN32

namespace {

const fs::path kPython = "/usr/bin/python3";

ProcessResult Convert(const fs::path& dir, std::vector<std::string> args)
{
    return ConvertFolder(dir, std::move(args));
}

// Which readers a case is checked with.
constexpr unsigned kTifffile = 1;   // tifffile (which reads no LZW without imagecodecs)
constexpr unsigned kImageJKind = 2; // --tiff-metadata=imagej takes it
constexpr unsigned kImageJ = 4;     // ImageJ itself (Debian's 1.53t) reads it right

constexpr uint32_t kFrames = 5;

struct Case {
    const char* name;
    uint8_t imageFormat;
    uint16_t bitDepth;
    const char* mode;
    const char* extra; // another option, or ""
    uint32_t firstFrameNr;
    unsigned readers;
    uint32_t frames = kFrames;
    uint32_t width = 40;
    uint32_t height = 30;
    ksfgen::Pattern pattern = ksfgen::Pattern::Ramp;
    // A left-out frame fails the recording, as without metadata.
    int ExitCode() const { return firstFrameNr == 0 ? 3 : 0; }
};

constexpr unsigned kAll = kTifffile | kImageJKind | kImageJ;

// Every kind of page and file: grey of each width, colour as recorded and
// debayered, classic and BigTIFF, compressed (tifffile reads deflate only;
// ImageJ 1.53t LZW, and deflate where the converter found the predictor
// not worth it, as on sparse spots), a recording whose first frame
// (numbered 0) is left out, and stacks of 1 and 2 pages (which tifffile's
// ImageJ reader took for contiguous) and of 20000 small ones.
const Case kCases[] = {
    {"Mono8", ksfgen::imageformat::Mono8, 8, "stack", "", 1, kAll},
    {"Mono16", ksfgen::imageformat::Mono16, 12, "stack", "", 1, kAll},
    {"Mono32", ksfgen::imageformat::Mono32, 32, "stack", "", 1, kTifffile},
    {"Rgb24", ksfgen::imageformat::Rgb24, 8, "stack", "", 1, kTifffile},
    {"Rgb48", ksfgen::imageformat::Rgb48, 16, "stack", "", 1, kTifffile},
    {"Debayered", ksfgen::imageformat::Bayer16, 12, "stack", "--tiff-opt-full", 1, kTifffile},
    {"BigStack", ksfgen::imageformat::Mono16, 16, "big-stack", "", 1, kTifffile},
    {"Deflate", ksfgen::imageformat::Mono16, 12, "stack", "--tiff-compression=deflate", 1, kTifffile | kImageJKind,
     kFrames, 40, 30, ksfgen::Pattern::Natural},
    {"DeflateSparse", ksfgen::imageformat::Mono16, 12, "stack", "--tiff-compression=deflate", 1, kAll, kFrames, 64,
     48, ksfgen::Pattern::Particles},
    {"BigDeflate", ksfgen::imageformat::Mono16, 12, "big-stack", "--tiff-compression=deflate", 1, kTifffile},
    {"Lzw", ksfgen::imageformat::Mono16, 12, "stack", "--tiff-compression=lzw", 1, kImageJKind | kImageJ},
    {"FrameZeroLeftOut", ksfgen::imageformat::Mono16, 12, "stack", "", 0, kAll},
    {"OnePage", ksfgen::imageformat::Mono16, 12, "stack", "", 1, kAll, 1},
    {"TwoPages512", ksfgen::imageformat::Mono16, 16, "stack", "", 1, kAll, 2, 512, 512},
    {"Pages20000", ksfgen::imageformat::Mono8, 8, "stack", "", 1, kAll, 20000, 16, 16},
};

constexpr uint64_t kTimeBase = 4294960000u; // the 32-bit halves roll over
constexpr uint32_t kPeriod = 33337;         // µs
constexpr uint32_t kExposure = 1500;
constexpr uint32_t kExposureResolution = 1000; // ms

ksfgen::Settings Recording(const Case& c)
{
    ksfgen::Settings s;
    s.frameCount = c.frames;
    s.region = {0, uint16_t(c.width - 1), 1, 0, uint16_t(c.height - 1), 1};
    s.pattern = c.pattern;
    s.imageFormat = c.imageFormat;
    s.bitDepth = c.bitDepth;
    if (c.imageFormat == ksfgen::imageformat::Bayer16)
        s.colorMask = 2; // RGGB
    s.firstFrameNr = c.firstFrameNr;
    s.timeBase = kTimeBase;
    s.framePeriod = kPeriod;
    s.expTime = kExposure;
    s.exposureResolution = kExposureResolution;
    return s;
}

// Seconds of the written pages as the generator made them: begin-of-frame
// stamps from the first written page, and exposure times.
struct Expected {
    std::vector<std::string> deltaT;
    std::vector<std::string> exposure;
    double interval = 0;
};

std::string Seconds(uint64_t microseconds)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(microseconds) / 1e6);
    return text;
}

Expected ExpectedTimes(const Case& c)
{
    Expected e;
    const uint32_t firstWritten = c.firstFrameNr == 0 ? 1 : 0;
    for (uint32_t i = firstWritten; i < c.frames; ++i) {
        e.deltaT.push_back(Seconds(uint64_t{i - firstWritten} * kPeriod));
        e.exposure.push_back(Seconds(uint64_t{kExposure + i} * kExposureResolution));
    }
    e.interval = kPeriod / 1e6;
    return e;
}

std::string PythonList(const std::vector<std::string>& values)
{
    std::string list = "[";
    for (const std::string& v : values)
        list += v + ",";
    return list + "]";
}

// Compares the metadata file with the plain one (the same conversion without
// metadata, held to its digests elsewhere): pixels and descriptions must be
// the plain file's, the times those the generator was given.
const char* const kTifffileCheck = R"PY(
import sys, ast, tifffile, xml.etree.ElementTree as ET
path, plain, kind = sys.argv[1], sys.argv[2], sys.argv[3]
# A list, or '@' and the file that holds it (a long one is no argument).
def values(arg):
    return ast.literal_eval(open(arg[1:]).read() if arg.startswith('@') else arg)
deltas, exposures, interval = values(sys.argv[4]), values(sys.argv[5]), float(sys.argv[6])
with tifffile.TiffFile(plain) as p:
    want = p.asarray()
    texts = [page.description for page in p.pages]
n = len(texts)
rgb = want.ndim == 4
with tifffile.TiffFile(path) as t:
    s = t.series[0]
    got = s.asarray()
    assert got.shape == want.shape and (got == want).all(), 'pixels differ'
    # The series and every page read alone agree (tifffile's ImageJ reader
    # takes a stack for contiguous when its next page lies where it would).
    whole = tifffile.imread(path)
    assert whole.shape == want.shape, whole.shape
    for i, page in enumerate(t.pages):
        assert (page.asarray() == (whole[i] if n > 1 else whole)).all(), 'imread differs from page %d' % i
    # Pixel data back to back from the header on, every directory after it.
    at = 16 if t.is_bigtiff else 8
    for i, page in enumerate(t.pages):
        for offset, count in zip(page.dataoffsets, page.databytecounts):
            assert offset == at, 'page %d data at %d, not %d' % (i, offset, at)
            at += count
    assert all(page.offset >= at for page in t.pages), 'a directory lies among the data'
    if t.pages[0].compression == 1:
        assert s.dataoffset == (16 if t.is_bigtiff else 8), 'series not contiguous'
        mapped = tifffile.memmap(path, mode='r')
        assert mapped.shape == want.shape and (mapped == want).all(), 'memmap differs'
    if kind == 'ome':
        assert t.is_ome and s.kind == 'ome', 'no OME series'
        assert s.axes == ('T' if n > 1 else '') + ('YXS' if rgb else 'YX'), s.axes
        assert s.shape == want.shape, s.shape
        ns = {'o': 'http://www.openmicroscopy.org/Schemas/OME/2016-06'}
        root = ET.fromstring(t.ome_metadata)
        pixels = root.find('o:Image/o:Pixels', ns)
        assert pixels.get('SizeT') == str(n) and pixels.get('SizeZ') == '1'
        assert pixels.get('SizeC') == ('3' if rgb else '1')
        assert root.find('o:Image/o:Pixels/o:TiffData', ns).get('PlaneCount') == str(n)
        planes = pixels.findall('o:Plane', ns)
        assert [p.get('TheT') for p in planes] == [str(i) for i in range(n)]
        assert [float(p.get('DeltaT')) for p in planes] == [float(d) for d in deltas], [p.get('DeltaT') for p in planes]
        assert [float(p.get('ExposureTime')) for p in planes] == [float(x) for x in exposures]
        assert all(p.get('DeltaTUnit') == 's' and p.get('ExposureTimeUnit') == 's' for p in planes)
        note = root.find('o:StructuredAnnotations/o:CommentAnnotation/o:Value', ns).text
        assert note == texts[0], 'first description not kept'
    else:
        assert t.is_imagej and s.kind == 'imagej', 'no ImageJ series'
        assert s.axes == ('TYX' if n > 1 else 'YX'), s.axes
        assert s.shape == want.shape, s.shape
        ij = t.imagej_metadata
        if n > 1:
            assert ij['images'] == n and ij['frames'] == n, ij
            assert abs(ij['finterval'] - interval) < 1e-9, ij['finterval']
        labels = ij['Labels'] if n > 1 else [ij['Labels']]
        assert labels == texts, 'labels are not the descriptions'
print('ok')
)PY";

// One line per file that a reader other than tifffile opens: libtiff's
// tiffinfo, ImageMagick's identify, GDAL's gdalinfo.
void ExpectOtherReadersOpen(const fs::path& file, const fs::path& dir)
{
    for (const std::vector<std::string>& reader :
         {std::vector<std::string>{"/usr/bin/tiffinfo", file.string()},
          std::vector<std::string>{"/usr/bin/identify", file.string()},
          std::vector<std::string>{"/usr/bin/gdalinfo", file.string()}}) {
        ASSERT_TRUE(fs::exists(reader[0])) << reader[0] << " missing: run ./test.sh, which installs it";
        const ProcessResult r = RunProcess(reader, dir);
        EXPECT_EQ(r.exitCode, 0) << reader[0] << " " << file << "\n" << r.out << r.err;
    }
}

} // namespace

// Every kind of file with each metadata kind it takes: tifffile sees the
// series, the times of the generator and the plain file's pixels and texts.
TEST(StackMetadataLinuxOnly, TifffileSeesTheSeriesOfThePagesWritten)
{
    ASSERT_TRUE(fs::exists(kPython)) << "install python3 and python3-tifffile";
    for (const Case& c : kCases) {
        if (!(c.readers & kTifffile))
            continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        ksfgen::KsfGenerator(Recording(c)).WriteFile((dir / "rec.ksf").string());
        std::vector<std::string> args = {std::string("--mode=") + c.mode};
        if (*c.extra)
            args.push_back(c.extra);
        ASSERT_EQ(Convert(dir.Path(), args).exitCode, c.ExitCode());
        fs::rename(dir / "rec.tiff", dir / "plain.tif");
        const Expected e = ExpectedTimes(c);
        for (const char* kind : {"ome", "imagej"}) {
            if (std::string(kind) == "imagej" && !(c.readers & kImageJKind))
                continue;
            SCOPED_TRACE(kind);
            std::vector<std::string> withMetadata = args;
            withMetadata.push_back(std::string("--tiff-metadata=") + kind);
            const ProcessResult run = Convert(dir.Path(), withMetadata);
            ASSERT_EQ(run.exitCode, c.ExitCode()) << run.out << run.err;
            std::ofstream(dir / "deltas.txt") << PythonList(e.deltaT);
            std::ofstream(dir / "exposures.txt") << PythonList(e.exposure);
            const ProcessResult py =
                RunProcess({kPython.string(), "-c", kTifffileCheck, (dir / "rec.tiff").string(),
                            (dir / "plain.tif").string(), kind, "@" + (dir / "deltas.txt").string(),
                            "@" + (dir / "exposures.txt").string(), std::to_string(e.interval)},
                           dir.Path());
            EXPECT_EQ(py.exitCode, 0) << py.out << py.err;
            ExpectOtherReadersOpen(dir / "rec.tiff", dir.Path());
            // The proofs compose the same layout again (the 20000 pages' held
            // directories in a scratch file).
            if (c.ExitCode() == 0) {
                std::vector<std::string> check = withMetadata;
                check.push_back("--check");
                const ProcessResult checked = Convert(dir.Path(), check);
                EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
            }
            // The page numbers say how many pages there are, as without
            // metadata; colour pages are RGB.
            const TiffFile file = ReadTiff(dir / "rec.tiff");
            ASSERT_EQ(file.pages.size(), e.deltaT.size());
            if (c.frames > 1) {
                ASSERT_TRUE(file.pages.back().pageNumber);
                EXPECT_EQ(file.pages.back().pageNumber->second, e.deltaT.size());
            }
            for (const TiffPage& page : file.pages)
                EXPECT_EQ(page.photometric, page.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
            // OME: the later pages keep their own descriptions.
            if (std::string(kind) == "ome") {
                const TiffFile plain = ReadTiff(dir / "plain.tif");
                for (size_t i = 1; i < file.pages.size(); ++i)
                    EXPECT_EQ(file.pages[i].description, plain.pages[i].description) << "page " << i;
            }
            fs::remove(dir / "rec.tiff");
        }
    }
}

// Single mode: every file is a one-plane OME-TIFF or a one-image ImageJ file
// of its frame.
TEST(StackMetadataLinuxOnly, EverySingleFileIsAOnePlaneSeries)
{
    ASSERT_TRUE(fs::exists(kPython)) << "install python3 and python3-tifffile";
    const Case c = kCases[1];
    TempDir dir;
    ksfgen::KsfGenerator(Recording(c)).WriteFile((dir / "rec.ksf").string());
    for (const char* kind : {"ome", "imagej"}) {
        SCOPED_TRACE(kind);
        TempDir out;
        fs::copy_file(dir / "rec.ksf", out / "rec.ksf");
        ASSERT_EQ(Convert(out.Path(), {"--mode=single"}).exitCode, 0);
        std::vector<fs::path> plain;
        for (const std::string& name : SortedNames(out.Path()))
            if (fs::path(name).extension() == ".tiff") {
                fs::rename(out / name, out / (name + ".plain"));
                plain.push_back(out / name);
            }
        ASSERT_EQ(plain.size(), kFrames);
        ASSERT_EQ(Convert(out.Path(), {"--mode=single", std::string("--tiff-metadata=") + kind}).exitCode, 0);
        for (size_t i = 0; i < plain.size(); ++i) {
            const ProcessResult py = RunProcess(
                {kPython.string(), "-c", kTifffileCheck, plain[i].string(), plain[i].string() + ".plain", kind,
                 "['0.000000']", "['" + Seconds(uint64_t{kExposure + i} * kExposureResolution) + "']", "0"},
                out.Path());
            EXPECT_EQ(py.exitCode, 0) << plain[i] << "\n" << py.out << py.err;
        }
    }
}

// ImageJ itself, one JVM for every file: each ImageJ stack opens as a time
// series of its pages (z 1, t the pages) with the generator's interval, the
// plain file's pixels on the first and the last page, and every page's
// description as its slice label (which ImageJ shows only when it reads the
// stack as one block).
TEST(StackMetadataLinuxOnly, ImageJOpensTheStacksAsTimeSeries)
{
    const fs::path ijJar = "/usr/share/java/ij.jar";
    ASSERT_TRUE(fs::exists(ijJar) && fs::exists("/usr/bin/xvfb-run"))
        << "install imagej, xvfb and xauth (./test.sh does)";
    TempDir dir;
    std::ostringstream list;
    struct Opened {
        std::string file;
        size_t pages;
        TiffFile plain;
        bool compressed;
    };
    std::vector<Opened> files;
    for (const Case& c : kCases) {
        if (!(c.readers & kImageJ))
            continue;
        const fs::path sub = dir / c.name;
        fs::create_directory(sub);
        ksfgen::KsfGenerator(Recording(c)).WriteFile((sub / "rec.ksf").string());
        std::vector<std::string> args = {std::string("--mode=") + c.mode};
        if (*c.extra)
            args.push_back(c.extra);
        ASSERT_EQ(Convert(sub, args).exitCode, c.ExitCode());
        fs::rename(sub / "rec.tiff", sub / "plain.tif");
        args.push_back("--tiff-metadata=imagej");
        ASSERT_EQ(Convert(sub, args).exitCode, c.ExitCode());
        TiffFile plain = ReadTiff(sub / "plain.tif");
        files.push_back({(sub / "rec.tiff").string(), plain.pages.size(), std::move(plain), *c.extra != 0 &&
                                                                                                 std::string(c.extra).find("compression") != std::string::npos});
        list << (sub / "rec.tiff").string() << "\n";
    }
    std::ofstream(dir / "files.txt") << list.str();
    std::ofstream(dir / "check.ijm") << R"IJM(
files = split(File.openAsString(getArgument()), "\n");
for (i = 0; i < files.length; i++) {
    open(files[i]);
    getDimensions(w, h, c, z, t);
    line = "file=" + files[i] + " c=" + c + " z=" + z + " t=" + t + " interval=" + d2s(Stack.getFrameInterval(), 9);
    Stack.setFrame(1);
    line = line + " first=" + getPixel(0, 0) + "," + getPixel(5, 7) + "," + getPixel(w - 1, h - 1);
    Stack.setFrame(t);
    line = line + " last=" + getPixel(0, 0) + "," + getPixel(5, 7) + "," + getPixel(w - 1, h - 1);
    unlabelled = 0;
    for (s = 1; s <= nSlices; s++) {
        setSlice(s);
        if (lengthOf(getMetadata("Label")) == 0)
            unlabelled++;
    }
    setSlice(1);
    first = replace(getMetadata("Label"), "\n", "|");
    setSlice(nSlices);
    last = replace(getMetadata("Label"), "\n", "|");
    line = line + " unlabelled=" + unlabelled + " labels=" + first + "/" + last;
    print(line);
    close();
}
)IJM";
    const ProcessResult ij = RunProcess({"/usr/bin/xvfb-run", "-a", "java", "-jar", ijJar.string(), "-batch",
                                         (dir / "check.ijm").string(), (dir / "files.txt").string()},
                                        dir.Path());
    ASSERT_EQ(ij.exitCode, 0) << ij.out << ij.err;
    const auto pixels = [](const TiffPage& page) {
        return std::to_string(page.Sample(0, 0)) + "," + std::to_string(page.Sample(5, 7)) + "," +
               std::to_string(page.Sample(page.width - 1, page.height - 1));
    };
    // A description as the macro prints a label: lines joined by '|'.
    const auto label = [](std::string text) {
        while (!text.empty() && (text.back() == '\0' || text.back() == '\n'))
            text.pop_back();
        for (char& ch : text)
            if (ch == '\n')
                ch = '|';
        return text;
    };
    for (const Opened& f : files) {
        char interval[40];
        std::snprintf(interval, sizeof interval, "%.9f", kPeriod / 1e6);
        const std::string want = "file=" + f.file + " c=1 z=1 t=" + std::to_string(f.pages) +
                                 " interval=" + (f.pages > 1 ? interval : std::string("0.000000000")) +
                                 " first=" + pixels(f.plain.pages.front()) + " last=" + pixels(f.plain.pages.back()) +
                                 // Compressed pages ImageJ reads directory by directory,
                                 // and then shows no labels, whatever the layout.
                                 (f.compressed ? " unlabelled=" + std::to_string(f.pages) + " labels=/"
                                               : " unlabelled=0 labels=" +
                                                     label(f.plain.pages.front().description.value_or("")) + "/" +
                                                     label(f.plain.pages.back().description.value_or("")));
        EXPECT_NE(ij.out.find(want + "\n"), std::string::npos) << "wanted " << want << "\nImageJ said:\n" << ij.out;
    }
}

// What ImageJ cannot open is refused: BigTIFF and the codecs it misreads
// before any file is read (a usage error), files of 32-bit or colour pages each when it is reached.
// OME takes them all; an unknown word is a usage error.
TEST(StackMetadataLinuxOnly, ImageJRefusesWhatItCannotOpen)
{
    struct Refusal {
        const char* name;
        Case recording;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const Refusal refusals[] = {
        {"BigTIFF", kCases[1], {"--mode=big-stack", "--tiff-metadata=imagej"}, 2, "ImageJ cannot open BigTIFF files"},
        {"Mono32", kCases[2], {"--mode=stack", "--tiff-metadata=imagej"}, 3, "ImageJ cannot open 32-bit pages"},
        {"Rgb24", kCases[3], {"--mode=single", "--tiff-metadata=imagej"}, 3, "ImageJ cannot open colour pages"},
        {"Debayered", kCases[5], {"--tiff-opt-full", "--tiff-metadata=imagej"}, 3, "ImageJ cannot open colour pages"},
        {"Zstd", kCases[1], {"--tiff-compression=zstd", "--tiff-metadata=imagej"}, 2, "ImageJ cannot read"},
        {"UnknownWord", kCases[1], {"--tiff-metadata=xml"}, 2, "--tiff-metadata"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        ksfgen::KsfGenerator(Recording(r.recording)).WriteFile((dir / "rec.ksf").string());
        const ProcessResult run = Convert(dir.Path(), r.args);
        EXPECT_EQ(run.exitCode, r.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(r.message), std::string::npos) << run.out << run.err;
        for (const std::string& name : SortedNames(dir.Path()))
            EXPECT_NE(fs::path(name).extension(), ".tiff") << "refused output left: " << name;
    }
}

#endif
