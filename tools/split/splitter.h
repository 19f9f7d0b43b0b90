// The splitter: GUPPI RAW recordings into work units. One stream per channel
// and polarisation, quantised to one bit per component (sign after removing
// the block mean), cut into work units that overlap by half a transform.
#ifndef CV_SPLITTER_H
#define CV_SPLITTER_H

#include <string>
#include <vector>

#include "cv_wu_kit.h"

struct split_options {
    std::vector<std::string> files;  // the recording, in any order
    std::string out_dir;
    std::string name;                // empty: from the first file's name
    long chan = -1;                  // -1: every channel
    int pol = -1;                    // -1: both
    long long datasize = 32768;      // raw bytes per work unit (4 samples a byte)
    analysis_options analysis;
    bool force = false;              // split even where the chirp costs more than 10 %
    double sample_rate = 0;          // > 0: the rate of every channel, whatever the header says
    long long piece_bytes = 1 << 20; // a block's share of a channel is read in pieces of at most this
};

struct split_report {
    std::string name;
    long long work_units = 0;
    long long blocks = 0;            // blocks read
    long long dropped_blocks = 0;    // missing from the PKTIDX sequence (a partial block counts whole)
    long long gap_samples = 0;       // samples per channel missing in those gaps
    long long bytes_read = 0;        // payload bytes read
    long long left_out = 0;          // samples at span ends too few for a work unit
    double sample_rate = 0;
    double worst_ratio = 0;          // chirp ratio of the split channel farthest from the search's
    double dm_limit = 0;             // highest DM index under 10 % loss there (infinite when equal)
    bool dm_refused = false;         // failed because the DM range passes dm_limit
    bool position_unknown = false;   // the recording gives no sky position
    std::string manifest;            // path of the manifest written
};

// Splits the recording. The work units and the manifest are written into a
// staging folder inside out_dir (".NAME.staging-PID") and moved into out_dir
// when all are written, so a failed or killed run changes none of the files
// there. A run holds a lock on its staging folder; a later run of the same
// name clears what a killed one left (staging folders nobody holds,
// NAME_*.part files). On failure returns false with a
// one-line reason; out_dir is then as it was (removed again when this run
// made it).
bool split_recording(const split_options& opt, split_report& report, std::string& error);

// The recording name of a file: its base name without ".raw" and without a
// trailing ".NNNN" file number, reduced to letters, digits and "._+-".
std::string recording_name(const std::string& path);


// The text a work unit's recorder_cfg name carries when the recording gives
// no sky position (its RA and Dec are then 0).
extern const char* const kPositionUnknownRecorder;

#endif
