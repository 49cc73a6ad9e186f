#pragma once

#include "app/StoredFrames.h"
#include "common/Sha256.h"
#include "frame/Frame.h"

#include <functional>
#include <optional>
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

// The stored frames of `inputPath` that carry trajectories, each assembled
// and handed to `take` with the name of its CSV file, as the export names
// and refuses them. False when any frame or `take` failed.
bool WalkParticleFrames(const std::string& inputPath, const std::string& baseName,
                        const std::function<bool(const std::string& fileName, const StoredFrame& stored,
                                                 const std::shared_ptr<Frame>& frame)>& take,
                        bool skipExisting = false, Sha256* hash = nullptr, bool* hashed = nullptr);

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
bool WriteParticles(const std::string& fileName, const std::shared_ptr<Frame>& frame, bool verify = false);

// A real number as the CSV holds it: 17 significant digits in the shortest
// of fixed and scientific form, trailing zeros dropped, a point as decimal
// separator whatever the user's locale.
std::string FormatCsvReal(double value);

} // namespace vela
