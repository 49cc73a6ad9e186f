#include "app/FrameTable.h"

#include "app/ConsoleControl.h"
#include "app/OutputFile.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "frame/FrameAssembly.h"
#include "frame/FrameDescription.h"
#include "frame/KsfFileLoad.h"
#include "platform/Platform.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

namespace vela {

namespace {

// Rows are written in blocks of about this size: one write serves hundreds
// of frames, and a table of a million frames never sits in memory whole.
constexpr size_t kWriteBlockBytes = size_t(64) << 10;

const char* LeftOutText(LeftOut reason)
{
    switch (reason) {
    case LeftOut::No: return "";
    case LeftOut::FrameNumberZero: return "frame number 0";
    case LeftOut::RepeatedNumber: return "repeated frame number";
    case LeftOut::Unreadable: return "unreadable";
    case LeftOut::NotWritten: return "not written";
    }
    return "";
}

// Appends numbers to a row without a string of their own each: a row per
// frame of a long recording must cost next to nothing beside its page.
class Row {
public:
    explicit Row(std::string& text_) : text(text_) {}

    template <class T>
    void Field(const std::optional<T>& value)
    {
        Separator();
        if (value)
            Number(*value);
    }
    template <class T>
    void Field(T value)
    {
        Separator();
        Number(value);
    }
    void Text(const char* value)
    {
        Separator();
        text += value;
    }
    void Text(const std::string& value)
    {
        Separator();
        text += value;
    }
    void Empty() { Separator(); }

private:
    void Separator()
    {
        if (!first)
            text += ',';
        first = false;
    }
    template <class T>
    void Number(T value)
    {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        text.append(buffer, result.ptr);
    }

    std::string& text;
    bool first = true;
};

// A field as CSV readers expect it: quoted when it holds a separator, a
// quote or a line end (a file name may).
bool NeedsQuotes(const std::string& field)
{
    return field.find_first_of(",\"\r\n") != std::string::npos;
}

std::string Quoted(const std::string& field)
{
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The name of `path` without its folder: the table lies beside its outputs.
std::string NameInFolder(const std::string& path)
{
    const auto slash = path.find_last_of(platform::PathSeparators());
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string FormatShortFloat(float value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

FrameFacts ReadFrameFacts(const KsfHeader& header, uint32_t index, const uint8_t* record)
{
    // Fields of the packed records are copied out by value: optional's
    // assignment would bind a reference to a misaligned field.
    const KsfFrameHeader f = KsfReadFrameHeader(record, header.frameHeaderSize);
    const uint16_t version = header.version;
    FrameFacts facts;
    facts.index = index;
    facts.frameNr = f.frameNr;
    if (version >= KsfVersion::Timing) {
        facts.readoutTime = uint32_t(f.readoutTime);
        facts.expTime = uint32_t(f.expTime);
        facts.exposureUs = ExposureMicroseconds(header.exposureResolution, f.expTime);
    }
    if (version >= KsfVersion::FrameTimes) {
        const StoredStamps stamps = ReadStoredStamps(header, f);
        facts.bofTime = stamps.bof;
        facts.eofTime = stamps.eof;
    }
    if (version >= KsfVersion::FrameLayout)
        facts.roiCount = uint16_t(f.roiCount);
    if (version >= KsfVersion::WhiteBalance) {
        facts.wbRed = float(f.colorWbScaleRed);
        facts.wbGreen = float(f.colorWbScaleGreen);
        facts.wbBlue = float(f.colorWbScaleBlue);
    }
    if (version >= KsfVersion::Trajectories) {
        facts.trajectoryCount = 0;
        if (f.frameFlags & kKsfFrameFlagTrajectories) {
            // The block fills the record's end; one that a conversion would
            // refuse is not read, by the conversion's own check.
            const uint32_t size = f.trajectoryBlockSize;
            if (ParseTrajectoryBlock(record, header.frameHeaderSize, size, nullptr)) {
                KsfTrajectoryBlockHeader block;
                std::memcpy(&block, record + header.frameHeaderSize - size, sizeof block);
                facts.hasTrajectoryBlock = true;
                facts.trajectoryCount = uint32_t(block.trajectoryCount);
                facts.maxTrajectories = block.maxTrajectories;
                facts.maxTrajectoryPoints = block.maxTrajectoryPoints;
            } else {
                facts.trajectoryCount.reset();
                facts.malformedTrajectoryBlock = true;
            }
        }
    }
    return facts;
}

FrameNumbering::Step FrameNumbering::Next(uint32_t frameNr)
{
    Step step;
    if (any) {
        if (frameNr > previous)
            step.missingBefore = frameNr - previous - 1;
        else
            step.outOfOrder = true;
    }
    // Gaps count from the highest number so far: a frame that steps back
    // does not make the numbers after it missing a second time.
    previous = any ? std::max(previous, frameNr) : frameNr;
    any = true;
    return step;
}

const char* const FrameTableOutput::kHeaderRow =
    "index,frame_number,bof_time_us,eof_time_us,readout_time_us,exposure_us,exposure,exposure_unit,"
    "wb_red,wb_green,wb_blue,roi_count,trajectory_count,missing_before,output,left_out\n";

FrameTableOutput::FrameTableOutput(std::string fileName, const KsfHeader& header_)
    : file(std::move(fileName)), header(header_), clock(header_)
{
}

bool FrameTableOutput::Begin()
{
    if (!file.Create()) {
        LogFileError("create", file.FinalName(), errno);
        LogError("Cannot open output file '%s'", file.FinalName().c_str());
        return false;
    }
    text.reserve(kWriteBlockBytes + 1024);
    text = kHeaderRow;
    return true;
}

void FrameTableOutput::BeginInMemory()
{
    inMemory = true;
    text = kHeaderRow;
}

void FrameTableOutput::Add(uint32_t index, const uint8_t* record)
{
    FlushPending(false);
    pending = ReadFrameFacts(header, index, record);
    pendingMissing = 0;
    pendingOutput.clear();
    pendingLeftOut = LeftOut::No;
    if (pending.frameNr == 0) {
        // An invalid frame's stamps mean nothing: they stay as stored and
        // do not move the clock, as the report leaves them out too.
        pendingLeftOut = LeftOut::FrameNumberZero;
    } else {
        pendingMissing = numbering.Next(pending.frameNr).missingBefore;
        // The stamps count on past a wrap of narrow stamps, so the columns
        // rise as the intervals do.
        if (pending.bofTime && pending.eofTime) {
            pending.bofTime = clock.Begin(*pending.bofTime);
            pending.eofTime = clock.End(*pending.eofTime);
        }
    }
    havePending = true;
}

void FrameTableOutput::SetPage(uint32_t page)
{
    pendingOutput = std::to_string(page);
}

void FrameTableOutput::SetFile(const std::string& name)
{
    pendingOutput = NameInFolder(name);
}

void FrameTableOutput::SetLeftOut(LeftOut reason)
{
    pendingLeftOut = reason;
    pendingOutput.clear();
}

bool FrameTableOutput::FlushPending(bool all)
{
    if (havePending) {
        const FrameFacts& f = pending;
        Row row(text);
        row.Field(f.index);
        row.Field(f.frameNr);
        row.Field(f.bofTime);
        row.Field(f.eofTime);
        row.Field(f.readoutTime);
        row.Field(f.exposureUs);
        row.Field(f.expTime);
        row.Text(header.version >= KsfVersion::Timing ? ExposureUnit(header.exposureResolution) : "");
        row.Field(f.wbRed);
        row.Field(f.wbGreen);
        row.Field(f.wbBlue);
        row.Field(f.roiCount);
        row.Field(f.trajectoryCount);
        if (f.frameNr != 0)
            row.Field(pendingMissing);
        else
            row.Empty();
        if (NeedsQuotes(pendingOutput))
            row.Text(Quoted(pendingOutput));
        else
            row.Text(pendingOutput);
        row.Text(LeftOutText(pendingLeftOut));
        text += '\n';
        ++rows;
        havePending = false;
    }
    if (failed || (!all && text.size() < kWriteBlockBytes))
        return !failed;
    // Lines end as in the particle tables: CR LF on Windows.
    const std::string block = platform::TextModeLines(text);
    if (inMemory || keepText)
        kept += block;
    if (!inMemory && !WriteAll(file.Fd(), block)) {
        failed = true;
        writeError = errno;
    }
    text.clear(); // keeps its storage for the next block
    return !failed;
}

bool FrameTableOutput::Finish(bool verify)
{
    const std::string& name = file.FinalName();
    if (inMemory)
        return FlushPending(true);
    std::string earlier;
    if (!FlushPending(true)) {
        LogFileError("write", name, writeError);
    } else if (keepEarlierIfSame && ReadWholeFile(name, earlier) && earlier == kept && KeepExistingOutput(name)) {
        file.Discard();
        return true;
    } else if (verify && !file.CloseFd()) {
        LogFileError("write", name, errno);
    } else if (verify && !VerifyWrittenText(file, kept)) {
        // Said by the check.
    } else if (CommitOutput(file)) {
        LogInfo("Successfully created file '%s' with %u stored frame(s)", name.c_str(), rows);
        return true;
    }
    LogError("Cannot write file '%s'", name.c_str());
    RemoveFailedOutput(file);
    return false;
}

void FrameTableOutput::Abandon()
{
    if (file.Fd() >= 0)
        RemoveFailedOutput(file);
}

bool FillFrameTableFromRecords(KsfFileLoad& reader, FrameTableOutputs outputs, const std::string& prefix,
                               FrameTableOutput& table, bool quiet,
                               const std::function<void(uint32_t index, uint64_t offset, const uint8_t* record)>& each)
{
    std::unordered_set<uint32_t> named;
    uint32_t pages = 0;
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        const uint8_t* record = nullptr;
        if (abortRequested.load())
            return false;
        const uint64_t offset = reader.Position();
        if (!reader.SkipFrame(&record)) {
            if (!quiet)
                LogError("Cannot read frame for stack index %u, skipping whole file", i);
            return false;
        }
        if (each)
            each(i, offset, record);
        table.Add(i, record);
        const uint32_t frameNr = KsfReadFrameHeader(record, reader.header.frameHeaderSize).frameNr;
        if (frameNr == 0)
            continue;
        if (outputs == FrameTableOutputs::StackPages)
            table.SetPage(++pages);
        else if (outputs == FrameTableOutputs::SingleFiles && named.insert(frameNr).second)
            table.SetFile(prefix + std::to_string(frameNr) + kTiffExtension);
        else if (outputs == FrameTableOutputs::SingleFiles)
            table.SetLeftOut(LeftOut::RepeatedNumber);
    }
    return true;
}

} // namespace vela
