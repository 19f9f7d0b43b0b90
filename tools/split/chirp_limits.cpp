#include "chirp_limits.h"

#include <cmath>

// cv_chirp_table's measurement (fft_len 32768; the most power in 4
// consecutive samples), ratios on both sides of the search's.
const chirp_limit_row kChirpLimits[] = {
    {0.00050, 9041},  {0.00100, 14990}, {0.00130, 24767}, {0.00150, 43818},
    {0.00170, 189881}, {0.00190, 81377}, {0.00210, 33508}, {0.00250, 15395},
    {0.00300, 9187},  {0.00400, 5086},  {0.00600, 2686},  {0.00800, 1825},
};
const std::size_t kChirpLimitRows = sizeof kChirpLimits / sizeof kChirpLimits[0];

double chirp_dm_limit(double ratio) {
    const double d = ratio - kSearchChirpRatio;
    if (d == 0 || !std::isfinite(ratio)) return d == 0 ? HUGE_VAL : 0;
    // The rows on the same side of the search's ratio, as (ratio, limit x distance).
    const chirp_limit_row* below = nullptr;
    const chirp_limit_row* above = nullptr;
    for (std::size_t i = 0; i < kChirpLimitRows; i++) {
        const chirp_limit_row& r = kChirpLimits[i];
        if ((r.ratio - kSearchChirpRatio) * d <= 0) continue;
        if (r.ratio <= ratio && (!below || r.ratio > below->ratio)) below = &r;
        if (r.ratio >= ratio && (!above || r.ratio < above->ratio)) above = &r;
    }
    auto k = [](const chirp_limit_row* r) { return r->dm_index * std::fabs(r->ratio - kSearchChirpRatio); };
    double kv;
    if (below && above && above->ratio > below->ratio)
        kv = k(below) + (k(above) - k(below)) * (ratio - below->ratio) / (above->ratio - below->ratio);
    else if (below)
        kv = k(below);
    else if (above)
        kv = k(above);
    else
        return 0;
    return std::floor(kv / std::fabs(d));
}
