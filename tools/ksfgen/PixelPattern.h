#pragma once

// Picture contents other than the ramp, for measuring what compression does
// to recordings that look like a camera's: the ramp is a handful of
// arithmetic steps per pixel and compresses like nothing a camera records.
//
//   natural    smooth structure (a few wide blobs, gradients and a faint
//              ripple, all drifting slowly from frame to frame) with shot
//              noise whose variance grows with the signal, as photon noise
//              does, and a little read noise;
//   particles  a few hundred small Gaussian spots per 2048 x 2048 pixels,
//              each moving by about a pixel a frame, on a dark background
//              (a low offset and small read noise).
//
// Both are pseudo-random but fixed: the same size, range and frame give the
// same samples, whichever order frames or rows are asked for in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ksfgen {

enum class Pattern {
    Ramp,      // PixelValue: a public function of frame, column and row
    Natural,
    Particles,
};

std::optional<Pattern> ParsePattern(const std::string& name);
const char* PatternName(Pattern pattern);

class PatternRenderer {
public:
    // Receives each row of a frame, top to bottom: `width` samples.
    using RowSink = std::function<void(uint32_t y, const uint32_t* samples)>;

    // Samples run from 0 to `maxValue`. `pattern` is Natural or Particles.
    PatternRenderer(Pattern pattern, uint32_t width, uint32_t height, uint32_t maxValue);

    void Render(uint32_t frameIndex, const RowSink& sink) const;

    // Where the particles pattern puts its background, and how many spots a
    // frame of this size holds: what a reader of the frames may rely on.
    float BackgroundLevel() const { return offset; }
    size_t ParticleCount() const { return particles.size(); }

private:
    struct Particle {
        float x, y;   // position in frame 0, pixels
        float vx, vy; // pixels per frame
        float sigma;  // spot radius (standard deviation), pixels
        float peak;   // signal above the background at the centre
    };
    struct Blob {
        float cx, cy, sx, sy; // centre and widths as fractions of the frame
        float amplitude;      // fraction of the range; negative: a dip
        float phase;          // of its slow drift
    };

    void RenderNatural(uint32_t frameIndex, const RowSink& sink) const;
    void RenderParticles(uint32_t frameIndex, const RowSink& sink) const;
    // Turns one row of noise-free signal into samples: shot noise of
    // variance (signal - offset) * electronGain plus read noise. `deviates`
    // is scratch space.
    void AddNoise(const float* signal, std::vector<float>& deviates, uint32_t* out, uint64_t seed) const;

    Pattern pattern;
    uint32_t width;
    uint32_t height;
    uint32_t maxValue;
    float top;          // the largest float not above maxValue: samples are clamped to it
    bool wideSamples;   // maxValue beyond int32_t: a slower conversion
    float offset;       // dark level
    float electronGain; // sample units per photo-electron
    float readVariance;
    std::vector<Blob> blobs;
    std::vector<Particle> particles;
};

} // namespace ksfgen
