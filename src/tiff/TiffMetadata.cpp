#include "tiff/TiffMetadata.h"

#include "frame/FrameTimes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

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

// Little-endian, as the stacks are written.
void PutNumber(std::vector<uint8_t>& out, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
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

StackMetadata::StackMetadata() = default;
StackMetadata::~StackMetadata() = default;

namespace {

// A page's Times as held: the stamp, whether an exposure is known, the
// exposure.
constexpr size_t kTimesBytes = 17;

} // namespace

void StackMetadata::Start(TiffMetadata kind_, const KsfHeader& header, const std::string& scratchFolder)
{
    kind = kind_;
    stamps = header.version >= KsfVersion::FrameTimes;
    narrowStamps = HasNarrowTimeStamps(header);
    exposures = header.version >= KsfVersion::Timing;
    times = std::make_unique<SpillStore>(scratchFolder);
}

bool StackMetadata::AddPage(const Times& pageTimes)
{
    uint8_t held[kTimesBytes] = {};
    std::memcpy(held, &pageTimes.bofTime, 8);
    held[8] = pageTimes.exposure ? 1 : 0;
    const uint64_t exposure = pageTimes.exposure.value_or(0);
    std::memcpy(held + 9, &exposure, 8);
    return times && times->Append(held, sizeof held);
}

void StackMetadata::KeepPages(size_t pages)
{
    if (times)
        times->Truncate(uint64_t(pages) * kTimesBytes);
}

size_t StackMetadata::Pages() const
{
    return times ? size_t(times->Size() / kTimesBytes) : 0;
}

int StackMetadata::Error() const
{
    return times ? times->Error() : 0;
}

bool StackMetadata::ForEachPage(const std::function<void(size_t, int64_t, const Times&)>& take) const
{
    if (!times)
        return true;
    SpillStore::Reader reader = times->ReadFrom(0);
    StampClock clock(narrowStamps);
    const size_t n = Pages();
    for (size_t i = 0; i < n; ++i) {
        uint8_t held[kTimesBytes];
        if (!reader.Read(held, sizeof held))
            return false;
        Times page;
        std::memcpy(&page.bofTime, held, 8);
        if (held[8] != 0) {
            uint64_t exposure = 0;
            std::memcpy(&exposure, held + 9, 8);
            page.exposure = exposure;
        }
        take(i, clock.SinceFirst(clock.Begin(page.bofTime)), page);
    }
    return true;
}

std::string StackMetadata::ImageJDescription(const Shape& shape, int64_t span) const
{
    // As ImageJ writes its own stacks; "ImageJ=1.11a" names the oldest
    // release that reads this header, as other writers of it do.
    std::string text = "ImageJ=1.11a\n";
    const size_t n = Pages();
    if (n > 1) {
        text += "images=" + std::to_string(n) + "\nframes=" + std::to_string(n) + "\nhyperstack=true\n";
    }
    // No pixel size is known: the spatial unit stays ImageJ's default.
    text += "unit=pixel\n";
    if (n > 1 && stamps && span > 0) {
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

void StackMetadata::ImageJLabelsHead(uint32_t labels, std::vector<uint8_t>& data, std::vector<uint8_t>& byteCounts)
{
    // The header: magic, then one (type, count) pair.
    PutNumber(byteCounts, 12, 4);
    PutNumber(data, kIjMagic, 4);
    PutNumber(data, kIjLabels, 4);
    PutNumber(data, labels, 4);
}

void StackMetadata::AppendImageJLabel(std::string_view description, std::vector<uint8_t>& data,
                                      std::vector<uint8_t>& byteCounts)
{
    // UTF-16 in the file's order; the descriptions are ASCII.
    PutNumber(byteCounts, description.size() * 2, 4);
    for (const char c : description)
        PutNumber(data, static_cast<unsigned char>(c), 2);
}

std::string StackMetadata::OmeHead(const Shape& shape, const std::string& name) const
{
    const bool rgb = shape.format.pixelType == BitmapPixelType::Rgb;
    const uint32_t bits = BitsOf(shape.format.dataType);
    const uint32_t significant =
        shape.format.bitDepth > 0 && shape.format.bitDepth <= bits ? shape.format.bitDepth : bits;
    const std::string count = std::to_string(Pages());

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
                      "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\" Creator=\"ksf2tiff\">\n"
                      "<Image ID=\"Image:0\" Name=\"";
    AppendEscaped(xml, name);
    xml += "\">\n<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"";
    xml += OmeTypeOf(shape.format.dataType);
    xml += "\" SignificantBits=\"" + std::to_string(significant) + "\" Interleaved=\"" + (rgb ? "true" : "false") +
           "\" BigEndian=\"false\" SizeX=\"" + std::to_string(shape.width) + "\" SizeY=\"" +
           std::to_string(shape.height) + "\" SizeC=\"" + (rgb ? "3" : "1") + "\" SizeZ=\"1\" SizeT=\"" + count +
           "\">\n";
    xml += std::string("<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"") + (rgb ? "3" : "1") + "\"/>\n";
    xml += "<TiffData IFD=\"0\" PlaneCount=\"" + count + "\"/>\n";
    return xml;
}

void StackMetadata::AppendOmePlane(std::string& xml, size_t index, int64_t since, const Times& page) const
{
    xml += "<Plane TheZ=\"0\" TheT=\"" + std::to_string(index) + "\" TheC=\"0\"";
    if (stamps) {
        // A 64-bit stamp before the first one gives a negative time, not
        // a huge one.
        const std::string seconds = since >= 0 ? SecondsFromMicroseconds(uint64_t(since))
                                               : SecondsFromMicroseconds(uint64_t(0) - uint64_t(since), true);
        xml += " DeltaT=\"" + seconds + "\" DeltaTUnit=\"s\"";
    }
    // An exposure of unknown unit is left out, as the recording report
    // gives none: a number in the wrong unit would pass for a real one.
    if (exposures && page.exposure)
        xml += " ExposureTime=\"" + SecondsFromMicroseconds(*page.exposure) + "\" ExposureTimeUnit=\"s\"";
    xml += "/>\n";
}

std::string StackMetadata::OmeTail(std::string_view firstDescription) const
{
    const bool any = Pages() > 0;
    std::string xml = "</Pixels>\n";
    if (any)
        xml += "<AnnotationRef ID=\"Annotation:0\"/>\n";
    xml += "</Image>\n";
    if (any) {
        // The first page's own description, which the XML takes the place of.
        xml += "<StructuredAnnotations>\n<CommentAnnotation ID=\"Annotation:0\" "
               "Namespace=\"ksf2tiff/frame-description\"><Description>Description of the first frame"
               "</Description><Value>";
        AppendEscaped(xml, std::string(firstDescription));
        xml += "</Value></CommentAnnotation>\n</StructuredAnnotations>\n";
    }
    xml += "</OME>\n";
    return xml;
}

} // namespace vela
