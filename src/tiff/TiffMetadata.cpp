#include "tiff/TiffMetadata.h"

#include "frame/FrameTimes.h"

#include <cinttypes>
#include <cstdio>

namespace vela {

namespace {

struct MetadataWord {
    const char* word;
    TiffMetadata kind;
};
constexpr MetadataWord kMetadataWords[] = {
    {"none", TiffMetadata::None},
    {"imagej", TiffMetadata::ImageJ},
    {"ome", TiffMetadata::Ome},
};

// "IJIJ" and "labl" as ImageJ reads them: 32-bit numbers in the file's order.
constexpr uint32_t kIjMagic = 0x494a494a;
constexpr uint32_t kIjLabels = 0x6c61626c;

void PutNumber(std::vector<uint8_t>& out, uint64_t value, size_t size, bool bigEndian)
{
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * (bigEndian ? size - 1 - i : i))));
}

const char* OmeTypeOf(BitmapDataType type)
{
    switch (type) {
    case BitmapDataType::UInt8: return "uint8";
    case BitmapDataType::UInt16: return "uint16";
    case BitmapDataType::UInt32: return "uint32";
    }
    return "uint16";
}

uint32_t BitsOf(BitmapDataType type)
{
    switch (type) {
    case BitmapDataType::UInt8: return 8;
    case BitmapDataType::UInt16: return 16;
    case BitmapDataType::UInt32: return 32;
    }
    return 0;
}

// Text as XML character data or attribute value. The descriptions are ASCII;
// control characters other than line feed and tab have no place in XML 1.0.
void AppendEscaped(std::string& out, const std::string& text)
{
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
                out += c;
            else
                out += ' ';
        }
    }
}

} // namespace

bool TiffMetadataFromWord(const std::string& word, TiffMetadata& out)
{
    for (const auto& [text, kind] : kMetadataWords) {
        if (word == text) {
            out = kind;
            return true;
        }
    }
    return false;
}

std::string SecondsFromMicroseconds(uint64_t microseconds, bool negative)
{
    char text[40];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, negative && microseconds != 0 ? "-" : "",
                  microseconds / 1000000, microseconds % 1000000);
    return text;
}

void StackMetadata::Start(TiffMetadata kind_, const KsfHeader& header)
{
    kind = kind_;
    stamps = header.version >= KsfVersion::FrameTimes;
    narrowStamps = HasNarrowTimeStamps(header);
    exposures = header.version >= KsfVersion::Timing;
    times.clear();
    labels.clear();
    labelEnds.clear();
}

void StackMetadata::AddPage(const Times& pageTimes, const std::string& description)
{
    times.push_back(pageTimes);
    if (kind == TiffMetadata::ImageJ || times.size() == 1)
        labels += description;
    labelEnds.push_back(labels.size());
}

void StackMetadata::KeepPages(size_t pages)
{
    if (pages >= times.size())
        return;
    times.resize(pages);
    labelEnds.resize(pages);
    labels.resize(pages == 0 ? 0 : labelEnds.back());
}

std::vector<int64_t> StackMetadata::SinceFirstPage() const
{
    std::vector<int64_t> since;
    since.reserve(times.size());
    StampClock clock(narrowStamps);
    for (const Times& page : times)
        since.push_back(clock.SinceFirst(clock.Begin(page.bofTime)));
    return since;
}

std::string StackMetadata::ImageJDescription(const Shape& shape) const
{
    // As ImageJ writes its own stacks; "ImageJ=1.11a" names the oldest
    // release that reads this header, as other writers of it do.
    std::string text = "ImageJ=1.11a\n";
    const size_t n = times.size();
    if (n > 1) {
        text += "images=" + std::to_string(n) + "\nframes=" + std::to_string(n) + "\nhyperstack=true\n";
    }
    // No pixel size is known: the spatial unit stays ImageJ's default.
    text += "unit=pixel\n";
    const int64_t span = n > 1 && stamps ? SinceFirstPage().back() : 0;
    if (span > 0) {
        // The mean interval over the recording, in seconds.
        const double interval = static_cast<double>(span) / 1e6 / static_cast<double>(n - 1);
        char value[40];
        std::snprintf(value, sizeof value, "%.12g", interval);
        text += std::string("finterval=") + value + "\ntunit=sec\n";
    }
    if (shape.format.pixelType == BitmapPixelType::Mono && shape.format.bitDepth > 0 && shape.format.bitDepth < 64) {
        const uint64_t top = (uint64_t{1} << shape.format.bitDepth) - 1;
        text += "min=0.0\nmax=" + std::to_string(top) + ".0\n";
    }
    return text;
}

void StackMetadata::ImageJLabels(bool bigEndian, std::vector<uint8_t>& byteCounts, std::vector<uint8_t>& data) const
{
    const size_t n = times.size();
    byteCounts.clear();
    data.clear();
    // The header: magic, then one (type, count) pair.
    PutNumber(byteCounts, 12, 4, bigEndian);
    PutNumber(data, kIjMagic, 4, bigEndian);
    PutNumber(data, kIjLabels, 4, bigEndian);
    PutNumber(data, n, 4, bigEndian);
    data.reserve(12 + labels.size() * 2);
    size_t begin = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t end = labelEnds[i];
        // UTF-16 in the file's order; the descriptions are ASCII.
        PutNumber(byteCounts, (end - begin) * 2, 4, bigEndian);
        for (size_t c = begin; c < end; ++c)
            PutNumber(data, static_cast<unsigned char>(labels[c]), 2, bigEndian);
        begin = end;
    }
}

std::string StackMetadata::OmeXml(const Shape& shape, const std::string& name, bool bigEndian) const
{
    const size_t n = times.size();
    const bool rgb = shape.format.pixelType == BitmapPixelType::Rgb;
    const uint32_t bits = BitsOf(shape.format.dataType);
    const uint32_t significant =
        shape.format.bitDepth > 0 && shape.format.bitDepth <= bits ? shape.format.bitDepth : bits;
    const std::string count = std::to_string(n);

    std::string xml;
    xml.reserve(1024 + n * 160 + (labelEnds.empty() ? 0 : labelEnds.front()));
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
           "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\" Creator=\"ksf2tiff\">\n"
           "<Image ID=\"Image:0\" Name=\"";
    AppendEscaped(xml, name);
    xml += "\">\n<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"";
    xml += OmeTypeOf(shape.format.dataType);
    xml += "\" SignificantBits=\"" + std::to_string(significant) + "\" Interleaved=\"" + (rgb ? "true" : "false") +
           "\" BigEndian=\"" + (bigEndian ? "true" : "false") + "\" SizeX=\"" + std::to_string(shape.width) +
           "\" SizeY=\"" + std::to_string(shape.height) + "\" SizeC=\"" + (rgb ? "3" : "1") +
           "\" SizeZ=\"1\" SizeT=\"" + count + "\">\n";
    xml += std::string("<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"") + (rgb ? "3" : "1") + "\"/>\n";
    xml += "<TiffData IFD=\"0\" PlaneCount=\"" + count + "\"/>\n";
    const std::vector<int64_t> since = stamps ? SinceFirstPage() : std::vector<int64_t>();
    for (size_t i = 0; i < n; ++i) {
        xml += "<Plane TheZ=\"0\" TheT=\"" + std::to_string(i) + "\" TheC=\"0\"";
        if (stamps) {
            // A 64-bit stamp before the first one gives a negative time, not
            // a huge one.
            const int64_t delta = since[i];
            const std::string seconds = delta >= 0 ? SecondsFromMicroseconds(uint64_t(delta))
                                                   : SecondsFromMicroseconds(uint64_t(0) - uint64_t(delta), true);
            xml += " DeltaT=\"" + seconds + "\" DeltaTUnit=\"s\"";
        }
        // An exposure of unknown unit is left out, as the recording report
        // gives none: a number in the wrong unit would pass for a real one.
        if (exposures && times[i].exposure) {
            xml += " ExposureTime=\"" + SecondsFromMicroseconds(*times[i].exposure) +
                   "\" ExposureTimeUnit=\"s\"";
        }
        xml += "/>\n";
    }
    xml += "</Pixels>\n";
    if (n > 0)
        xml += "<AnnotationRef ID=\"Annotation:0\"/>\n";
    xml += "</Image>\n";
    if (n > 0) {
        // The first page's own description, which the XML takes the place of.
        xml += "<StructuredAnnotations>\n<CommentAnnotation ID=\"Annotation:0\" "
               "Namespace=\"ksf2tiff/frame-description\"><Description>Description of the first frame"
               "</Description><Value>";
        AppendEscaped(xml, labels.substr(0, labelEnds.front()));
        xml += "</Value></CommentAnnotation>\n</StructuredAnnotations>\n";
    }
    xml += "</OME>\n";
    return xml;
}

} // namespace vela
