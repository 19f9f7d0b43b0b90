// Owners of FFTW's resources: an array from fftwf_malloc and a plan, each
// released exactly once (fftwf_free, fftwf_destroy_plan) by its owner.
#ifndef CV_FFT_H
#define CV_FFT_H

#include <cstddef>
#include <utility>

#include <fftw3.h>

class fft_array {
public:
    fft_array() = default;
    // n complex values, or none (get() null) when FFTW cannot allocate them.
    explicit fft_array(std::size_t n)
        : p_(static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)))) {}
    ~fft_array() { fftwf_free(p_); }
    fft_array(fft_array&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    fft_array& operator=(fft_array&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    fft_array(const fft_array&) = delete;
    fft_array& operator=(const fft_array&) = delete;

    fftwf_complex* get() const { return p_; }
    float* floats() const { return &p_[0][0]; }

private:
    fftwf_complex* p_ = nullptr;
};

class fft_plan {
public:
    fft_plan() = default;
    explicit fft_plan(fftwf_plan p) : p_(p) {}
    ~fft_plan() {
        if (p_) fftwf_destroy_plan(p_);
    }
    fft_plan(fft_plan&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    fft_plan& operator=(fft_plan&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    fft_plan(const fft_plan&) = delete;
    fft_plan& operator=(const fft_plan&) = delete;

    fftwf_plan get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    fftwf_plan p_ = nullptr;
};

#endif
