// cv_mkwu: writes a synthetic work unit ("in.dat" layout) from command-line
// parameters: the full header, then 1-bit complex raw data made of Gaussian
// noise with optional dispersed pulses and pulse trains, encoded as text.
//
// Signal model (all in complex samples at the search's sampling rate):
//   x(t) = n(t) + sum of injected signals, n complex Gaussian with unit rms
//   per component. A pulse is a boxcar envelope of `width` samples starting
//   at `pos`, modulating complex Gaussian noise with rms `amp` per component
//   (broadband, as a real radio pulse). The sum of injected signals is
//   dispersed with the inverse of the search's chirp for its DM index, so
//   that de-dispersion at that DM and sign brings it back into focus:
//     c(f) = exp(i pi dm f^2 / (1 + 0.00176 f)), f in cycles per sample in
//     [-0.5, 0.5); the search multiplies spectra by c (sign +1) or conj(c)
//     (sign -1), so the maker multiplies by conj(c) (sign +1) or c (sign -1).
//   Each component is then quantised to one bit: bit set when it is > 0.
//   Byte k holds samples 4k..4k+3: bit 2m real, bit 2m+1 imaginary of 4k+m.
#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_inject.h"
#include "cv_output.h"
#include "cv_units.h"
#include "cv_wu_kit.h"
#include "encodings.h"
#include "guppi.h"
#include "records.h"

// What the search finds at the defaults, measured with corvane on 24 seeds
// per amplitude (a single pulse within 4 DM indices of 264 at the pulse).
#define MKWU_DEFAULT_DETECTION \
    "amp 3 (S = 3.7) in 3 of 24,\n" \
    "  amp 4 (S = 5.2) in 10, amp 5 (S = 6.3) in 15, amp 6 (S = 7.2) in 22, amp 7\n" \
    "  (S = 7.8) and 8 (S = 8.4) in all 24. So the default amp 3 is found only now\n" \
    "  and then; give amp=7 for a sure detection. S cannot pass (2/pi) dm / w\n" \
    "  (10.5 here): a wider or less dispersed pulse saturates the 1-bit samples."

namespace {


// One --pulse or --train option. parse_injection fills it, dm_index_of resolves its DM and
// make_signal turns it into samples. Negative values mark what was not given, because the real
// defaults depend on the data length, the DM range or the kind, which are known only later.
struct Injection {
    bool train = false;
    double dm = -1;  // < 0: middle of the work unit's DM range
    double dm_pc = -1;  // >= 0: the DM in pc/cm^3, converted at the data's rate and frequency
    int sign = 1;
    // Used by pulses only; period and phase are used by trains only, and parse_injection refuses
    // the keys of the other kind.
    double pos = -1;  // < 0: middle of the data
    double period = 2000;
    double phase = 0;
    double width = 16;
    // parse_injection replaces a negative value by 3 for a pulse and 1 for a train, so make_signal
    // never sees the marker.
    double amp = -1;  // < 0: default per kind
};

// A GUPPI RAW recording instead of a work unit.
struct GuppiParams {
    // With blocks_per_file above 0 this is only the stem of the file names; write_guppi puts the
    // file number before ".raw".
    std::string path;
    long nchan = 4;
    // Goes into the header only. The payload has two polarisations whether this is 2 or 4.
    int npol = 4;  // the convention for 8-bit complex dual polarisation
    long signal_chan = 0;
    // Counts the overlap too: each block brings block_samples - overlap new samples, and that
    // difference is the step from one block to the next.
    long long block_samples = 8192;
    long long overlap = 0;
    double obsfreq = CENTER_FREQ_MHZ;
    // The magnitude sets the sample rate (2.5 MHz gives 2.5e6 samples/s); the sign sets whether
    // the channel frequencies rise or fall with the channel number.
    double chan_bw = 2.5;
    double rms = 16;
    long long blocks_per_file = 0;
    // Block numbers counted from 0 over the whole recording, not per file. A number beyond the
    // last block matches nothing.
    std::vector<long long> drop;
    bool directio = false;
    long long pktidx_step = 0;  // packets per block; 0: gcd(new samples per block, 64)
    std::string src_name = "SYNTH";
    std::string telescope = "cv_mkwu";
    std::string frontend = "synthetic";
};

// The whole command line. parse_args fills and checks it once; the functions after that take it as
// const, so both output kinds read the same values.
struct Params {
    std::string out;
    std::string raw_out;
    std::string name = "cv_mkwu_test";
    std::string encoding = "x-velmaroc";
    // Sets the length of both outputs at 4 samples per byte. A recording rounds it up to whole
    // blocks, see guppi_samples.
    long long datasize = 32768;
    analysis_options analysis;
    double chirp_ratio = kChirpRatio;
    double dm_pc = -1;  // >= 0: the DM of injections that name none, in pc/cm^3
    unsigned long long seed = 1;
    int receiver_s4_id = 1;
    std::string receiver_name = "synthetic feed";
    double ra0 = 5.5, ra1 = 5.5012, dec0 = 22.0, dec1 = 22.0;
    // A negative jd1 lets make_header derive the end from the start and the data length. A
    // recording reads only jd0.
    double jd0 = 2461000.5, jd1 = -1;
    long long nsamples = -1;  // raw override of the header value
    // Changes the header and the nsamples derived from it, not the data: make_raw packs 2 bits per
    // complex sample whatever stands here.
    int bits_per_sample = 2;
    long long length = -1;  // raw override of length=
    bool no_length = false;
    bool unchecked = false;  // write analysis options the search refuses
    std::vector<Injection> injections;
    bool guppi = false;
    GuppiParams g;
};

// Builds the option table in three parts: this tool's rows, the rows analysis_options supplies for
// itself, then the rest. A key listed here also needs its branch in parse_args, or it ends there
// as an unknown option.
cli::program make_program() {
    std::vector<cli::option> rows = {
        cli::text("\nOutput"),
        {"--out", "FILE", "work unit to write"},
        {"--raw-out", "FILE", "also write the raw data bytes, exactly as encoded"},
        {"--name", "TEXT", "work unit name (default cv_mkwu_test)"},
        {"--encoding", "NAME",
         "data encoding (default x-velmaroc). The reader gets\n"
         "the bytes back from x-velmaroc, x-hex, base64,\n"
         "x-base85 (datasize a multiple of 4), x-csv,\n"
         "x-xml-entity, quoted-printable, 8bit and binary;\n"
         "x-xml-cdata, x-xml-values and x-uuencode do not\n"
         "carry arbitrary bytes (useful for bad work units).\n"
         "An x-velmaroc last group is padded with zero bytes."},
        {"--seed", "N", "noise seed (default 1); same options and seed give\nthe same file"},
        cli::text("\nAnalysis configuration (analysis_cfg)"),
        {"--datasize", "BYTES",
         "raw data size (default 32768; 4 samples per byte;\n"
         "keep it a multiple of fft-len/8). With --guppi: the\n"
         "samples per channel are 4 x BYTES."},
    };
    // These rows come from the same class whose set() takes the values in parse_args, so the help
    // and the parsing of the analysis options have one source.
    for (const cli::option& o : analysis_options::cli_options()) rows.push_back(o);
    const std::vector<cli::option> rest = {
        cli::text("\nReceiver, recorder and sky position"),
        {"--receiver-s4-id", "N", "receiver_cfg s4_id (default 1)"},
        {"--receiver-name", "TEXT", "receiver_cfg name (default \"synthetic feed\")"},
        {"--ra0", "H", "right ascension at the start, hours"},
        {"--ra1", "H", "right ascension at the end, hours"},
        {"--dec0", "D", "declination at the start, degrees"},
        {"--dec1", "D", "declination at the end, degrees"},
        {"--jd0", "JD", "Julian date of the start"},
        {"--jd1", "JD", "Julian date of the end (default jd0 plus the\nrecording length at 2.5e6 samples/s)"},
        cli::text("\nRaw overrides for deliberately bad work units"),
        {"--nsamples", "N", "data_desc nsamples (default\ndatasize*8/bits-per-sample)"},
        {"--bits-per-sample", "N",
         "recorder_cfg bits_per_sample (default 2: one bit\nper component; datasize = nsamples/4)"},
        {"--length", "N", "the length= value written (default: the true count)"},
        {"--no-length", "", "write the data element without length="},
        {"--unchecked", "",
         "write the analysis options as given, also those the\n"
         "search refuses (without it such options are refused\n"
         "with the rule they break)"},
        cli::text("\nInjected signals (repeatable; added to the noise before quantisation)"),
        {"--pulse", "dm=D,sign=S,pos=SAMPLE,width=W,amp=A",
         "one dispersed pulse. dm: DM index (default: middle\n"
         "of the DM range), or dm-pc=X: the DM in pc/cm^3,\n"
         "converted at the data's sample rate and centre\n"
         "frequency (18.3 DM indices per pc/cm^3 at 2.5e6\n"
         "samples/s and 1420 MHz; README: the DM formula);\n"
         "sign: +1 or -1, the search's dm_sign that refocuses\n"
         "it (default 1); pos: first sample of the pulse, in\n"
         "complex samples from the start of the data (default:\n"
         "middle of the data); width: samples (default 16);\n"
         "amp: rms of the pulse per component relative to the\n"
         "noise rms per component (default 3).",
         "", true},
        {"--train", "dm=D,sign=S,period=P,width=W,amp=A,phase=PH",
         "a periodic pulse train over the whole data: pulses\n"
         "of width W at samples PH, PH+P, PH+2P, ... (period\n"
         "and phase in complex samples, fractional values\n"
         "allowed; defaults period 2000, phase 0, width 16,\n"
         "amp 1, dm (or dm-pc) and sign as for --pulse).",
         "", true},
        cli::text("  The signal is dispersed with conj(c) for sign +1 (c for sign -1), where\n"
             "  c(f) = exp(i*pi*dm*f^2/(1+0.00176*f)), f in cycles per sample in\n"
             "  [-0.5, 0.5), using one FFT over the whole data."),
        {"--dm-pc", "X",
         "the DM of the injections that give neither dm nor\n"
         "dm-pc, in pc/cm^3 (default: the DM index in the\n"
         "middle of the DM range)"},
        {"--chirp-ratio", "R",
         "the 0.00176 above (the ratio of bandwidth to sky\n"
         "frequency), for signals the search's chirp does not\n"
         "fit exactly (default 0.00176)"},
        cli::text("  Strength: de-dispersion spreads a pulse over about dm samples (the sweep);\n"
             "  1-bit quantisation keeps about 2/pi of the power of a signal that is weak\n"
             "  per sample, so a pulse has strength S = (2/pi) amp^2 / (1 + amp^2 w / dm)\n"
             "  (excess power per pulse sample over the noise mean; README: Sensitivity).\n"
             "  Measured at the defaults (DM 264, width 16, 24 seeds each, found within 4\n"
             "  DM indices): " MKWU_DEFAULT_DETECTION),
        cli::text("\nGUPPI RAW recording (--guppi FILE)"),
        {"--guppi", "FILE", "write the recording (no work unit; --out not needed)"},
        {"--nchan", "N", "channels (OBSNCHAN, default 4)"},
        {"--npol", "2|4", "the NPOL written (the same layout; default 4, the\nconvention for complex dual polarisation)"},
        {"--signal-chan", "C",
         "the channel holding the injected signals (default 0;\n"
         "in both polarisations, each its own noise-like\n"
         "pulse)"},
        {"--block-samples", "N", "samples per channel per block (default 8192)"},
        {"--overlap", "N", "OVERLAP: samples a block repeats of the next\n"
         "(default 0)"},
        {"--obsfreq", "MHZ", "OBSFREQ, centre of the band (default 1420)"},
        {"--chan-bw", "MHZ",
         "CHAN_BW (default 2.5; negative: channels run\n"
         "downward); the sample rate is |CHAN_BW| MHz"},
        {"--rms", "N", "noise rms per component in 8-bit counts (default 16)"},
        {"--blocks-per-file", "N",
         "write FILE.0000.raw, FILE.0001.raw, ... of N blocks\neach (FILE without .raw; default 0: one file)"},
        {"--drop-blocks", "I,J,...", "leave these blocks out (a PKTIDX gap)"},
        {"--pktidx-step", "N",
         "packets per block: PKTIDX (and PIPERBLK) per block,\n"
         "PKTSIZE = (block-samples - overlap) x nchan x 4 / N\n"
         "bytes (N must divide the new samples of a block;\n"
         "default: the largest divisor of them up to 64)"},
        {"--directio", "", "DIRECTIO = 1: headers and payloads padded to 512\n"
         "bytes"},
        {"--src-name", "T", "SRC_NAME (default SYNTH)"},
        {"--telescope", "T", "TELESCOP (default cv_mkwu)"},
        {"--frontend", "T", "FRONTEND (default synthetic)"},
        cli::text("  Numbers are written in the fixed format (right-aligned in columns 11-30).\n"
             "  Start time from --jd0, the sky position moves from (ra0, dec0) to\n"
             "  (ra1, dec1) block by block. The DM index of an injection counts at the\n"
             "  recording's sample rate (dm-pc at the signal channel's centre frequency).\n"
             "\n"
             "  Injections must lie in the data: a pulse that starts at or beyond its end,\n"
             "  or ends before its start, and a train whose phase is at or beyond its end are\n"
             "  refused.\n"),
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return {"cv_mkwu",
            "Usage: cv_mkwu --out FILE [options]\n"
            "       cv_mkwu --guppi FILE [options]",
            "Writes a synthetic work unit: the workunit_header element, then a data element\n"
            "<data length=N encoding=\"NAME\"> holding 1-bit complex samples of Gaussian\n"
            "noise (plus injected signals). Options take --key=value or --key value.\n"
            "With --out alone the result is a small valid work unit the search finishes\n"
            "in seconds. With --guppi it writes a GUPPI RAW recording instead (8-bit\n"
            "complex, two polarisations, the signals in one channel), for cv_split.",
            rows,
            "Exit status: 0 written; 2 wrong arguments (among them analysis options the\n"
            "search refuses, without --unchecked) or the file cannot be written.",
            false};
}

// A wrong command line: the usage error (status 2).
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...) {
    // A longer message is cut to 511 characters; vsnprintf still ends it with a zero byte.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    cli::usage_error("cv_mkwu", buf);
}

// For messages that are already complete. They may quote text from the command line, and a % in
// that text must not be read as a printf format.
[[noreturn]] void fail(const std::string& msg) { cli::usage_error("cv_mkwu", msg); }

// A file that cannot be written: one line, status 2 as documented.
[[noreturn]] void fail_write(const std::string& msg) {
    // Unlike fail(), this does not go through the usage error: the command line was right, only
    // the writing failed.
    std::fprintf(stderr, "cv_mkwu: %s\n", msg.c_str());
    std::exit(2);
}

// fail() does not return, so a value comes back only when the parser accepted the text, and
// callers need no error check. to_int32 and to_double work the same way.
long long to_int(const std::string& key, const std::string& v) {
    long long x = 0;
    std::string error;
    if (!parse_int(key, v, x, error)) fail(error);
    return x;
}

// For values stored in an int. Parsing to 32 bits directly avoids narrowing a long long
// afterwards.
int to_int32(const std::string& key, const std::string& v) {
    int x = 0;
    std::string error;
    if (!parse_int32(key, v, x, error)) fail(error);
    return x;
}

double to_double(const std::string& key, const std::string& v) {
    double x = 0;
    std::string error;
    if (!parse_double(key, v, x, error)) fail(error);
    return x;
}

// Splits "key=value,key=value" at the commas and starts from the defaults of Injection. An empty
// value gives an injection made of defaults alone. When a key is repeated, the last one counts.
Injection parse_injection(const std::string& opt, const std::string& v, bool train) {
    Injection inj;
    inj.train = train;
    size_t start = 0;
    // start may equal v.size(): after a trailing comma, as in "dm=5,", one more empty item is
    // read, and the missing '=' then refuses it.
    while (start <= v.size() && !v.empty()) {
        size_t comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) fail("--%s: expected key=value, got \"%s\"", opt.c_str(), item.c_str());
        std::string k = item.substr(0, eq), val = item.substr(eq + 1);
        // The option and the key together, such as "pulse width", are handed to the number parsers
        // as the name of the value.
        std::string what = opt + " " + k;
        if (k == "dm") inj.dm = to_double(what, val);
        else if (k == "dm-pc") {
            inj.dm_pc = to_double(what, val);
            // Negative means "not given" in dm_index_of, so a negative value let through here
            // would silently fall back to another DM.
            if (inj.dm_pc < 0) fail("--%s: dm-pc must not be negative", opt.c_str());
        } else if (k == "sign") {
            int s = to_int32(what, val);
            if (s != 1 && s != -1) fail("--%s: sign must be 1 or -1", opt.c_str());
            inj.sign = s;
        } else if (k == "pos" && !train) inj.pos = to_double(what, val);
        else if (k == "width") inj.width = to_double(what, val);
        else if (k == "amp") inj.amp = to_double(what, val);
        else if (k == "period" && train) inj.period = to_double(what, val);
        else if (k == "phase" && train) inj.phase = to_double(what, val);
        else fail("--%s: unknown key \"%s\"", opt.c_str(), k.c_str());
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (inj.width <= 0) fail("--%s: width must be > 0", opt.c_str());
    // make_signal steps through a train by adding the period until it passes the end of the data;
    // a period of zero would never get there.
    if (train && inj.period <= 0) fail("--%s: period must be > 0", opt.c_str());
    // Done after the loop, so it covers both a missing amp and a negative one.
    if (inj.amp < 0) inj.amp = train ? 1.0 : 3.0;
    return inj;
}

// An empty item, from an empty value or a trailing comma, goes to to_int like any other text and
// is not skipped.
std::vector<long long> parse_list(const std::string& key, const std::string& v) {
    std::vector<long long> out;
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        out.push_back(to_int(key, v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Runs in two steps: first every option is stored in the order given, then the combinations are
// checked. The checks come last because many depend on several options, and on whether --guppi was
// given at all.
Params parse_args(int argc, char** argv) {
    const cli::args a(cli::last_counts(make_program()), argc, argv);
    Params p;
    // In the order given: the injections' order seeds their noise.
    for (const auto& kv : a.given()) {
        // Cuts the leading "--", so the names below and those passed to analysis_options have no
        // dashes.
        const std::string key = kv.first.substr(2), &val = kv.second;
        // The three options without a value are handled first, so that their value text never
        // reaches analysis.set or a number parser.
        if (key == "directio") {
            p.g.directio = true;
            continue;
        }
        if (key == "unchecked") {
            p.unchecked = true;
            continue;
        }
        if (key == "no-length") {
            p.no_length = true;
            continue;
        }
        std::string error;
        // Negative means the option belongs to the analysis but its value was refused, positive
        // that it was stored, and 0 that it is not an analysis option and the chain below must
        // know it.
        const int taken = p.analysis.set(key, val, error);
        if (taken < 0) fail(error);
        if (taken > 0) continue;
        if (key == "out") p.out = val;
        else if (key == "raw-out") p.raw_out = val;
        else if (key == "name") p.name = val;
        else if (key == "encoding") p.encoding = val;
        else if (key == "seed") p.seed = static_cast<unsigned long long>(to_int(key, val));
        else if (key == "datasize") p.datasize = to_int(key, val);
        else if (key == "chirp-ratio") p.chirp_ratio = to_double(key, val);
        else if (key == "dm-pc") {
            p.dm_pc = to_double(key, val);
            if (p.dm_pc < 0) fail("--dm-pc must not be negative");
        }
        else if (key == "receiver-s4-id") p.receiver_s4_id = to_int32(key, val);
        else if (key == "receiver-name") p.receiver_name = val;
        else if (key == "ra0") p.ra0 = to_double(key, val);
        else if (key == "ra1") p.ra1 = to_double(key, val);
        else if (key == "dec0") p.dec0 = to_double(key, val);
        else if (key == "dec1") p.dec1 = to_double(key, val);
        else if (key == "jd0") p.jd0 = to_double(key, val);
        else if (key == "jd1") p.jd1 = to_double(key, val);
        else if (key == "nsamples") p.nsamples = to_int32(key, val);
        else if (key == "bits-per-sample") p.bits_per_sample = to_int32(key, val);
        else if (key == "length") p.length = to_int(key, val);
        else if (key == "pulse") p.injections.push_back(parse_injection(key, val, false));
        else if (key == "train") p.injections.push_back(parse_injection(key, val, true));
        else if (key == "guppi") {
            p.guppi = true;
            p.g.path = val;
        } else if (key == "nchan") p.g.nchan = static_cast<long>(to_int(key, val));
        else if (key == "npol") p.g.npol = to_int32(key, val);
        else if (key == "signal-chan") p.g.signal_chan = static_cast<long>(to_int(key, val));
        else if (key == "block-samples") p.g.block_samples = to_int(key, val);
        else if (key == "overlap") p.g.overlap = to_int(key, val);
        else if (key == "obsfreq") p.g.obsfreq = to_double(key, val);
        else if (key == "chan-bw") p.g.chan_bw = to_double(key, val);
        else if (key == "rms") p.g.rms = to_double(key, val);
        else if (key == "blocks-per-file") p.g.blocks_per_file = to_int(key, val);
        else if (key == "drop-blocks") p.g.drop = parse_list(key, val);
        else if (key == "pktidx-step") {
            p.g.pktidx_step = to_int(key, val);
            if (p.g.pktidx_step < 1) fail("--pktidx-step must be at least 1");
        }
        else if (key == "src-name") p.g.src_name = val;
        else if (key == "telescope") p.g.telescope = val;
        else if (key == "frontend") p.g.frontend = val;
        else fail("unknown option --%s", key.c_str());
    }
    // When both are given, --guppi wins: main writes the recording and returns before it reaches
    // the work unit.
    if (p.out.empty() && !p.guppi) fail("--out FILE (or --guppi FILE) is required");
    // At the limit of 2^28 bytes the data hold 2^30 samples, which still fits the int that
    // nsamples is stored in.
    if (p.datasize < 0 || p.datasize > (1LL << 28)) fail("--datasize must be 0 .. 2^28 bytes");
    // copy_text cuts a name that is too long without a word, so the length is refused here
    // instead.
    if (p.name.size() > 127) fail("--name: at most 127 characters");
    if (p.receiver_name.size() > 254) fail("--receiver-name: at most 254 characters");
    // The second half turns the name into its code and back. A spelling that the lookup accepts
    // but that is not the encoding's own name is refused as well.
    if (encoding_from_name(p.encoding.c_str()) == unknown_encoding ||
        p.encoding != encoding_name(encoding_from_name(p.encoding.c_str())))
        fail("--encoding: unknown encoding \"%s\"", p.encoding.c_str());
    // The chirp divides by 1 + ratio * f with f in [-0.5, 0.5). A ratio inside (-1, 1) keeps that
    // divisor above 0.5, away from zero.
    if (!(p.chirp_ratio > -1 && p.chirp_ratio < 1)) fail("--chirp-ratio must be in (-1, 1)");
    if (p.guppi) {
        const GuppiParams& g = p.g;
        if (g.nchan < 1 || g.nchan > 4096) fail("--nchan must be 1 .. 4096");
        if (g.npol != 2 && g.npol != 4) fail("--npol must be 2 or 4");
        if (g.signal_chan < 0 || g.signal_chan >= g.nchan) fail("--signal-chan must be a channel 0 .. nchan-1");
        if (g.block_samples < 1 || g.block_samples * g.nchan * 4 > (1LL << 28))
            fail("--block-samples must be at least 1, a block at most 2^28 bytes");
        // Keeps the step between blocks at 1 sample or more; guppi_samples and write_guppi divide
        // by it.
        if (g.overlap < 0 || g.overlap >= g.block_samples) fail("--overlap must be 0 .. block-samples-1");
        // The channel width must not be zero because its magnitude is the sample rate, and TBIN is
        // written as 1 / rate.
        if (!(g.chan_bw != 0) || !(g.obsfreq > 0) || !(g.rms > 0)) fail("--chan-bw, --obsfreq and --rms must be non-zero (obsfreq, rms positive)");
        if (g.blocks_per_file < 0) fail("--blocks-per-file must be >= 0");
        // A step of 0 means that write_guppi picks one that divides, so only a given step is
        // checked. With 8192 new samples a step of 64 passes and a step of 100 is refused.
        if (g.pktidx_step > 0 && (g.block_samples - g.overlap) % g.pktidx_step != 0)
            fail("--pktidx-step %lld must divide the %lld new samples of a block (block-samples - overlap) into "
                 "whole packets", g.pktidx_step, g.block_samples - g.overlap);
        if (p.datasize < 1) fail("--datasize must be at least 1 with --guppi");
    } else {
        std::string error;
        // Applies to work units only, since a recording carries no analysis configuration.
        // --unchecked skips the test and the options are written as given.
        if (!p.unchecked && !p.analysis.check(p.datasize, error)) fail(error + "; --unchecked writes it anyway");
    }
    return p;
}

// Samples per channel the recording holds: whole blocks covering 4 x datasize.
long long guppi_samples(const Params& p) {
    // Blocks share their overlap, so nblocks blocks cover nblocks * adv + overlap samples. With
    // datasize 32768, 131072 samples are wanted: blocks of 8192 with overlap 512 advance by 7680,
    // and 17 of them give 17 * 7680 + 512 = 131072. At least one block is written, however small
    // the datasize. write_guppi computes the same block count, so the two formulas must stay
    // alike.
    const GuppiParams& g = p.g;
    const long long adv = g.block_samples - g.overlap;
    const long long nblocks = std::max(1LL, (p.datasize * 4 - g.overlap + adv - 1) / adv);
    return nblocks * adv + g.overlap;
}

// Every injection must put signal into the n samples of the data.
void check_injections(const Params& p, long long n) {
    // n is the true length of the output, which for a recording can exceed 4 x datasize. A pulse
    // without pos starts at the middle, so it is tested by its width instead of its start.
    const double end = static_cast<double>(n);
    for (const Injection& inj : p.injections) {
        if (inj.train) {
            if (inj.phase >= end)
                fail("--train phase=%.15g is at or beyond the end of the data (%lld samples)", inj.phase, n);
        } else if (inj.pos >= 0 && inj.pos >= end) {
            fail("--pulse pos=%.15g is at or beyond the end of the data (%lld samples)", inj.pos, n);
        } else if (inj.pos < 0 && inj.width > end) {
            fail("--pulse width=%g is longer than the data (%lld samples)", inj.width, n);
        }
    }
}

// The DM index of an injection, defaults and pc/cm^3 resolved.
double dm_index_of(const Injection& inj, const Params& p, const wu_units& u) {
    // The more specific value wins: the injection's own dm-pc, its own dm, the common --dm-pc,
    // then the middle of the DM range. If an injection names both, dm-pc counts whatever their
    // order. The pc/cm^3 values depend on u, so the same number gives another index at another
    // sample rate or channel frequency.
    if (inj.dm_pc >= 0) return u.dm_index(inj.dm_pc);
    if (inj.dm >= 0) return inj.dm;
    if (p.dm_pc >= 0) return u.dm_index(p.dm_pc);
    return 0.5 * (p.analysis.dm_low + p.analysis.dm_high);
}

// The injected signals over n samples, dispersed; empty without injections.
// stream separates independent draws of the same injections (the second
// polarisation of a recording).
std::vector<std::complex<float>> make_signal(const Params& p, size_t n, const wu_units& u, uint64_t stream0) {
    // An empty result means no signal. Callers test for that and then add nothing, so a run
    // without injections needs no array of zeros.
    std::vector<std::complex<float>> x;
    if (p.injections.empty() || n == 0) return x;
    x.assign(n, std::complex<float>(0, 0));
    // Group injections by (dm, sign) so each group costs one dispersion.
    std::map<std::pair<double, int>, std::vector<size_t>> groups;
    // The map sorts by DM index and then sign, so groups are worked through in that order and not
    // in command-line order. Indices must be exactly equal to share a group; two values that
    // differ in the last digit cost two dispersions.
    for (size_t i = 0; i < p.injections.size(); i++)
        groups[{dm_index_of(p.injections[i], p, u), p.injections[i].sign}].push_back(i);
    uint64_t stream = stream0;
    for (const auto& grp : groups) {
        // Holds the undispersed pulses of this group alone. Adding them straight to x would
        // disperse them again with the groups that follow.
        std::vector<std::complex<float>> sig(n, std::complex<float>(0, 0));
        for (size_t i : grp.second) {
            const Injection& inj = p.injections[i];
            // Each injection gets its own generator, so its noise does not depend on how many
            // numbers the ones before it used. The multiplier must not be 0: that would leave
            // p.seed itself, which make_raw uses for the background noise. Both callers therefore
            // start their streams above 0.
            inject_rng rng(p.seed ^ (0xA24BAED4963EE407ULL * (stream + i)));
            if (inj.train) {
                // The start is tested, not the end, so the last pulse may begin just inside the
                // data. With phase 0, period 2000 and 131072 samples, pulses start at 0, 2000, ...
                // 130000, which makes 66.
                for (double t = inj.phase; t < static_cast<double>(n); t += inj.period)
                    add_pulse(sig, t, inj.width, inj.amp, rng);
            } else {
                double pos = inj.pos >= 0 ? inj.pos : 0.5 * static_cast<double>(n);
                add_pulse(sig, pos, inj.width, inj.amp, rng);
            }
        }
        // Moves on by the full number of injections, not by the group's size, so stream + i never
        // repeats between groups. With 3 injections the first group uses 1 to 3 and the second 4
        // to 6.
        stream += p.injections.size();
        disperse_and_add(x, sig, grp.first.first, grp.first.second, p.chirp_ratio);
    }
    return x;
}

// Builds the work unit's data: the signal over the full length first, then noise plus signal
// sample by sample, reduced to signs. Only the signs survive, so the strength of the signal counts
// relative to the noise and not by itself.
std::vector<unsigned char> make_raw(const Params& p) {
    const size_t nbytes = static_cast<size_t>(p.datasize);
    const size_t n = nbytes * 4;
    wu_units u;  // the work unit's header: the design point
    const std::vector<std::complex<float>> x = make_signal(p, n, u, 1);
    std::vector<unsigned char> raw(nbytes, 0);
    // Seeded with p.seed alone and read twice per sample, with or without injections. The same
    // seed thus gives the same background, and two files that differ only in --pulse can be
    // compared.
    inject_rng noise(p.seed);
    for (size_t k = 0; k < nbytes; k++) {
        unsigned char byte = 0;
        for (int m = 0; m < 4; m++) {
            double re, im;
            noise.gauss2(re, im);
            if (!x.empty()) {
                re += x[4 * k + m].real();
                im += x[4 * k + m].imag();
            }
            // Sample m of the byte takes bits 2m and 2m+1. If only the imaginary part of sample 1
            // is positive, bit 3 is set and the byte is 0x08; a value of exactly 0 leaves its bit
            // clear.
            if (re > 0) byte |= static_cast<unsigned char>(1u << (2 * m));
            if (im > 0) byte |= static_cast<unsigned char>(1u << (2 * m + 1));
        }
        raw[k] = byte;
    }
    return raw;
}

void copy_text(char* dst, size_t cap, const std::string& s) {
    // snprintf cuts the text to cap - 1 characters and ends it with a zero byte, so the header's
    // fixed arrays stay terminated.
    std::snprintf(dst, cap, "%s", s.c_str());
}

// Fills the header from the options and from constants. The overrides for bad work units act here
// on the header alone; the data made by make_raw do not follow them, and that disagreement is
// their purpose.
workunit_header make_header(const Params& p) {
    workunit_header h;
    copy_text(h.name, sizeof h.name, p.name);
    h.tape_info.rec.id = 1;
    copy_text(h.tape_info.rec.name, sizeof h.tape_info.rec.name, "synthetic");
    h.tape_info.rec.beam = 0;
    h.tape_info.rec.start_time = p.jd0;

    receiver_cfg& rc = h.receiver_cfg.rec;
    rc.id = 1;
    rc.s4_id = p.receiver_s4_id;
    copy_text(rc.name, sizeof rc.name, p.receiver_name);
    rc.beam_width = 0.05;
    rc.center_freq = CENTER_FREQ_MHZ;

    recorder_cfg& rec = h.recorder_cfg.rec;
    rec.id = 1;
    copy_text(rec.name, sizeof rec.name, "synthetic 1-bit complex");
    rec.bits_per_sample = p.bits_per_sample;
    rec.sample_rate = SAMPLE_RATE;
    rec.beams = 1;
    rec.version = 1.0;

    h.splitter_cfg.rec.id = 1;
    h.splitter_cfg.rec.version = 1;
    h.splitter_cfg.rec.blocks_per_wu = 1;

    p.analysis.fill(h.analysis_cfg.rec);

    long long nsamples = p.nsamples;
    // With the default 2 bits, 32768 bytes give 32768 * 8 / 2 = 131072 samples. A bits value of 0
    // or less is accepted as a bad header, so it gives 0 here and avoids the division.
    if (nsamples < 0) nsamples = p.bits_per_sample > 0 ? p.datasize * 8 / p.bits_per_sample : 0;
    data_desc_t& dd = h.data_desc;
    dd.nsamples = static_cast<int>(nsamples);
    dd.block_num = 0;
    dd.start.time = p.jd0;
    dd.start.ra = p.ra0;
    dd.start.dec = p.dec0;
    // Samples over rate gives seconds, and 86400 turns them into days. The default 131072 samples
    // last about 0.052 s. The true sample count is used, not an overridden nsamples.
    dd.end.time = p.jd1 >= 0 ? p.jd1 : p.jd0 + static_cast<double>(p.datasize * 4) / SAMPLE_RATE / 86400.0;
    dd.end.ra = p.ra1;
    dd.end.dec = p.dec1;
    return h;
}

// Writes hours or degrees as dd:mm:ss.ssss; 5.5012 becomes 05:30:04.3200. With sign set a + or -
// always leads, as declinations need. The right ascension is written without a sign, so a negative
// one would lose it.
std::string sexagesimal(double v, bool sign) {
    // Taken from v before it is split, because the whole part cannot carry it: -0.5 has 0 degrees
    // and must still print as -00:30:00.0000.
    const bool neg = v < 0;
    double a = std::fabs(v);
    long d = static_cast<long>(a);
    double rest = (a - static_cast<double>(d)) * 60;
    long m = static_cast<long>(rest);
    double s = (rest - static_cast<double>(m)) * 60;
    // From 59.99995 on, four decimals would round to 60.0000. The carry goes into the minutes and,
    // at 60 minutes, on into the hours or degrees.
    if (s >= 59.99995) {
        s = 0;
        if (++m == 60) m = 0, d++;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02ld:%02ld:%07.4f", sign ? (neg ? "-" : "+") : "", d, m, s);
    return buf;
}

// A real in the fixed format's spelling: upper-case exponent, and a decimal
// point where there is no exponent.
std::string number(double v) {
    char buf[40];
    // 1420 prints as "1420" and gets ".0" added; 2.5 stays as it is; a sample time of 4e-7 becomes
    // "4E-07", which has an exponent and needs no point.
    std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string s = buf;
    if (s.find_first_of(".E") == std::string::npos) s += ".0";
    return s;
}

// The recording: noise in every channel and polarisation (8-bit counts of
// rms g.rms per component), the signals in one channel, cut into blocks of
// block_samples that repeat their last OVERLAP samples in the next block.
void write_guppi(const Params& p) {
    // Works in two passes: first all samples of all channels are made in memory, then the blocks
    // are cut from them. Overlapping samples are therefore identical in both blocks, and a dropped
    // block leaves a true gap without shifting what follows.
    const GuppiParams& g = p.g;
    const long long adv = g.block_samples - g.overlap;
    const long long want = p.datasize * 4;
    const long long nblocks = std::max(1LL, (want - g.overlap + adv - 1) / adv);
    const long long total = guppi_samples(p);
    // PKTIDX counts packets of PKTSIZE bytes of new samples.
    long long packets = g.pktidx_step;
    // Halving from 64 finds the highest power of two, up to 64, that divides the new samples, and
    // stops at 1 at the latest. 8192 gives 64; 1000 gives 8.
    if (packets == 0) {
        packets = 64;
        while (adv % packets != 0) packets /= 2;
    }
    // Four bytes per sample and channel: two polarisations with a real and an imaginary byte each.
    // 8192 new samples in 64 packets over 4 channels make 128 * 4 * 4 = 2048 bytes.
    const long long pktsize = adv / packets * g.nchan * 4;
    const double rate = std::fabs(g.chan_bw) * 1e6;
    // Keeps the sign of the channel width, which makes the next formula right for both directions.
    const double obsbw = g.chan_bw * static_cast<double>(g.nchan);
    // Starts at the edge of the band and goes to the middle of the channel. At 1420 MHz with 4
    // channels of 2.5, channel 0 lies at 1420 - 5 + 1.25 = 1416.25; with -2.5 it lies at 1423.75.
    const double sig_freq = g.obsfreq - obsbw / 2 + (static_cast<double>(g.signal_chan) + 0.5) * g.chan_bw;
    wu_units u;
    // The DM conversion must use this channel's rate and frequency, not the work unit's design
    // values that make_raw relies on.
    u.sample_rate = rate;
    u.center_freq_mhz = sig_freq;

    // Counts per channel: [t][pol0 re, pol0 im, pol1 re, pol1 im].
    std::vector<std::vector<signed char>> counts(static_cast<size_t>(g.nchan));
    for (long c = 0; c < g.nchan; c++) {
        std::vector<std::complex<float>> x0, x1;
        if (c == g.signal_chan) {
            x0 = make_signal(p, static_cast<size_t>(total), u, 1);
            // The same pulses at the same places, but the far-off stream number draws their noise
            // anew, so the two polarisations are not copies of each other.
            x1 = make_signal(p, static_cast<size_t>(total), u, 1 + 0x9E3779B9ULL);
        }
        // c + 1 keeps the factor above 0, so each channel has its own seed and channel 0 does not
        // fall back to p.seed.
        inject_rng noise(p.seed ^ (0xD1B54A32D192ED03ULL * static_cast<uint64_t>(c + 1)));
        std::vector<signed char>& v = counts[static_cast<size_t>(c)];
        v.resize(static_cast<size_t>(total) * 4);
        auto q = [&](double x) {
            // Scales from noise units to counts: at rms 16 a value of 1 becomes 16, and values
            // beyond about 7.9 stop at 127. The limit comes before the cast because converting an
            // out-of-range double to signed char is undefined.
            const double r = std::nearbyint(x * g.rms);
            return static_cast<signed char>(std::max(-128.0, std::min(127.0, r)));
        };
        for (long long t = 0; t < total; t++) {
            double a, b, c2, d;
            noise.gauss2(a, b);
            noise.gauss2(c2, d);
            // x0 and x1 are filled together from the same injections, so testing one covers both.
            // In the other channels both stay empty.
            if (!x0.empty()) {
                a += x0[static_cast<size_t>(t)].real();
                b += x0[static_cast<size_t>(t)].imag();
                c2 += x1[static_cast<size_t>(t)].real();
                d += x1[static_cast<size_t>(t)].imag();
            }
            signed char* s = &v[static_cast<size_t>(t) * 4];
            s[0] = q(a);
            s[1] = q(b);
            s[2] = q(c2);
            s[3] = q(d);
        }
    }

    // Splits the start into whole days, whole seconds and the fraction of a second. The default
    // 2461000.5 gives day 61000, second 0 and offset 0. All blocks carry the same start; only
    // PKTIDX tells how far along each one is.
    const double mjd = p.jd0 - 2400000.5;
    const long imjd = static_cast<long>(std::floor(mjd));
    const double day_sec = (mjd - static_cast<double>(imjd)) * 86400.0;
    const long smjd = static_cast<long>(std::floor(day_sec));
    const double offs = day_sec - static_cast<double>(smjd);
    std::string stem = g.path;
    // Turns "x.raw" into "x", so the files become x.0000.raw and so on. A path that is just ".raw"
    // is left whole, as nothing would remain of it.
    if (g.blocks_per_file > 0 && stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".raw") == 0)
        stem.resize(stem.size() - 4);

    // Gathers one whole output file, headers and payloads, because write_file_atomic takes the
    // full contents in one go. Memory use thus grows with the file size, on top of the samples in
    // counts.
    std::string data;
    long file_no = 0;
    long long in_file = 0;
    auto flush = [&](bool last) {
        // With a single output file nothing is written until the last call.
        if (g.blocks_per_file == 0 && !last) return;
        std::string path = g.path;
        if (g.blocks_per_file > 0) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%04ld.raw", file_no);
            path = stem + suffix;
        }
        std::string error;
        if (!write_file_atomic(path, data, error)) fail_write(error);
        // Emptying the buffer also restarts the 512-byte alignment below, which is counted from
        // the start of each file.
        data.clear();
        file_no++;
        in_file = 0;
    };
    // The payload without the DIRECTIO padding; the header gives this size even when padding
    // follows.
    const long long blocsize = g.block_samples * g.nchan * 4;
    for (long long b = 0; b < nblocks; b++) {
        const bool dropped = std::find(g.drop.begin(), g.drop.end(), b) != g.drop.end();
        if (!dropped) {
            // Runs from 0 at the first block to 1 at the last, so these carry exactly the start
            // and end positions. A single block has no range to divide by and takes the start.
            const double f = nblocks > 1 ? static_cast<double>(b) / static_cast<double>(nblocks - 1) : 0;
            std::string h;
            h += guppi::card("BACKEND", "GUPPI", true);
            h += guppi::card("TELESCOP", g.telescope, true);
            h += guppi::card("FRONTEND", g.frontend, true);
            h += guppi::card("SRC_NAME", g.src_name, true);
            h += guppi::number_card("OBSFREQ", number(g.obsfreq));
            h += guppi::number_card("OBSBW", number(obsbw));
            h += guppi::number_card("CHAN_BW", number(g.chan_bw));
            h += guppi::number_card("OBSNCHAN", std::to_string(g.nchan));
            h += guppi::number_card("NPOL", std::to_string(g.npol));
            h += guppi::number_card("NBITS", "8");
            h += guppi::number_card("TBIN", number(1.0 / rate));
            h += guppi::number_card("BLOCSIZE", std::to_string(blocsize));
            h += guppi::number_card("OVERLAP", std::to_string(g.overlap));
            h += guppi::card("PKTFMT", "1SFA", true);
            h += guppi::number_card("PKTSIZE", std::to_string(pktsize));
            // Counts from the block number and not from the blocks written, so a dropped block
            // shows as a jump: with 64 packets and block 2 left out, the indices run 0, 64, 192.
            h += guppi::number_card("PKTIDX", std::to_string(b * packets));
            h += guppi::number_card("PIPERBLK", std::to_string(packets));
            h += guppi::number_card("STT_IMJD", std::to_string(imjd));
            h += guppi::number_card("STT_SMJD", std::to_string(smjd));
            h += guppi::number_card("STT_OFFS", number(offs));
            h += guppi::card("RA_STR", sexagesimal(p.ra0 + f * (p.ra1 - p.ra0), false), true);
            h += guppi::card("DEC_STR", sexagesimal(p.dec0 + f * (p.dec1 - p.dec0), true), true);
            if (g.directio) h += guppi::number_card("DIRECTIO", "1");
            h += guppi::end_card();
            // Rounds up to the next multiple of 512 with spaces, after the end card; 1920 bytes
            // become 2048. A header that already fits is not lengthened.
            if (g.directio) h.resize((h.size() + 511) / 512 * 512, ' ');
            data += h;
            for (long c = 0; c < g.nchan; c++) {
                // Each block starts adv samples after the one before but is block_samples long, so
                // its last overlap samples are repeated at the start of the next. The payload goes
                // channel after channel, with time running inside each channel.
                const signed char* s = &counts[static_cast<size_t>(c)][static_cast<size_t>(b * adv) * 4];
                data.append(reinterpret_cast<const char*>(s), static_cast<size_t>(g.block_samples) * 4);
            }
            // Pads the whole buffer, which amounts to padding the payload: everything before it
            // already ends on a multiple of 512.
            if (g.directio) data.resize((data.size() + 511) / 512 * 512, '\0');
        }
        // Dropped blocks count too, so a file always spans the same stretch of block numbers and
        // simply gets shorter when some are missing.
        in_file++;
        if (g.blocks_per_file > 0 && in_file == g.blocks_per_file) flush(false);
    }
    // Writes what is left over: 16 blocks at 5 per file end with a fourth file of 1 block. When
    // the blocks divide evenly in_file is 0 and no extra empty file appears; the single-file case
    // is always written here.
    if (in_file > 0 || g.blocks_per_file == 0) flush(true);
}

}  // namespace

int main(int argc, char** argv) {
    Params p = parse_args(argc, argv);
    // Done before any samples are made, and with the length each output really has: whole blocks
    // for a recording, 4 samples per byte for a work unit.
    check_injections(p, p.guppi ? guppi_samples(p) : p.datasize * 4);
    if (p.guppi) {
        write_guppi(p);
        return 0;
    }
    std::vector<unsigned char> raw = make_raw(p);
    const xml_encoding enc = encoding_from_name(p.encoding.c_str());
    // The length and no_length overrides act only on the text around the data, so the raw bytes
    // written below are the same with or without them.
    const std::string text = work_unit_text(make_header(p), raw, enc, p.length, p.no_length);
    std::string error;
    if (!write_file_atomic(p.out, text, error)) fail_write(error);
    // Comes second, so when this write fails the work unit already exists although the exit status
    // is 2.
    if (!p.raw_out.empty() && !write_file_atomic(p.raw_out, std::string(raw.begin(), raw.end()), error))
        fail_write(error);
    return 0;
}
