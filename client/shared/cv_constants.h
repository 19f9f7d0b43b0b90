// The numbers of the search that the client, the viewer and the tools share:
// one definition each.
#ifndef CV_CONSTANTS_H
#define CV_CONSTANTS_H

// Complex samples per second of the recording, the rate the high-pass
// filter and the viewer's telescope time count in.
constexpr double SAMPLE_RATE = 2.5e6;
// One-bit complex samples per raw data byte.
constexpr int SAMPLES_PER_BYTE = 4;
// Raw data bytes per second (625000).
constexpr double BYTE_RATE = SAMPLE_RATE / SAMPLES_PER_BYTE;
// Sampled bandwidth over sky frequency: the chirp's frequency term.
constexpr double BANDWIDTH_RATIO = 0.00176;
// Sky frequency of the band centre at the design point, in MHz.
constexpr double CENTER_FREQ_MHZ = 1420.0;
// DM indices per pc/cm^3 at the design point.
constexpr double DM_INDEX_PER_PC = 18.3;

constexpr double PI = 3.141592653589793;
// The design's 2 pi, in the high-pass filter's notch width and the
// viewer's swings; keeping it keeps their bits.
constexpr double TWO_PI_DESIGN = 6.2831852;

// Default single-pulse thresholds per coadd level 0 .. 10, in units of the
// mean noise power of one sample (single precision values).
constexpr int DEFAULT_THRESHOLD_LEVELS = 11;
inline constexpr float default_thresholds[DEFAULT_THRESHOLD_LEVELS] = {
    21.5f,      24.74865f, 30.015163f, 38.773586f, 53.662643f, 79.565605f,
    125.71365f, 209.8538f, 366.44672f, 662.9387f,  1232.2705f};
// The same threshold as the table writes it, as a double (21.5, 24.74865,
// ...): the value a work unit header carries as text; 0 outside 0 .. 10.
double default_threshold_as_written(int level);

// Fast folding threshold formula per search: intercept a and slope b per
// trial frequency of the threshold table.
constexpr double FFA_A_SHORT = 4.829341;
constexpr double FFA_B_SHORT = -5.36972e-05;
constexpr double FFA_A_LONG = 4.898856;
constexpr double FFA_B_LONG = -5.65047e-06;

// Lowest trial frequency of the fast folding search, in turns per buffer.
constexpr float DEFAULT_MIN_FREQ = 137.0f;

#endif
