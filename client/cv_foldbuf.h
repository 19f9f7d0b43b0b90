// Feeding the fold buffers from the coadded power series.
#ifndef CV_FOLDBUF_H
#define CV_FOLDBUF_H

// Called at coadd level `level` after the single-pulse scan, before the
// series is halved; count = fft_len >> (level + 1).
void feed_fold_buffers(int level, const float* series, int count);

#endif
