#include "app/ParticleExport.h"

#include "app/OutputFile.h"
#include "app/StoredFrames.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "frame/FrameAssembly.h"
#include "frame/KsfFileLoad.h"
#include "frame/KsfFormat.h"
#include "platform/Platform.h"

#include <charconv>
#include <cstring>
#include <cerrno>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace vela {

namespace {

const char* const kCsvHeader =
    "Frame number,ROI number,Particle ID,Center X,Center Y,M0,M2,Lifetime,Trajectory length\n";

// The moment `tag` of one ROI, present only when the driver describes it as
// the 32-bit unsigned value the tag table promises.
std::optional<uint32_t> ReadMoment(const MdExtCollection* collection, uint8_t tag)
{
    if (!collection)
        return std::nullopt;
    const MdExtItem* item = collection->map[tag];
    if (!item || !item->value || !item->tagInfo || item->tagInfo->type != OX_MD_EXT_TYPE_UINT32 ||
        item->tagInfo->size != sizeof(uint32_t))
        return std::nullopt;
    uint32_t value;
    std::memcpy(&value, item->value, sizeof value); // the value sits unaligned in the frame data
    return value;
}

// The moments as the camera stores them: M0 in the low 22 bits; M2 as fixed
// point, the integer part in bits 19 to 21 and 19 bits of fraction. Higher
// bits carry other data.
double ParticleM0(uint32_t raw)
{
    return double(raw & 0x3FFFFF);
}

double ParticleM2(uint32_t raw)
{
    const uint32_t integer = (raw >> 19) & 0x7;
    const uint32_t fraction = raw & 0x7FFFF;
    return integer + fraction / double(1u << 19);
}

// A particle whose ROI lacks one of its moments.
struct MissingMoment {
    const char* name; // "M0" or "M2"
    uint16_t roiNr;
};

// Appends one line per particle that has a position in this frame. The
// moments point into the frame's data, so they are read under the frame's
// shared lock and only plain numbers leave this function.
std::optional<MissingMoment> AppendParticleLines(Frame& frame, uint32_t frameNr, const TrajectoryData& trajectories,
                                                 std::string& text)
{
    std::shared_lock<FrameLock> held(frame.Lock());
    const Frame::ExtMetadataMap& ext = frame.GetExtMetadata(held);
    for (const Trajectory& t : trajectories.trajectories) {
        if (t.pointCount == 0 || t.points.empty() || t.points[0].valid == 0)
            continue;
        const auto found = ext.find(t.roiNr);
        const MdExtCollection* collection = found == ext.end() ? nullptr : &found->second;
        const auto m0 = ReadMoment(collection, OX_MD_EXT_TAG_PARTICLE_M0);
        if (!m0)
            return MissingMoment{"M0", t.roiNr};
        const auto m2 = ReadMoment(collection, OX_MD_EXT_TAG_PARTICLE_M2);
        if (!m2)
            return MissingMoment{"M2", t.roiNr};
        text += JoinStrings({std::to_string(frameNr), std::to_string(t.roiNr), std::to_string(t.particleId),
                             FormatCsvReal(t.points[0].x), FormatCsvReal(t.points[0].y),
                             FormatCsvReal(ParticleM0(*m0)), FormatCsvReal(ParticleM2(*m2)),
                             std::to_string(t.lifetime), std::to_string(t.pointCount)},
                            ',');
        text += '\n';
    }
    return std::nullopt;
}

} // namespace

std::string FormatCsvReal(double value)
{
    // to_chars never consults a locale, unlike printf and unimbued streams.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

std::optional<std::string> ParticleCsvText(const std::shared_ptr<Frame>& frame, bool& ok)
{
    ok = true;
    // Without embedded metadata there are no moments to write.
    if (!frame->GetConfig().hasMetadata)
        return std::nullopt;

    const uint32_t frameNr = frame->GetInfo().frameNr;
    ok = false;
    if (!frame->Decode()) {
        LogError("Cannot decode frame with number %u", frameNr);
        return std::nullopt;
    }
    std::string text = kCsvHeader;
    const TrajectoryData trajectories = frame->GetTrajectoryData();
    if (const auto missing = AppendParticleLines(*frame, frameNr, trajectories, text)) {
        LogError("Missing %s moment in ext. metadata, frameNr %u, roiNr=%u", missing->name, frameNr,
                 unsigned(missing->roiNr));
        return std::nullopt;
    }
    ok = true;
    // Lines end as a text-mode stream ends them: a line feed alone on Linux,
    // carriage return and line feed on Windows.
    return platform::TextModeLines(std::move(text));
}

namespace {

// Gives a written table its name and says so; on failure it is removed.
bool NameTable(AtomicFile& output, uint32_t frameNr)
{
    const std::string& fileName = output.FinalName();
    if (CommitOutput(output)) {
        LogInfo("Successfully created file '%s' for frame number %u", fileName.c_str(), frameNr);
        return true;
    }
    LogError("Cannot write data to file '%s' for frame number %u", fileName.c_str(), frameNr);
    RemoveFailedOutput(output);
    return false;
}

} // namespace

bool WriteParticles(const std::string& fileName, const std::shared_ptr<Frame>& frame, bool verify,
                    std::vector<PendingTable>* pending)
{
    // Everything is composed before the file is created, so a missing moment
    // leaves no file behind.
    bool ok = true;
    const std::optional<std::string> text = ParticleCsvText(frame, ok);
    if (!text)
        return ok;
    const uint32_t frameNr = frame->GetInfo().frameNr;
    auto output = std::make_unique<AtomicFile>(fileName);
    if (!output->Create()) {
        LogFileError("create", fileName, errno);
        LogError("Cannot open output file '%s'", fileName.c_str());
        return false;
    }
    const bool written = WriteAll(output->Fd(), *text);
    if (!written)
        LogFileError("write", fileName, errno);
    if (written && (verify || pending) && !output->CloseFd()) {
        LogFileError("write", fileName, errno);
    } else if (written && verify && !VerifyWrittenText(*output, *text)) {
        // Said by the check.
    } else if (written && pending) {
        pending->push_back({std::move(output), frameNr});
        return true;
    } else if (written) {
        return NameTable(*output, frameNr);
    }
    LogError("Cannot write data to file '%s' for frame number %u", fileName.c_str(), frameNr);
    RemoveFailedOutput(*output);
    return false;
}

bool NamePendingTable(PendingTable& table)
{
    return NameTable(*table.file, table.frameNr);
}

ParticleTables::ParticleTables(const KsfHeader& header_, std::string baseName_, bool skipExisting_, Take take_)
    : header(header_), baseName(std::move(baseName_)), skipExisting(skipExisting_), take(std::move(take_))
{
}

bool ParticleTables::HasTrajectories() const
{
    return header.version >= KsfVersion::Trajectories;
}

void ParticleTables::ReportNoTrajectories() const
{
    LogInfo("Old KSF file version (%04x) without trajectory data, skipping whole file.", unsigned(header.version));
}

void ParticleTables::TakeFrame(const StoredFrame& stored)
{
    const uint32_t i = stored.index;
    const uint32_t frameNr = stored.fields.frameNr;
    if (!(stored.fields.frameFlags & kKsfFrameFlagTrajectories)) {
        LogInfo("No trajectory data in frame for stack index %u, frame number %u, skipping this frame", i, frameNr);
        return;
    }
    const std::string fileName = baseName + "_" + std::to_string(frameNr) + ".particles" + kCsvExtension;
    if (!names.Claim(frameNr, i, fileName)) {
        ok = false;
        return;
    }
    if (skipExisting && KeepExistingOutput(fileName))
        return;
    // Done with before the next frame is read, as borrowing asks.
    const std::shared_ptr<Frame> frame = AssembleFrame(header, stored.record, stored.data, FrameData::Borrow);
    if (!frame) {
        LogError("Cannot reconstruct frame for stack index %u, frame number %u, skipping this frame", i, frameNr);
        ok = false;
        return;
    }
    if (!take(fileName, stored, frame))
        ok = false;
}

ParticleTables::Take ParticleTables::Writer(bool verify, std::vector<PendingTable>* pending)
{
    return [verify, pending](const std::string& fileName, const StoredFrame&, const std::shared_ptr<Frame>& frame) {
        return WriteParticles(fileName, frame, verify, pending);
    };
}

bool WalkParticleFrames(const std::string& inputPath, const std::string& baseName, const ParticleTables::Take& take,
                        bool skipExisting, Sha256* hash, bool* hashed,
                        const std::function<void(const StoredFrame&)>& seen)
{
    if (hashed)
        *hashed = false;
    KsfFileLoad reader(inputPath);
    if (hash)
        reader.HashInto(hash);
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", inputPath.c_str());
        return false;
    }
    ParticleTables tables(reader.header, baseName, skipExisting, take);
    if (!tables.HasTrajectories()) {
        tables.ReportNoTrajectories();
        reader.Close();
        return false;
    }
    bool result = true;
    const bool whole = WalkStoredFrames(
        reader, result, nullptr,
        [&](const StoredFrame& stored) {
            tables.TakeFrame(stored);
            return true;
        },
        seen);
    if (hash && hashed)
        *hashed = whole && reader.HashRest();
    reader.Close();
    return result && tables.Ok();
}

bool ExportParticles(const std::string& inputPath, const std::string& baseName, bool skipExisting, bool verify,
                     Sha256* hash, bool* hashed)
{
    return WalkParticleFrames(inputPath, baseName, ParticleTables::Writer(verify), skipExisting, hash, hashed);
}

} // namespace vela
