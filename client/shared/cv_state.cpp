/*
 * Sets the search's starting defaults in a record the caller has already zeroed; names,
 * coordinates and other fields not assigned here keep their contents.
 */
#include "cv_state.h"

#include <cmath>
#include <initializer_list>
#include <limits>

void construct_state(state_t& st) {
    st.datasize = 8388608;
    st.dm_low = 1;
    st.dm_hi = 15000;
    st.dm_chunk_large = 128;
    st.dm_chunk_small = 8;
    st.fft_len = 32768;
    st.max_coadd = 10;
    for (int s = 0; s < st.max_coadd; s++) {
        st.thresh[s] = default_thresholds[s];
        // Below every finite power, so a first finite sample compares as stronger.
        st.best_pulses[s].peak_power = -std::numeric_limits<double>::infinity();
        st.best_pulses[s].period = -1.0;
        st.best_pulses[s].num_std_devs = -100.0;
        st.best_pulses[s].ffa_scale = 0;
    }
    // An absolute DM index, hence dm_low, which must be set first; the small chunk and DM
    // positions below are offsets from zero.
    st.dm_chunk_large_now = st.dm_low;
    st.dm_sign = 1;
    st.min_freq = DEFAULT_MIN_FREQ;
    // The positions and counts start at zero also in a record that held others.
    for (int32_t state_t::*f : {&state_t::data_chunk_now, &state_t::dm_chunk_small_now, &state_t::dm_now,
                                &state_t::sub_buffer, &state_t::fold_buf_loc_short,
                                &state_t::fold_buf_loc_long, &state_t::result_count_single,
                                &state_t::result_count_rep})
        st.*f = 0;
    st.freq = 0;
    st.frac_done = 0;
}
