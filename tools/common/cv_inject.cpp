/*
 * Makes artificial signals: add_pulse puts noise into a sample buffer, and disperse_and_add smears
 * such a buffer in the frequency domain and adds it to a running total. Each draw advances the
 * inject_rng passed in, so the order of calls on one generator decides the samples.
 */
#include "cv_inject.h"

#include <cmath>

#include <fftw3.h>

#include "cv_chirp.h"
#include "cv_constants.h"

void inject_rng::gauss2(double& a, double& b) {
    // uniform never gives 0, so the logarithm is finite. Drawing r after t would change the values
    // a seed produces.
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double t = 2.0 * PI * uniform();
    a = r * std::cos(t);
    b = r * std::sin(t);
}

void add_pulse(std::vector<std::complex<float>>& sig, double start, double width, double amp, inject_rng& rng) {
    const long long n = static_cast<long long>(sig.size());
    const long long first = static_cast<long long>(std::ceil(start));
    // Rounding both ends up selects start <= t < start + width: start 2.5 and width 3 cover
    // samples 3, 4 and 5.
    const long long last = static_cast<long long>(std::ceil(start + width));  // exclusive
    for (long long t = first; t < last; t++) {
        // Skipped before drawing, so a pulse cut off by the buffer's edge uses fewer random
        // numbers.
        if (t < 0 || t >= n) continue;
        double a, b;
        rng.gauss2(a, b);
        sig[t] += std::complex<float>(static_cast<float>(amp * a), static_cast<float>(amp * b));
    }
}

// total must be at least as long as sig. The dispersion is circular: what is pushed past one end
// comes back at the other.
void disperse_and_add(std::vector<std::complex<float>>& total, const std::vector<std::complex<float>>& sig,
                      double dm, int sign, double ratio) {
    const size_t n = sig.size();
    fftwf_complex* buf = fftwf_alloc_complex(n);
    for (size_t i = 0; i < n; i++) {
        buf[i][0] = static_cast<float>(sig[i].real());
        buf[i][1] = static_cast<float>(sig[i].imag());
    }
    // FFTW_ESTIMATE leaves buf alone while planning; a measuring plan would overwrite the samples.
    fftwf_plan fwd = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(fwd);
    for (size_t j = 0; j < n; j++) {
        const double phase = chirp_phase(dm, bin_frequency(static_cast<long>(j), static_cast<long>(n)), ratio);
        // conj(c) for sign +1, c for sign -1.
        const double ph = sign > 0 ? -phase : phase;
        const double c = std::cos(ph), s = std::sin(ph);
        const double re = buf[j][0], im = buf[j][1];
        buf[j][0] = static_cast<float>(re * c - im * s);
        buf[j][1] = static_cast<float>(re * s + im * c);
    }
    fftwf_execute(inv);
    // FFTW does not normalise, so the forward and backward pair multiplies by n.
    const double scale = 1.0 / static_cast<double>(n);
    for (size_t i = 0; i < n; i++)
        total[i] += std::complex<float>(static_cast<float>(buf[i][0] * scale), static_cast<float>(buf[i][1] * scale));
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(buf);
}
