#include "chirp_measure.h"

#include <algorithm>
#include <complex>
#include <memory>
#include <vector>

#include "chirp_limits.h"
#include "cv_client.h"
#include "cv_inject.h"
#include "cv_shmem.h"

namespace {

// The search's own engine on a private state record: one chirp row, plans
// made without measuring (no wisdom file is read or written).
class engine {
public:
    explicit engine(int n) : n_(n), shm_(new cv_shmem()) {
        construct_state(shm_->state);
        saved_ = client.shmem;
        client.shmem = shm_.get();
        state_t& st = shm_->state;
        st.fft_len = n;
        st.dm_chunk_large = 1;
        sci().init(false);
    }
    ~engine() {
        sci().release_fft();
        client.shmem = saved_;
    }
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // Peak of the power series of a one-sample pulse dispersed at dm with
    // ratio, de-dispersed by the search at dm.
    double peak(double ratio, int dm, int window) {
        std::vector<std::complex<float>> sig(static_cast<std::size_t>(n_)), x(static_cast<std::size_t>(n_));
        // A quarter in, so that a shift either way stays in the kept half.
        sig[static_cast<std::size_t>(n_ / 4)] = std::complex<float>(1, 0);
        disperse_and_add(x, sig, dm, 1, ratio);
        Science& s = sci();
        for (int i = 0; i < n_; i++) {
            s.fwd_buf()[i][0] = x[static_cast<std::size_t>(i)].real();
            s.fwd_buf()[i][1] = x[static_cast<std::size_t>(i)].imag();
        }
        s.forward_fft();
        s.build_chirp_table(dm);
        s.dedisperse(0, 1, p_);
        const std::vector<float>& p = p_;
        double best = 0, sum = 0;
        for (int i = 0; i < n_ / 2; i++) {
            sum += p[static_cast<std::size_t>(i)];
            if (i >= window) sum -= p[static_cast<std::size_t>(i - window)];
            best = std::max(best, sum);
        }
        return best;
    }

private:
    Science& sci() { return client.science; }
    int n_;
    std::unique_ptr<cv_shmem> shm_;
    std::vector<float> p_;
    cv_shmem* saved_ = nullptr;
};

}  // namespace

double chirp_peak_fraction(double ratio, int dm_index, int window, int fft_len) {
    engine e(fft_len);
    const double ref = e.peak(kSearchChirpRatio, dm_index, window);
    return ref > 0 ? e.peak(ratio, dm_index, window) / ref : 0;
}

int chirp_dm_limit_measured(double ratio, int window, double keep, int cap, int fft_len) {
    engine e(fft_len);
    auto kept = [&](int dm) {
        const double ref = e.peak(kSearchChirpRatio, dm, window);
        return ref > 0 && e.peak(ratio, dm, window) / ref >= keep;
    };
    int lo = 1, hi = 1;
    while (hi < cap && kept(hi)) {
        lo = hi;
        hi = std::min(cap, hi * 2);
    }
    if (hi >= cap && kept(cap)) return cap;
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        (kept(mid) ? lo : hi) = mid;
    }
    return lo;
}
