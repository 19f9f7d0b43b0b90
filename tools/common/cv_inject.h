// Injected signals for the work unit makers: a generator whose stream the
// seed fixes on every platform, pulses of envelope-modulated noise, and the
// dispersion that the search's de-dispersion undoes.
#ifndef CV_INJECT_H
#define CV_INJECT_H

#include <complex>
#include <cstdint>
#include <vector>

#include "cv_constants.h"

// splitmix64 (the standard distributions differ between platforms).
struct inject_rng {
    uint64_t s;
    explicit inject_rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    // Two independent standard normal values (Box-Muller).
    void gauss2(double& a, double& b);
};

// Adds complex Gaussian noise of rms amp per component over the samples
// [start, start + width) (a broadband pulse).
void add_pulse(std::vector<std::complex<float>>& sig, double start, double width, double amp, inject_rng& rng);

// The search's chirp ratio of sampled bandwidth to sky frequency.
constexpr double kChirpRatio = BANDWIDTH_RATIO;

// Adds sig dispersed at DM index dm to total: its spectrum (one transform
// over the whole length) times conj(c) for sign +1, c for sign -1, where
// c(f) = exp(i pi dm f^2 / (1 + ratio f)), f in cycles per sample in
// [-0.5, 0.5). With ratio kChirpRatio the search's de-dispersion at dm and
// sign refocuses it exactly.
void disperse_and_add(std::vector<std::complex<float>>& total, const std::vector<std::complex<float>>& sig,
                      double dm, int sign, double ratio = kChirpRatio);

#endif
