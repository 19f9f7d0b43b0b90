// Owners of FFTW's resources: an array from fftwf_malloc and a plan, each
// released exactly once (fftwf_free, fftwf_destroy_plan) by its owner.
#ifndef CV_FFT_H
#define CV_FFT_H

#include <cstddef>
#include <utility>

#include <fftw3.h>

// One FFTW resource of type T, released with release (which takes null).
template <class T, void (*release)(T)>
class fft_owner {
public:
    fft_owner() = default;
    explicit fft_owner(T p) : p_(p) {}
    ~fft_owner() { release(p_); }
    fft_owner(fft_owner&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    fft_owner& operator=(fft_owner&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    fft_owner(const fft_owner&) = delete;
    fft_owner& operator=(const fft_owner&) = delete;

    T get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T p_ = nullptr;
};

inline void free_fft_array(fftwf_complex* p) { fftwf_free(p); }
inline void destroy_fft_plan(fftwf_plan p) {
    if (p) fftwf_destroy_plan(p);
}

using fft_plan = fft_owner<fftwf_plan, destroy_fft_plan>;

// n complex values from fftwf_malloc, or none (get() null) when FFTW cannot
// allocate them.
class fft_array : public fft_owner<fftwf_complex*, free_fft_array> {
public:
    fft_array() = default;
    explicit fft_array(std::size_t n)
        : fft_owner(static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)))) {}
    float* floats() const { return &get()[0][0]; }
};

#endif
