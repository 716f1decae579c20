// Deterministic sensor noise for analyser tests and benchmarks: uniform in [-a, a),
// the same sequence on every host for a given seed (splitmix64).
#pragma once

#include <cstdint>

namespace fakes {

class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  double Next(double a) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0) * a;
  }

 private:
  uint64_t state_;
};

}  // namespace fakes
