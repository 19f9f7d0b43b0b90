// cv_split: GUPPI RAW recordings into work units, one stream per channel and
// polarisation, with a manifest of what each work unit holds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chirp_limits.h"
#include "cv_cli.h"
#include "guppi.h"
#include "splitter.h"

namespace {

// The option table the argument parser works from. Each row here needs a matching branch in
// parse_args: a key that no branch there takes goes to opt.analysis.set and is refused if that
// does not know it either.
cli::program make_program() {
    std::vector<cli::option> rows = {
        cli::text(""),
        {"--out", "DIR", "folder for the work units (made when missing)"},
        {"--chan", "N|all", "channel to split (default all)"},
        {"--pol", "0|1|both", "polarisation (default both)"},
        {"--datasize", "BYTES", "raw bytes per work unit (default 32768, 4 samples a\nbyte; a multiple of fft-len/8)"},
        {"--name", "TEXT", "recording name in the file names (default: the first\nfile's name without .NNNN.raw)"},
        {"--force", "", "split even when the DM range passes the chirp limit"},
        {"--sample-rate", "HZ",
         "complex samples per second of every channel, instead\n"
         "of the header's CHAN_BW, OBSBW and TBIN (for headers\n"
         "whose rate keys contradict each other; 1e3 .. 1e10)"},
        cli::text("Analysis configuration (as cv_mkwu):"),
    };
    // The analysis rows come from analysis_options, the same class that later takes their values
    // through set, so an analysis option added there shows up in this help without a change here.
    for (const cli::option& o : analysis_options::cli_options()) rows.push_back(o);
    rows.push_back(cli::text("\nThe search's chirp assumes a ratio 0.00176 of bandwidth to sky frequency. For\n"
                        "another ratio cv_split prints the highest DM index at which that costs less\n"
                        "than 10 % of a pulse's peak power (measured by injection; README) and refuses\n"
                        "a DM range above it unless --force."));
    return {"cv_split", "Usage: cv_split RECORDING... --out DIR [options]",
            "Reads a GUPPI RAW recording (8-bit complex, two polarisations; several files\n"
            "of one recording are read as one stream in PKTIDX order, block overlaps\n"
            "removed) and writes work units DIR/NAME_CHAN_POL_N.wu: consecutive samples of\n"
            "one channel and polarisation, one bit per component (the sign after removing\n"
            "the block mean), the header from the recording (start and end time, sky\n"
            "position, the channel's centre frequency, the sample rate |CHAN_BW| MHz).\n"
            "Consecutive work units overlap by half a transform, so a pulse cut at a\n"
            "boundary is whole in one of them. A block starts at sample PKTIDX x PKTSIZE /\n"
            "(OBSNCHAN x 4) where the header has PKTSIZE, else at its block number from the\n"
            "PKTIDX step (PIPERBLK or the smallest step seen). Dropped packets or blocks (a\n"
            "jump in PKTIDX) end a work unit; the next starts after the gap.\n"
            "DIR/NAME_manifest.csv lists file, channel, pol, first sample (from the\n"
            "recording's start time), samples, start MJD, start in seconds, RA (hours), Dec\n"
            "(degrees), the blocks dropped just before the work unit (a partial block counts\n"
            "as one) and SRC_NAME. At the end of a span the rest goes into a shorter work\n"
            "unit when it fills at least one transform. A recording without RA_STR/DEC_STR\n"
            "(or RA/DEC) is split with the position unknown: the manifest leaves RA and Dec\n"
            "empty, the work units hold RA 0 and Dec 0 and a recorder name ending in\n"
            "\"position unknown\". The files are written into DIR/.NAME.staging-PID and\n"
            "moved into DIR when all are written; a failed run leaves DIR as it was.",
            rows,
            "Exit status: 0 written; 1 the recording cannot be read or is invalid, or a work\n"
            "unit cannot be written (nothing of the run is left then); 2 wrong arguments\n"
            "(among them analysis options the search would refuse);\n"
            "3 the DM range passes the chirp limit (without --force).",
            true};
}

// Callers carry on as if this cannot return: after a failed parse the next statement would store a
// half-read value. It must therefore end the process on every path.
[[noreturn]] void fail_args(const std::string& what) { cli::usage_error("cv_split", what); }

// The options, in the order given.
split_options parse_args(int argc, char** argv) {
    // Only the syntax is settled here; the meaning and range of each value are checked in the loop
    // below, and the checks that need several options at once follow after it.
    const cli::args a(cli::last_counts(make_program()), argc, argv);
    split_options opt;
    opt.files = a.positional();
    opt.force = a.has("--force");
    // Each pair overwrites what an earlier one stored, so if a key occurs twice in given() the
    // later value stands.
    for (const auto& kv : a.given()) {
        // Drops the two leading dashes, so "--chan" is compared as "chan". The analysis options
        // expect their keys in this short form too.
        const std::string key = kv.first.substr(2), &val = kv.second;
        std::string error;
        if (key == "force") {
            continue;
        } else if (key == "out") {
            opt.out_dir = val;
        } else if (key == "name") {
            opt.name = recording_name(val);
        } else if (key == "chan") {
            if (val == "all") {
                // -1 stands for all channels, and for both polarisations below. Real numbers start
                // at 0, so the two cannot be confused.
                opt.chan = -1;
            } else {
                long long c = 0;
                // No recording has been opened yet, so the channel cannot be held against its
                // channel count here. The fixed bound at least keeps the cast to long exact where
                // long has 32 bits.
                if (!parse_int(key, val, c, error) || c < 0 || c > 1000000)
                    fail_args("--chan: a channel number or all, not " + val);
                opt.chan = static_cast<long>(c);
            }
        } else if (key == "pol") {
            if (val == "0" || val == "1") opt.pol = val[0] - '0';
            else if (val == "both") opt.pol = -1;
            else fail_args("--pol: 0, 1 or both, not " + val);
        } else if (key == "datasize") {
            if (!parse_int(key, val, opt.datasize, error)) fail_args(error);
        } else if (key == "sample-rate") {
            if (!parse_double(key, val, opt.sample_rate, error)) fail_args(error);
            // Written as a negated range so that a NaN is refused as well, since every comparison
            // with NaN is false. The bounds are the ones guppi::interpret applies to the rate it
            // ends up with.
            if (!(opt.sample_rate >= guppi::kMinSampleRate && opt.sample_rate <= guppi::kMaxSampleRate))
                fail_args("--sample-rate must be 1e3 .. 1e10 samples per second, not " + val);
        } else if (opt.analysis.set(key, val, error) != 1) {
            // An empty error means that set gave no reason, which is reported as an unknown
            // option; otherwise its own text about the bad value is shown.
            fail_args(error.empty() ? "unknown option --" + key : error);
        }
    }
    // Required arguments can only be judged after the loop, because options may come in any order.
    if (opt.files.empty()) fail_args("no recording given");
    if (opt.out_dir.empty()) fail_args("--out DIR is required");
    std::string error;
    // This has to wait for the final datasize: in "--fft-len N --datasize M" the first option is
    // stored before the second is known, and the two must fit together.
    if (!opt.analysis.check(opt.datasize, error)) fail_args(error);
    return opt;
}

}  // namespace

// Wrong arguments end the process inside parse_args, so the statuses returned here concern the
// recording and the output only. The report is filled by split_recording and is read even after a
// failure.
int main(int argc, char** argv) {
    const split_options opt = parse_args(argc, argv);
    split_report rep;
    std::string error;
    const bool ok = split_recording(opt, rep, error);
    if (!ok) {
        std::fprintf(stderr, "cv_split: %s\n", error.c_str());
        // A refused DM range is also a failed split; the flag in the report is what tells status
        // 3, which --force can get past, from status 1.
        return rep.dm_refused ? 3 : 1;
    }
    // Goes to stderr although the run succeeded, so the summary on stdout keeps its form and the
    // exit status stays 0.
    if (rep.position_unknown)
        std::fprintf(stderr, "cv_split: the recording gives no sky position (no RA_STR/DEC_STR, RA/DEC): split with "
                             "the position unknown (manifest RA and Dec empty, work units at RA 0, Dec 0 with \"%s\")\n",
                     kPositionUnknownRecorder);
    std::printf("recording %s: %lld blocks read, %lld dropped", rep.name.c_str(), rep.blocks, rep.dropped_blocks);
    if (rep.gap_samples > 0) std::printf(" (%lld samples per channel missing)", rep.gap_samples);
    // The report holds samples per second: 2929687.5 is printed as 2.92969 MHz.
    std::printf("; sample rate %.6g MHz\n", rep.sample_rate * 1e-6);
    // At exactly the search's ratio chirp_dm_limit gives HUGE_VAL, for which %.0f would print
    // "inf", so that case has its own wording. In the other branch the suffix "(--force)" marks a
    // range above the limit, which the split refuses unless the option is given.
    if (std::isinf(rep.dm_limit))
        std::printf("chirp ratio %.5f: the search's own, no DM limit\n", rep.worst_ratio);
    else
        std::printf("chirp ratio %.5f (the search assumes %.5f): below 10%% loss of peak power up to DM index %.0f; "
                    "this DM range reaches %lld%s\n",
                    rep.worst_ratio, kSearchChirpRatio, rep.dm_limit, opt.analysis.top_dm(),
                    static_cast<double>(opt.analysis.top_dm()) > rep.dm_limit ? " (--force)" : "");
    std::printf("wrote %lld work units and %s", rep.work_units, rep.manifest.c_str());
    // Printed only when samples were lost this way, so a split without leftovers ends with the
    // manifest's name.
    if (rep.left_out > 0) std::printf("; %lld samples at span ends too few for a work unit left out", rep.left_out);
    std::printf("\n");
    return 0;
}
