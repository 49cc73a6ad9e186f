#pragma once

#include "frame/Frame.h"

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
bool ExportParticles(const std::string& inputPath, const std::string& baseName, bool skipExisting = false);

// Writes the CSV file of one assembled frame. A frame without embedded
// metadata has no moments and gives no file (true). A file whose writing
// fails is removed: no half-written CSV stays behind. The file is written
// under a temporary name and renamed once whole.
bool WriteParticles(const std::string& fileName, const std::shared_ptr<Frame>& frame);

// A real number as the CSV holds it: 17 significant digits in the shortest
// of fixed and scientific form, trailing zeros dropped, a point as decimal
// separator whatever the user's locale.
std::string FormatCsvReal(double value);

} // namespace vela
