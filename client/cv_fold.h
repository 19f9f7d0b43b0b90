// Pieces of the fast folding search that tests drive directly.
#ifndef CV_FOLD_H
#define CV_FOLD_H

#include <string>
#include <vector>

#include "cv_constants.h"  // the threshold formula's constants

// Calibration buckets, built once per process, accumulated over searches.
extern std::vector<int> lcgf_bounds;
extern std::vector<float> lcgf_max_z;
extern std::vector<int> lcgf_count;

void build_lcgf_bounds(std::vector<int>& bounds, float min_freq, int size);
// Name of the calibration file for a DM-chunk width.
std::string lcgf_file_name(int dm_chunk);

// Folds nturns turns of period p into prof[0 .. nbins-1] (zeroed first):
// prof[j] sums buf[base + trunc(t*p + 0.5 + j)] over t in turn order,
// skipping indices at or past end. Both give identical sums.
void fold_profile(const float* buf, long base, long end, float p, int nbins, int nturns,
                  float* prof);
void fold_profile_plain(const float* buf, long base, long end, float p, int nbins, int nturns,
                        float* prof);

// One fold of fold_profile's kind per job, all in one pass over the turns:
// the folds of neighbouring frequencies read nearly the same samples, so the
// buffer streams through the cache once for all of them. Each profile gets
// the sums fold_profile gives it alone.
struct fold_job {
    float p;
    int nbins;
    int nturns;
    float* prof;
};
void fold_profiles(const float* buf, long base, long end, fold_job* jobs, int count);

#endif
