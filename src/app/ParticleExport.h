#pragma once

#include "app/OutputFile.h"
#include "app/StoredFrames.h"
#include "common/Sha256.h"
#include "frame/Frame.h"

#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>

namespace vela {

// Particle CSV export ("--csv-particles"): one CSV file per stored frame that
// carries trajectories, named baseName + "_" + frame number + ".particles.csv".
// Each line is one tracked particle: where it is now (the first point of its
// trajectory), the two intensity moments of its ROI, its lifetime and its
// trajectory length.

// Exports every stored frame of the KSF file `inputPath`; `baseName` is the
// path without its ".ksf". True when every frame went well; frames without
// trajectories or without embedded metadata are not failures. With
// `skipExisting`, a frame whose CSV file is already there is left alone.
// With `verify`, each file is read back before it gets its name.
// With `hash`, the recording is hashed while it is read; `hashed` says
// whether it was read to its end (then `hash` holds the whole file).
bool ExportParticles(const std::string& inputPath, const std::string& baseName, bool skipExisting = false,
                     bool verify = false, Sha256* hash = nullptr, bool* hashed = nullptr);

// A particle table written and closed under its temporary name, not yet
// named (see WriteParticles).
struct PendingTable {
    std::unique_ptr<AtomicFile> file; // closed, not yet named
    uint32_t frameNr;
    size_t heldLines = 0; // lines held for the recording before its own line
};

// The particle tables of one recording, frame by frame, named and refused
// as the export names and refuses them, each frame with trajectories
// assembled and handed to `take`. A conversion that reads the recording for
// its pages hands each frame here too, so the recording is read once.
class ParticleTables {
public:
    using Take = std::function<bool(const std::string& fileName, const StoredFrame& stored,
                                    const std::shared_ptr<Frame>& frame)>;
    ParticleTables(const KsfHeader& header, std::string baseName, bool skipExisting, Take take);

    // Trajectory blocks exist from format version 5 on; without them the
    // recording cannot be exported: ReportNoTrajectories says so.
    bool HasTrajectories() const;
    void ReportNoTrajectories() const;
    // A stored frame numbered other than 0, in stored order.
    void TakeFrame(const StoredFrame& stored);
    // False once a frame failed.
    bool Ok() const { return ok; }

    // Writes each table (WriteParticles), read back first with `verify`;
    // with `pending`, leaves them unnamed there.
    static Take Writer(bool verify, std::vector<PendingTable>* pending = nullptr);

private:
    KsfHeader header;
    std::string baseName;
    bool skipExisting;
    Take take;
    FrameOutputNames names;
    bool ok = true;
};

// The stored frames of `inputPath`, walked for their particle tables; `seen`
// is shown every frame read (see WalkStoredFrames). False when any frame or
// `take` failed.
bool WalkParticleFrames(const std::string& inputPath, const std::string& baseName, const ParticleTables::Take& take,
                        bool skipExisting = false, Sha256* hash = nullptr, bool* hashed = nullptr,
                        const std::function<void(const StoredFrame&)>& seen = nullptr);

// The CSV text of one assembled frame, lines ended as the platform's text
// files end them. Empty with `ok` true for a frame without embedded metadata
// (no moments, no file); empty with `ok` false (logged) when it cannot be
// composed.
std::optional<std::string> ParticleCsvText(const std::shared_ptr<Frame>& frame, bool& ok);

// Writes the CSV file of one assembled frame. A frame without embedded
// metadata has no moments and gives no file (true). A file whose writing
// fails is removed: no half-written CSV stays behind. The file is written
// under a temporary name and renamed once whole; with `verify`, only once it
// reads back as written.
// With `pending`, the file is written and closed under its temporary name
// and added there instead of being named: NamePendingTables names them (the
// tables of a recording whose pages failed are dropped with the list).
bool WriteParticles(const std::string& fileName, const std::shared_ptr<Frame>& frame, bool verify = false,
                    std::vector<PendingTable>* pending = nullptr);
// Names a pending table with its line. False when it cannot be named
// (logged, removed).
bool NamePendingTable(PendingTable& table);

// A real number as the CSV holds it: 17 significant digits in the shortest
// of fixed and scientific form, trailing zeros dropped, a point as decimal
// separator whatever the user's locale.
std::string FormatCsvReal(double value);

} // namespace vela
