/*
 * Walks a recording's header and frame records once and reports what they hold, as one line of
 * JSON or as text for people. SummarizeRecording turns each record into FrameFacts, and AddFrame
 * folds those into a RecordingSummary, helped by a numbering and a clock that carry state from
 * frame to frame, so frames must come in file order. A walk that stops early still yields the
 * frames before the stop, with `error` giving the reason. Both formatters only read the summary
 * and share PixelFormatWords and MeanIntervalUs, so they agree on those.
 */
#include "app/RecordingInfo.h"

#include "app/ConsoleControl.h"
#include "app/FrameTable.h"
#include "frame/FrameDescription.h"
#include "frame/KsfFileLoad.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace vela {

namespace {

// Missing ranges the text report lists before it says how many more there are.
constexpr size_t kTextMissingRanges = 10;

// A number with `digits` significant digits at most, shortest form, in any
// locale.
std::string Number(double value, int digits = 6)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    // to_chars writes no terminating zero, so the end comes from result.ptr. Values with more
    // whole digits than `digits` turn to exponent form: 1234567 with six digits is 1.23457e+06.
    return std::string(buffer, result.ptr);
}

// A double as the shortest text that reads back as the same value.
std::string ExactNumber(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// High byte, dot, low byte, each in decimal without padding: 0x0314 becomes 3.20.
std::string VersionText(uint16_t version)
{
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

// Microseconds for people: "750 us", "256.005 ms", "12.5 s".
std::string Duration(double us)
{
    // The unit is chosen by magnitude, so negative values scale alike, and before rounding: 256005
    // gives 256.005 ms, while 999999.9 stays in milliseconds and prints as 1000 ms.
    const double magnitude = std::fabs(us);
    if (magnitude < 1000)
        return Number(us) + " us";
    if (magnitude < 1000000)
        return Number(us / 1000) + " ms";
    return Number(us / 1000000) + " s";
}

struct FormatLayout {
    enum Kind { Mono, Bayer, Rgb } kind;
    uint32_t bits; // of a whole pixel as stored unpacked
};

// Empty for a code that is not listed, such as 4, 5 or 8; PixelFormatWords then names the code
// instead of a layout.
std::optional<FormatLayout> LayoutOf(uint32_t imageFormat)
{
    switch (imageFormat) {
    case 0: return FormatLayout{FormatLayout::Mono, 16};
    case 1: return FormatLayout{FormatLayout::Bayer, 16};
    case 2: return FormatLayout{FormatLayout::Mono, 8};
    case 3: return FormatLayout{FormatLayout::Bayer, 8};
    case 6: return FormatLayout{FormatLayout::Rgb, 24};
    case 7: return FormatLayout{FormatLayout::Rgb, 48};
    case 9: return FormatLayout{FormatLayout::Mono, 32};
    case 10: return FormatLayout{FormatLayout::Bayer, 32};
    case 11: return FormatLayout{FormatLayout::Rgb, 96};
    default: return std::nullopt;
    }
}

const char* MaskName(uint32_t colorMask)
{
    switch (colorMask) {
    case 2: return "RGGB";
    case 3: return "GRBG";
    case 4: return "GBRG";
    case 5: return "BGGR";
    default: return nullptr;
    }
}

// Apart from 0, which means not packed, an accepted value is also the bit width in the report: 12
// reads "12-bit packed".
bool KnownCompression(uint32_t compression)
{
    return compression == 0 || (compression >= 8 && compression <= 18) || compression == 24 || compression == 32;
}

// A header older than the field gives 0, so whatever it holds there is not taken for a mask. The
// two functions below guard their fields the same way.
uint32_t ColorMaskOf(const KsfHeader& h)
{
    return h.version >= KsfVersion::FrameLayout ? h.colorMask : 0;
}

uint32_t CompressionOf(const KsfHeader& h)
{
    return h.version >= KsfVersion::Compression ? h.imageCompression : 0;
}

bool HasEmbeddedMetadata(const KsfHeader& h)
{
    return h.version >= KsfVersion::FrameLayout && (h.flags & kKsfFlagMetadata) != 0;
}

// Adds one frame to the summary. Call it once a frame and in file order, because `numbering`,
// `clock` and lastBeginUs compare each frame with those before it. Frames numbered 0 are counted
// and otherwise kept out, so they affect neither gaps nor times.
void AddFrame(RecordingSummary& s, const FrameFacts& f, FrameNumbering& numbering, StampClock& clock)
{
    if (f.frameNr == 0) {
        ++s.zeroNumberedFrames;
        return;
    }
    const FrameNumbering::Step step = numbering.Next(f.frameNr);
    if (step.outOfOrder)
        ++s.outOfOrderFrames;
    // For frame 10 with three numbers missing before it, the range is 10 - 3 = 7 to 9. The total
    // goes on counting once the list is full, so it can exceed what the listed ranges add up to.
    if (step.missingBefore != 0) {
        s.missingFrameNumbers += step.missingBefore;
        if (s.missingRanges.size() < RecordingSummary::kMaxMissingRanges)
            s.missingRanges.emplace_back(f.frameNr - step.missingBefore, f.frameNr - 1);
    }
    if (!s.firstFrameNumber)
        s.firstFrameNumber = f.frameNr;
    s.lastFrameNumber = f.frameNr;

    // Begins at 0, 10000 and 20500 us add the intervals 10000 and 10500; the first stamped frame
    // adds none, having nothing before it. The duration is overwritten each time and so ends up at
    // the last stamped frame's end.
    if (f.bofTime && f.eofTime) {
        const int64_t begin = clock.SinceFirst(clock.Begin(*f.bofTime));
        if (s.lastBeginUs)
            s.intervalUs.Add(begin - *s.lastBeginUs);
        s.lastBeginUs = begin;
        s.durationUs = clock.SinceFirst(clock.End(*f.eofTime));
    }
    if (f.exposureUs)
        s.exposureUs.Add(*f.exposureUs);
    if (f.expTime)
        s.exposure.Add(*f.expTime);
    if (f.readoutTime)
        s.readoutTimeUs.Add(*f.readoutTime);
    if (f.roiCount)
        s.roiCount.Add(*f.roiCount);
    // Red stands for all three scales: green and blue are read without a test, so the facts must
    // carry them together. The reports also test only wbRed.
    if (f.wbRed) {
        s.wbRed.Add(*f.wbRed);
        s.wbGreen.Add(*f.wbGreen);
        s.wbBlue.Add(*f.wbBlue);
    }
    if (f.hasTrajectoryBlock) {
        ++s.framesWithTrajectories;
        const std::pair<uint32_t, uint32_t> capacity{f.maxTrajectories, f.maxTrajectoryPoints};
        // The first block's size is kept; one that differs later only raises the flag, which lets
        // the text report say its figures are the first block's.
        if (!s.trajectoryCapacity)
            s.trajectoryCapacity = capacity;
        else if (*s.trajectoryCapacity != capacity)
            s.trajectoryCapacityVaries = true;
    }
    ++s.validFrames;
}

// --- JSON -----------------------------------------------------------------

// One JSON object on one line, built key by key.
class JsonObject {
public:
    // Names are written unescaped, so they must be plain literals. Follow each Key with exactly
    // one value, since the comma is written by the next Key.
    JsonObject& Key(const char* name)
    {
        text += first ? "{\"" : ",\"";
        first = false;
        text += name;
        text += "\":";
        return *this;
    }
    JsonObject& Null()
    {
        text += "null";
        return *this;
    }
    JsonObject& Raw(const std::string& json)
    {
        text += json;
        return *this;
    }
    template <class T>
    JsonObject& Value(const T& value)
    {
        text += Encode(value);
        return *this;
    }
    template <class T>
    JsonObject& Value(const std::optional<T>& value)
    {
        text += value ? Encode(*value) : "null";
        return *this;
    }
    template <class T>
    JsonObject& Range(const ValueRange<T>& range)
    {
        if (!range.Seen())
            return Null();
        return Raw("{\"min\":" + Encode(*range.min) + ",\"max\":" + Encode(*range.max) + "}");
    }
    // Leaves `text` unchanged. Without any key the opening brace has not been written yet, so it
    // is supplied here and the result is {}.
    std::string Close() { return (first ? "{" : text) + "}"; }

    static std::string Encode(bool value) { return value ? "true" : "false"; }
    static std::string Encode(const std::string& value);
    // Without this overload a string literal would convert to bool, which the language prefers to
    // a conversion through std::string, and print as true.
    static std::string Encode(const char* value) { return Encode(std::string(value)); }
    static std::string Encode(double value)
    {
        // JSON has no infinities and no NaN.
        return std::isfinite(value) ? ExactNumber(value) : "null";
    }
    // Not widened to double: 0.1f through ExactNumber would print as 0.10000000149011612.
    static std::string Encode(float value) { return std::isfinite(value) ? FormatShortFloat(value) : "null"; }
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    static std::string Encode(T value)
    {
        return std::to_string(value);
    }

private:
    std::string text;
    bool first = true;
};

// Length of the UTF-8 sequence starting at `s[i]`, 0 when it is not a valid
// one.
size_t Utf8Length(const std::string& s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong two-byte forms, and F5 upwards only values beyond
    // U+10FFFF, so they are refused as first bytes. The overlong test at the end therefore needs
    // to cover three and four bytes only.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > s.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        // Each following byte must have the form 10xxxxxx and adds six bits: E2 82 AC starts with
        // 2, becomes 130, then 8364, which is U+20AC, and 3 is returned.
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are no text.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

std::string JsonObject::Encode(const std::string& value)
{
    // File names are bytes; JSON text is Unicode. A byte that is no part of
    // valid UTF-8 becomes U+FFFD, as decoders do, so the line stays JSON.
    std::string out = "\"";
    // Moves on by whole sequences, or by one byte where none is valid, so a broken sequence is
    // tried again from its next byte: a name ending in E2 82 gets two replacement characters.
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        const size_t length = Utf8Length(value, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(value, i, length);
            i += length;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

} // namespace

std::optional<double> RecordingSummary::MeanIntervalUs() const
{
    // An interval needs an earlier stamped frame, and both frames are counted, so validFrames is
    // at least 2 past this test and the divisor is not zero. Begins are measured from the first
    // stamp, so the last one spans all the intervals: 20500 us over three frames gives 20500 / 2 =
    // 10250.
    if (!lastBeginUs || !intervalUs.Seen())
        return std::nullopt;
    // Over the frames with stamps; every valid frame has them when any has.
    return double(*lastBeginUs) / double(validFrames - 1);
}

std::string PixelFormatWords(const KsfHeader& header)
{
    // A header from before this field counts as format 0, which is 16-bit mono.
    const uint32_t imageFormat = header.version >= KsfVersion::ImageFormat ? header.imageFormat : 0;
    const uint32_t mask = ColorMaskOf(header);
    const uint32_t compression = CompressionOf(header);
    const auto layout = LayoutOf(imageFormat);
    if (!layout)
        return "unsupported image format " + std::to_string(imageFormat);

    std::string words;
    // A mono layout with a colour mask is a mosaic too. Format 0 with mask 2 and compression 12
    // gives "Bayer RGGB, 12-bit packed"; with neither mask nor compression it gives "Mono 16-bit".
    const bool bayer = layout->kind == FormatLayout::Bayer || (layout->kind == FormatLayout::Mono && mask != 0);
    if (layout->kind == FormatLayout::Rgb) {
        words = "RGB";
    } else if (bayer) {
        const char* name = MaskName(mask);
        words = name ? std::string("Bayer ") + name : mask == 0 ? "Bayer" : "Bayer (colour mask " + std::to_string(mask) + ")";
        words += ",";
    } else {
        words = "Mono";
    }
    if (!KnownCompression(compression))
        return words + " unsupported image compression " + std::to_string(compression);
    if (compression != 0) {
        if (layout->kind == FormatLayout::Rgb)
            words += ",";
        return words + " " + std::to_string(compression) + "-bit packed";
    }
    return words + " " + std::to_string(layout->bits) + "-bit";
}

RecordingSummary SummarizeRecording(const std::string& path)
{
    RecordingSummary s;
    s.file = path;
    std::error_code error;
    // This overload reports through `error` instead of throwing; without a size the summary goes
    // on and sizeBytes stays empty.
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    if (!error)
        s.sizeBytes = uint64_t(size);

    KsfFileLoad reader(path);
    if (!reader.Open()) {
        s.error = "Cannot open input file '" + path + "', skipping";
        return s;
    }
    s.headerRead = true;
    s.header = reader.header;
    FrameNumbering numbering;
    StampClock clock(s.header);
    // frameCount is what the header declares, and the file may hold less. With 100 declared and
    // index 40 unreadable, framesReadable ends at 40, `error` names index 40, and the facts of the
    // 40 frames before it are kept.
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        if (abortRequested.load()) {
            s.error = "Processing aborted";
            break;
        }
        const uint8_t* record = nullptr;
        if (!reader.SkipFrame(&record)) {
            s.error = "Cannot read frame for stack index " + std::to_string(i) + ", skipping whole file";
            break;
        }
        ++s.framesReadable;
        const FrameFacts facts = ReadFrameFacts(s.header, i, record);
        // Comes before the malformed test, so the frame that ends the walk there is still part of
        // the counts.
        AddFrame(s, facts, numbering, clock);
        if (facts.frameNr != 0 && facts.malformedTrajectoryBlock) {
            // No conversion gets past this frame whole: a stack ends here,
            // and neither a page nor a particle table is made of it. (A
            // frame numbered 0 is left out before its block is looked at.)
            s.error = "Cannot reconstruct frame for stack index " + std::to_string(i) + ", frame number " +
                      std::to_string(facts.frameNr) + ": its trajectory block is malformed";
            break;
        }
    }
    reader.Close();
    return s;
}

std::string FormatSummaryJson(const RecordingSummary& s)
{
    const KsfHeader& h = s.header;
    const bool header = s.headerRead;
    // Every key is written whatever was read, with null for what is not known, so a reader of the
    // JSON always finds the same keys. `ifHeader` asks for a header, `from` also for a version
    // that has the field.
    const auto ifHeader = [&](auto value) { return header ? std::optional(value) : std::nullopt; };
    const auto from = [&](uint16_t version, auto value) {
        return header && h.version >= version ? std::optional(value) : std::nullopt;
    };
    const Region region = h.region;
    const bool binned = region.xBin != 0 && region.yBin != 0;
    const auto size = [&](int32_t extent) {
        return header && binned && extent > 0 ? std::optional<int32_t>(extent) : std::nullopt;
    };

    JsonObject o;
    o.Key("file").Value(s.file);
    o.Key("size_bytes").Value(s.sizeBytes);
    o.Key("version").Value(ifHeader(uint32_t(h.version)));
    o.Key("version_text").Value(ifHeader(VersionText(h.version)));
    o.Key("frames_declared").Value(ifHeader(uint32_t(h.frameCount)));
    o.Key("frames_readable").Value(s.framesReadable);
    o.Key("error");
    if (s.error.empty())
        o.Null();
    else
        o.Value(s.error);
    o.Key("width").Value(size(BinnedWidth(region)));
    o.Key("height").Value(size(BinnedHeight(region)));
    o.Key("region");
    if (header)
        o.Raw("{\"x1\":" + std::to_string(region.x1) + ",\"x2\":" + std::to_string(region.x2) +
              ",\"x_bin\":" + std::to_string(region.xBin) + ",\"y1\":" + std::to_string(region.y1) +
              ",\"y2\":" + std::to_string(region.y2) + ",\"y_bin\":" + std::to_string(region.yBin) + "}");
    else
        o.Null();
    o.Key("pixel_format").Value(ifHeader(PixelFormatWords(h)));
    o.Key("image_format").Value(from(KsfVersion::ImageFormat, uint32_t(h.imageFormat)));
    o.Key("color_mask").Value(from(KsfVersion::FrameLayout, uint32_t(h.colorMask)));
    o.Key("bit_depth").Value(ifHeader(uint32_t(h.bitDepth)));
    o.Key("packed").Value(ifHeader(CompressionOf(h) != 0));
    o.Key("frame_data_bytes").Value(ifHeader(uint64_t(KsfFrameDataSize(h))));
    o.Key("embedded_metadata").Value(from(KsfVersion::FrameLayout, HasEmbeddedMetadata(h)));
    o.Key("roi_count_min").Value(s.roiCount.min);
    o.Key("roi_count_max").Value(s.roiCount.max);
    o.Key("trajectory_capacity");
    if (s.trajectoryCapacity)
        o.Raw("{\"trajectories\":" + std::to_string(s.trajectoryCapacity->first) +
              ",\"points\":" + std::to_string(s.trajectoryCapacity->second) + "}");
    else
        o.Null();
    o.Key("frames_with_trajectories").Value(from(KsfVersion::Trajectories, s.framesWithTrajectories));
    o.Key("white_balance");
    if (s.wbRed.Seen()) {
        JsonObject wb;
        wb.Key("red").Range(s.wbRed);
        wb.Key("green").Range(s.wbGreen);
        wb.Key("blue").Range(s.wbBlue);
        o.Raw(wb.Close());
    } else {
        o.Null();
    }
    o.Key("first_frame_number").Value(s.firstFrameNumber);
    o.Key("last_frame_number").Value(s.lastFrameNumber);
    o.Key("missing_frame_numbers").Value(s.missingFrameNumbers);
    // Ranges 7 to 9 and 12 to 12 become [[7,9],[12,12]]. The text starts as one bracket, so a
    // length above 1 means that a range has been written and a comma is due.
    std::string ranges = "[";
    for (const auto& [first, last] : s.missingRanges)
        ranges += (ranges.size() > 1 ? ",[" : "[") + std::to_string(first) + "," + std::to_string(last) + "]";
    o.Key("missing_ranges").Raw(ranges + "]");
    o.Key("zero_numbered_frames").Value(s.zeroNumberedFrames);
    o.Key("out_of_order_frames").Value(s.outOfOrderFrames);
    o.Key("duration_us").Value(s.durationUs);
    o.Key("frame_interval_us");
    if (const auto mean = s.MeanIntervalUs())
        o.Raw("{\"mean\":" + JsonObject::Encode(*mean) + ",\"min\":" + std::to_string(*s.intervalUs.min) +
              ",\"max\":" + std::to_string(*s.intervalUs.max) + "}");
    else
        o.Null();
    const auto mean = s.MeanIntervalUs();
    // A mean of 10250 us gives 1e6 / 10250, about 97.56 Hz. A mean of zero or less has no rate and
    // gives null.
    o.Key("frame_rate_hz").Value(mean && *mean > 0 ? std::optional(1e6 / *mean) : std::nullopt);
    o.Key("exposure_us").Range(s.exposureUs);
    o.Key("exposure").Range(s.exposure);
    o.Key("exposure_unit").Value(from(KsfVersion::Timing, std::string(ExposureUnit(h.exposureResolution))));
    o.Key("readout_time_us").Range(s.readoutTimeUs);
    return o.Close() + "\n";
}

std::string FormatSummaryText(const RecordingSummary& s)
{
    const KsfHeader& h = s.header;
    std::string text = s.file + "\n";
    // Pads indent, label and colon to 18 columns so that the values line up. resize also cuts, so
    // a label may have 14 characters at most if a space is to remain; "frame interval" has just
    // that many.
    const auto line = [&](const char* label, const std::string& value) {
        std::string padded = std::string("  ") + label + ":";
        padded.resize(18, ' ');
        text += padded + value + "\n";
    };
    const auto notStored = [&] { return "not stored (format version " + VersionText(h.version) + ")"; };
    // Both ends are dereferenced, so call it only for a range that has been seen. Seventeen digits
    // keep large whole numbers in full, where the default six would turn 1234567 into 1.23457e+06.
    const auto range = [](const auto& r, const std::string& unit) {
        if (*r.min == *r.max)
            return Number(double(*r.min), 17) + unit;
        return Number(double(*r.min), 17) + " to " + Number(double(*r.max), 17) + unit;
    };

    std::string file = s.sizeBytes ? std::to_string(*s.sizeBytes) + " bytes" : std::string("size unknown");
    if (s.headerRead)
        file += ", format version " + VersionText(h.version);
    line("file", file);
    if (!s.headerRead) {
        line("stopped", s.error);
        return text;
    }
    line("frames", std::to_string(h.frameCount) + " declared, " + std::to_string(s.framesReadable) + " readable");

    const Region r = h.region;
    const std::string regionText = "[" + std::to_string(r.x1) + "," + std::to_string(r.x2) + "," +
                                   std::to_string(r.xBin) + "," + std::to_string(r.y1) + "," + std::to_string(r.y2) +
                                   "," + std::to_string(r.yBin) + "]";
    line("frame size", std::to_string(BinnedWidth(r)) + " x " + std::to_string(BinnedHeight(r)) + ", region " +
                           regionText + ", binning " + std::to_string(r.xBin) + " x " + std::to_string(r.yBin));
    line("pixels", PixelFormatWords(h) + ", " + std::to_string(h.bitDepth) + " significant bits, " +
                       std::to_string(KsfFrameDataSize(h)) + " bytes of frame data");

    // "not stored" means that the format version has no such field, "none" that it has one and
    // this recording does not use it.
    if (h.version < KsfVersion::FrameLayout)
        line("metadata", notStored());
    else if (!HasEmbeddedMetadata(h))
        line("metadata", "none");
    else if (!s.roiCount.Seen())
        line("metadata", "embedded");
    else
        line("metadata", "embedded, " + range(s.roiCount, "") + " ROIs per frame");

    if (h.version < KsfVersion::Trajectories) {
        line("trajectories", notStored());
    } else if (!s.trajectoryCapacity) {
        line("trajectories", "none");
    } else {
        std::string t = "blocks of " + std::to_string(s.trajectoryCapacity->first) + " trajectories x " +
                        std::to_string(s.trajectoryCapacity->second) + " points";
        if (s.trajectoryCapacityVaries)
            t += " (first block; others differ)";
        line("trajectories", t + "; " + std::to_string(s.framesWithTrajectories) + " of " +
                                 std::to_string(s.validFrames) + " frames carry a block");
    }

    if (h.version < KsfVersion::WhiteBalance) {
        // When the version has the field but no scales were seen, the line is left out altogether.
        // Time and exposure below do the same.
        line("white balance", notStored());
    } else if (s.wbRed.Seen()) {
        const bool constant = *s.wbRed.min == *s.wbRed.max && *s.wbGreen.min == *s.wbGreen.max &&
                              *s.wbBlue.min == *s.wbBlue.max;
        const auto scales = [](const ValueRange<float>& v) {
            return *v.min == *v.max ? FormatShortFloat(*v.min)
                                    : FormatShortFloat(*v.min) + " to " + FormatShortFloat(*v.max);
        };
        line("white balance", "red " + scales(s.wbRed) + ", green " + scales(s.wbGreen) + ", blue " +
                                  scales(s.wbBlue) + (constant ? " (constant)" : " (varying)"));
    }

    if (s.firstFrameNumber) {
        std::string numbers = std::to_string(*s.firstFrameNumber) + " to " + std::to_string(*s.lastFrameNumber);
        if (s.missingFrameNumbers == 0) {
            numbers += "; none missing";
        } else {
            numbers += "; " + std::to_string(s.missingFrameNumbers) + " missing: ";
            // Numbers 1 to 12 without 7, 8 and 9 read "1 to 12; 3 missing: 7-9"; a gap of a single
            // number is printed without a dash.
            for (size_t i = 0; i < s.missingRanges.size() && i < kTextMissingRanges; ++i) {
                const auto [first, last] = s.missingRanges[i];
                numbers += (i ? ", " : "") + std::to_string(first);
                if (last != first)
                    numbers += "-" + std::to_string(last);
            }
            // AddFrame stops listing at kMaxMissingRanges, so a list of exactly that length may be
            // cut short, hence "or more".
            if (s.missingRanges.size() > kTextMissingRanges)
                numbers += ", ... (" + std::to_string(s.missingRanges.size()) + (s.missingRanges.size() == RecordingSummary::kMaxMissingRanges ? " or more" : "") + " ranges)";
        }
        if (s.outOfOrderFrames)
            numbers += "; " + std::to_string(s.outOfOrderFrames) + " out of order";
        line("frame numbers", numbers);
    } else {
        line("frame numbers", "no valid frame");
    }
    if (s.zeroNumberedFrames)
        line("numbered 0", std::to_string(s.zeroNumberedFrames) + " frame(s), left out by conversions");

    if (h.version < KsfVersion::FrameTimes) {
        line("time", notStored());
    } else if (s.durationUs) {
        line("duration", std::to_string(*s.durationUs) + " us (" + Duration(double(*s.durationUs)) +
                             "), first begin-of-frame to last end-of-frame");
        if (const auto mean = s.MeanIntervalUs())
            line("frame interval", "mean " + Duration(*mean) + (*mean > 0 ? " (" + Number(1e6 / *mean) + " Hz)" : "") +
                                       ", min " + Duration(double(*s.intervalUs.min)) + ", max " +
                                       Duration(double(*s.intervalUs.max)));
        // 2^32 microseconds are 4294.97 seconds, or 71.6 minutes.
        if (HasNarrowTimeStamps(h))
            line("time stamps", "32-bit, wrapping every 71.6 minutes");
    }
    if (h.version < KsfVersion::Timing) {
        line("exposure", notStored());
    } else if (s.exposure.Seen()) {
        const char* unit = ExposureUnit(h.exposureResolution);
        std::string exposure = range(s.exposure, std::string(" ") + unit);
        if (s.exposureUs.Seen() && std::string(unit) != "us")
            exposure += " (" + range(s.exposureUs, " us") + ")";
        line("exposure", exposure);
        // Has no test of its own, so a frame with an exposure must come with a readout time as
        // well.
        line("readout time", range(s.readoutTimeUs, " us"));
    }
    // Placed last because it limits all the lines above: they cover only the frames up to the
    // stop.
    if (!s.error.empty())
        line("stopped", s.error);
    return text;
}

} // namespace vela
