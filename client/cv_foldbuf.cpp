// Feeding the fold buffers from the coadded power series.
#include "cv_foldbuf.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cv_client.h"
#include "cv_options.h"

namespace {

// Appends count samples at loc; whatever would pass the buffer's end is cut,
// so no state (restored or odd-sized work unit) can write out of bounds.
void append(std::vector<float>& buf, int32_t& loc, const float* series, int count) {
    if (count <= 0) return;
    const long size = static_cast<long>(buf.size());
    if (loc < 0 || loc >= size) return;
    const int n = static_cast<int>(std::min<long>(count, size - loc));
    std::copy(series, series + n, buf.begin() + loc);
    loc += n;
}

}  // namespace

void feed_fold_buffers(int level, const float* series, int count) {
    state_t& st = cv_state();
    if (st.dm_sign != 1 || st.dm_now != opt.fold_dm) return;
    if (level == st.fold_level_large && st.dm_chunk_small_now == opt.fold_dm_chunk_small) {
        append(client.fold_buf_long, st.fold_buf_loc_long, series, count);
        // The final half transform never reaches the series; the repeated
        // last block makes the long buffer exactly full.
        if (st.data_chunk_now == st.datasize - st.fft_len / 4)
            append(client.fold_buf_long, st.fold_buf_loc_long, series, count);
    }
    if (level == st.fold_level_small && st.data_chunk_now < st.fold_buf_bytes_short)
        append(client.fold_buf_short, st.fold_buf_loc_short, series, count);
}
