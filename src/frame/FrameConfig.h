#pragma once

#include "bitmap/Allocator.h"
#include "bitmap/BitmapFormat.h"
#include "frame/Region.h"

#include <cstdint>
#include <vector>

namespace vela {

// How a frame was acquired. The frame processor compares the configurations
// of consecutive frames to decide whether its per-ROI buffers still fit.
struct FrameConfig {
    uint64_t frameBytes = 0;
    uint16_t roiCount = 0; // also the capacity of the driver's descriptor
    bool hasMetadata = false;
    Region region{};
    BitmapFormat format;
    // Known without decoding: the one full region of a frame without
    // embedded metadata; empty otherwise.
    std::vector<Region> rois;
    AllocatorKind allocatorKind = AllocatorKind::Default;
};

// Every field equal; pixel and data type are not compared because they
// follow from the image format.
bool operator==(const FrameConfig& a, const FrameConfig& b);

// The values that came with one frame.
struct FrameInfo {
    uint32_t frameNr = 0;
    uint64_t bofTime = 0;
    uint64_t eofTime = 0;
    uint32_t readoutTime = 0;
    uint32_t expTime = 0;
    float colorWbScaleRed = 1.0f;
    float colorWbScaleGreen = 1.0f;
    float colorWbScaleBlue = 1.0f;
};

struct TrajectoryPoint {
    uint8_t valid = 0;
    uint16_t x = 0;
    uint16_t y = 0;
};

struct Trajectory {
    uint16_t roiNr = 0;
    uint32_t particleId = 0;
    uint32_t lifetime = 0;
    uint32_t pointCount = 0;
    std::vector<TrajectoryPoint> points; // pointCount entries; point 0 is this frame's position
};

struct TrajectoryData {
    uint32_t maxTrajectories = 0;
    uint32_t maxTrajectoryPoints = 0;
    uint32_t trajectoryCount = 0;
    std::vector<Trajectory> trajectories;
};

} // namespace vela
