/*
 * Turns one stored frame's header data into line-feed separated key=value text. DescribeFrame
 * reads the raw record into a struct, then appends groups of items to a single Items buffer, each
 * group behind a test of the file version. When decoded driver metadata is passed in and the
 * file's flags announce it, DescribeMetadata goes on appending to the same buffer, and the
 * finished string is moved out at the end.
 */
#include "frame/FrameDescription.h"

#include <charconv>
#include <string>
#include <type_traits>

namespace vela {

namespace {

// Writes numbers in decimal whatever the locale; 8-bit fields as numbers,
// floats as a default C++ stream does (six significant digits, shortest
// form: printf's %.6g, which std::to_chars gives without a locale). Built on
// one growing string: a page of a long stack asks for one description, and
// a string stream cost more than the page's own libtiff work.
class Items {
public:
    Items() { text.reserve(1024); }

    // By value: most fields live in packed records.
    template <class T>
    Items& operator<<(T value)
    {
        if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
            Number(static_cast<int>(value));
        } else if constexpr (std::is_integral_v<T>) {
            // A bool would not compile here: std::to_chars deletes that overload.
            Number(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            // Six significant digits take at most 13 characters, as in -1.23457e-308, so the
            // conversion cannot run out of room and its error code needs no check. No terminating
            // zero is written; result.ptr marks the end.
            char buffer[32];
            const auto result =
                std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::general, 6);
            text.append(buffer, result.ptr);
        } else {
            text += value; // texts
        }
        return *this;
    }

    // Lower-case hexadecimal without leading zeros.
    Items& Hex(unsigned value)
    {
        char buffer[16];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
        text.append(buffer, result.ptr);
        return *this;
    }

    Items& Region(vela::Region r) // by value: packed records hold it unaligned
    {
        return *this << "[" << r.x1 << "," << r.x2 << "," << r.xBin << "," << r.y1 << "," << r.y2 << ","
                     << r.yBin << "]";
    }

    // Moves the text out, so this must be the last call on the object.
    std::string Str() { return std::move(text); }

private:
    template <class T>
    void Number(T value)
    {
        // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, both take 20
        // characters.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        text.append(buffer, result.ptr);
    }

    std::string text;
};

// Appends the driver's frame header, the implied ROI and each visible ROI header. md.header is
// dereferenced at once, so the caller must have checked it.
void DescribeMetadata(Items& out, const MdFrame& md)
{
    const MdFrameHeader& h = *md.header;
    const unsigned hv = h.version;
    out << "\nmeta.header.version=" << h.version << "\nmeta.header.frameNr=" << h.frameNr
        << "\nmeta.header.roiCount=" << h.roiCount;
    // The header version decides which member of h.time is valid. From version 3 the times are
    // written as picoseconds directly; before that they are ticks, with the resolution in
    // nanoseconds stored beside them.
    if (hv >= 3) {
        const auto& t = h.time.v3;
        out << "\nmeta.header.timeBof=" << t.timeBof << "ps" << "\nmeta.header.timeEof=" << t.timeEof << "ps"
            << "\n  (diff=" << uint64_t(t.timeEof - t.timeBof) << "ps)" << "\nmeta.header.expTime=" << t.expTime
            << "ps";
    } else {
        const auto& t = h.time.v1;
        // The difference is cut to 32 bits before it is widened, so a counter that wrapped between
        // begin and end still gives the right length: begin 4294967290 and end 10 give 16 ticks,
        // or 160ns at a resolution of 10. The product is formed in 64 bits so that it does not
        // overflow.
        out << "\nmeta.header.timeBof=" << t.timeBof << "\nmeta.header.timeEof=" << t.timeEof << "\n  (diff="
            << uint64_t(uint32_t(t.timeEof - t.timeBof)) * t.timeResNs << "ns)"
            << "\nmeta.header.timeResNs=" << t.timeResNs << "\nmeta.header.expTime=" << t.expTime << "\n  ("
            << uint64_t(t.expTime) * t.expTimeResNs << "ns)" << "\nmeta.header.expTimeResNs=" << t.expTimeResNs
            << "\nmeta.header.roiTimeResNs=" << t.roiTimeResNs;
    }
    out << "\nmeta.header.bitDepth=" << h.bitDepth << "\nmeta.header.colorMask=" << h.colorMask
        << "\nmeta.header.flags=0x";
    out.Hex(h.flags) << "\nmeta.header.extMdSize=" << h.extMdSize;
    if (hv >= 2)
        out << "\nmeta.header.imageFormat=" << h.imageFormat << "\nmeta.header.imageCompression="
            << h.imageCompression;

    out << "\nmeta.extMdSize=" << md.extMdSize << "\nmeta.impliedRoi=";
    out.Region(md.impliedRoi) << "\nmeta.roiCapacity=" << md.roiCapacity << "\nmeta.roiCount=" << md.roiCount;

    const bool roiTimes = (h.flags & OX_MD_FRAME_FLAG_ROI_TS) != 0;
    // The index in the key is the position in the array, so skipped entries leave gaps: with ROI 1
    // hidden, the keys go from roi[0] to roi[2]. A null array ends the loop whatever roiCount
    // says.
    for (unsigned i = 0; i < md.roiCount && md.roiArray; ++i) {
        const MdFrameRoi& r = md.roiArray[i];
        if (!r.header)
            continue;
        const MdFrameRoiHeader& rh = *r.header;
        if (rh.flags & OX_MD_ROI_FLAG_HIDDEN)
            continue;
        // Starts the line and leaves the bracket open; each use closes it, so index 2 gives
        // meta.roi[2].header.roiNr.
        const std::string key = "\nmeta.roi[" + std::to_string(i);
        out << key << "].header.roiNr=" << rh.roiNr;
        if (roiTimes) {
            out << key << "].header.timeBor=" << rh.timeBor << key << "].header.timeEor=" << rh.timeEor
                << "\n  (diff=";
            // Unsigned 32-bit subtraction, so a wrap between the two stamps does no harm. The v1
            // resolution may be used only below version 3, where that member is the valid one.
            const uint32_t diff = rh.timeEor - rh.timeBor;
            if (hv >= 3)
                out << diff << "ps)";
            else
                out << uint64_t(diff) * h.time.v1.roiTimeResNs << "ns)";
        }
        out << key << "].header.roi=";
        out.Region(rh.roi) << key << "].header.flags=0x";
        out.Hex(rh.flags) << key << "].header.extMdSize=" << rh.extMdSize << key << "].dataSize=" << r.dataSize
                          << key << "].extMdSize=" << r.extMdSize;
    }
}

} // namespace

std::string DescribeFrame(const KsfHeader& header, const void* frameHeaderRecord, const MdFrame* md)
{
    if (!frameHeaderRecord)
        return std::string();
    const KsfFrameHeader f = KsfReadFrameHeader(frameHeaderRecord, header.frameHeaderSize);
    const unsigned v = header.version;

    Items out;
    // The version packs major and minor into one number, the low byte being the minor: 0x0301
    // prints as 3.1.
    out << "version=" << (v >> 8) << "." << (v & 0xFFu);
    // The version tests from here on are independent of each other. Each keeps a group out of the
    // text when the file's version is too old for it, so an absent key means the file has no such
    // field, not that it is zero.
    if (v >= KsfVersion::Timing) {
        out << "\nbitDepth=" << header.bitDepth << "\nregion=";
        out.Region(header.region) << "\nframeNr=" << f.frameNr << "\nreadoutTime=" << f.readoutTime << "us"
                                  << "\nexpTime=" << f.expTime << ExposureUnit(header.exposureResolution);
    }
    if (v >= KsfVersion::FrameTimes) {
        // The record's own stamps, as stored: no wrap undone.
        const StoredStamps stamps = ReadStoredStamps(header, f);
        out << "\nbofTime=" << stamps.bof << "us" << "\neofTime=" << stamps.eof << "us";
    }
    if (v >= KsfVersion::FrameLayout) {
        out << "\nroiCount=" << f.roiCount << "\ncolorMask=" << header.colorMask << "\nflags=0x";
        out.Hex(header.flags);
    }
    if (v >= KsfVersion::ImageFormat)
        out << "\nimageFormat=" << header.imageFormat;
    if (v >= KsfVersion::WhiteBalance)
        out << "\ncolorWbScaleRed=" << f.colorWbScaleRed << "\ncolorWbScaleGreen=" << f.colorWbScaleGreen
            << "\ncolorWbScaleBlue=" << f.colorWbScaleBlue;
    if (v >= KsfVersion::Alignment)
        out << "\nalignment=" << header.alignment;
    if (v >= KsfVersion::Compression)
        out << "\nimageCompression=" << header.imageCompression;

    // The flags are consulted only from the version that also lists them above. A null md or a
    // null md.header simply leaves the metadata part out.
    if (md && md->header && v >= KsfVersion::FrameLayout && (header.flags & kKsfFlagMetadata))
        DescribeMetadata(out, *md);
    return out.Str();
}

} // namespace vela
