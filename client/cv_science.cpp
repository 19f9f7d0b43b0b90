// De-dispersion engine (placeholder definitions; replaced below).
#include "cv_client.h"

void Science::init() {}
void Science::load_wisdom() {}
void Science::save_wisdom() {}
void Science::build_chirp_table(int) {}
void Science::convert_raw_data() {}
void Science::forward_fft() {}
void Science::high_pass_filter() {}
void Science::dedisperse(int, int) {}
void Science::release_fft() {}
int unpack_samples(const unsigned char*, fftwf_complex*, int n) { return n % 8 ? -1 : 0; }
void coadd_pairs(float* series, int n) {
    for (int k = 0; k < n / 2; ++k) series[k] = series[2 * k] + series[2 * k + 1];
}
