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
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fftw3.h>

#include "encodings.h"
#include "records.h"

namespace {

// Single-pulse thresholds of the search's defaults, per coadd level.
const double kDefaultThresholds[11] = {21.5,      24.74865,  30.015163, 38.773586,
                                       53.662643, 79.565605, 125.71365, 209.8538,
                                       366.44672, 662.9387,  1232.2705};
// Used for the header's sample_rate and for the default end date. Positions, widths and periods of
// injected signals are counted in samples, so changing this leaves the raw bytes as they are.
constexpr double kSampleRate = 2.5e6;  // complex samples per second

// One --pulse or --train as parsed. Negative dm, pos and amp mean "choose a default":
// parse_injection settles amp, while make_raw settles dm and pos, because these depend on the DM
// range and datasize, which may come later on the command line.
struct Injection {
    bool train = false;
    double dm = -1;  // < 0: middle of the work unit's DM range
    int sign = 1;
    // A given negative value counts as unset too, so it also selects the middle.
    double pos = -1;  // < 0: middle of the data
    double period = 2000;
    double phase = 0;
    double width = 16;
    double amp = -1;  // < 0: default per kind
};

// Everything the command line can set. parse_args fills it once, then make_raw and make_header
// read it separately, so the data and the header that describes it agree only as far as these
// fields do.
struct Params {
    std::string out;
    std::string raw_out;
    std::string name = "cv_mkwu_test";
    std::string encoding = "x-velmaroc";
    long long datasize = 32768;
    int fft_len = 4096;
    int dm_low = 256;
    int dm_high = 272;
    int dm_chunk_large = 16;
    int dm_chunk_small = 4;
    int max_coadd = 8;
    long long fold_buf_bytes_short = 16384;
    double high_pass = 0;
    double ffa_threshold = 0;
    // Keyed by level: repeating a level keeps its last value, and the header rows come out in
    // ascending level order whatever the order of the options.
    std::map<int, double> thresholds;
    // Set by the first --threshold. From then on no default is filled in for the levels left out.
    bool thresholds_given = false;
    unsigned long long seed = 1;
    int receiver_s4_id = 1;
    std::string receiver_name = "synthetic feed";
    double ra0 = 5.5, ra1 = 5.5012, dec0 = 22.0, dec1 = 22.0;
    // A negative jd1 makes make_header derive the end from jd0 and the recording length.
    double jd0 = 2461000.5, jd1 = -1;
    // Negative means derive it from datasize. Zero is a real override and is written as given.
    long long nsamples = -1;  // raw override of the header value
    int bits_per_sample = 2;
    long long length = -1;  // raw override of length=
    bool no_length = false;
    std::vector<Injection> injections;
};

// The defaults quoted in this text are typed by hand, apart from those in Params, Injection and
// parse_injection, so a changed default has to be changed here as well.
void usage(FILE* f) {
    std::fprintf(f,
"Usage: cv_mkwu --out FILE [options]\n"
"Writes a synthetic work unit: the workunit_header element, then a data element\n"
"<data length=N encoding=\"NAME\"> holding 1-bit complex samples of Gaussian\n"
"noise (plus injected signals). Options take --key=value or --key value.\n"
"With --out alone the result is a small valid work unit the search finishes\n"
"in seconds.\n"
"\n"
"Output\n"
"  --out FILE              work unit to write (required)\n"
"  --raw-out FILE          also write the raw data bytes, exactly as encoded\n"
"  --name TEXT             work unit name (default cv_mkwu_test)\n"
"  --encoding NAME         data encoding (default x-velmaroc). The reader gets\n"
"                          the bytes back from x-velmaroc, x-hex, base64,\n"
"                          x-base85 (datasize a multiple of 4), x-csv,\n"
"                          x-xml-entity, quoted-printable, 8bit and binary;\n"
"                          x-xml-cdata, x-xml-values and x-uuencode do not\n"
"                          carry arbitrary bytes (useful for bad work units).\n"
"                          An x-velmaroc last group is padded with zero bytes.\n"
"  --seed N                noise seed (default 1); same options and seed give\n"
"                          the same file\n"
"\n"
"Analysis configuration (analysis_cfg)\n"
"  --datasize BYTES        raw data size (default 32768; 4 samples per byte;\n"
"                          keep it a multiple of fft-len/8)\n"
"  --fft-len N             transform length (default 4096)\n"
"  --dm-low N              lowest DM index (default 256)\n"
"  --dm-high N             DM range end (default 272)\n"
"  --dm-chunk-large N      large DM chunk (default 16)\n"
"  --dm-chunk-small N      small DM chunk (default 4)\n"
"  --max-coadd N           coadd levels (default 8)\n"
"  --fold-buf-bytes-short N  short fold buffer in raw bytes (default 16384)\n"
"  --high-pass HZ          high-pass notch width in Hz (default 0: off)\n"
"  --ffa-threshold X       ffa_threshold field (default 0)\n"
"  --threshold LEVEL=VALUE single-pulse threshold of a coadd level; repeatable.\n"
"                          Without any, levels 0..max-coadd-1 get the search's\n"
"                          default thresholds.\n"
"\n"
"Receiver, recorder and sky position\n"
"  --receiver-s4-id N      receiver_cfg s4_id (default 1)\n"
"  --receiver-name TEXT    receiver_cfg name (default \"synthetic feed\")\n"
"  --ra0 H --ra1 H         right ascension at start and end, hours\n"
"  --dec0 D --dec1 D       declination at start and end, degrees\n"
"  --jd0 JD --jd1 JD       Julian dates of start and end (jd1 defaults to jd0\n"
"                          plus the recording length at 2.5e6 samples/s)\n"
"\n"
"Raw overrides for deliberately bad work units\n"
"  --nsamples N            data_desc nsamples (default datasize*8/bits-per-sample)\n"
"  --bits-per-sample N     recorder_cfg bits_per_sample (default 2: one bit\n"
"                          per component; datasize = nsamples/4)\n"
"  --length N              the length= value written (default: the true count)\n"
"  --no-length             write the data element without length=\n"
"\n"
"Injected signals (repeatable; added to the noise before quantisation)\n"
"  --pulse dm=D,sign=S,pos=SAMPLE,width=W,amp=A\n"
"      one dispersed pulse. dm: DM index (default: middle of the DM range);\n"
"      sign: +1 or -1, the search's dm_sign that refocuses it (default 1);\n"
"      pos: first sample of the pulse, in complex samples from the start of\n"
"      the data (default: middle of the data); width: samples (default 16);\n"
"      amp: rms of the pulse per component relative to the noise rms per\n"
"      component (default 3).\n"
"  --train dm=D,sign=S,period=P,width=W,amp=A,phase=PH\n"
"      a periodic pulse train over the whole data: pulses of width W at\n"
"      samples PH, PH+P, PH+2P, ... (period and phase in complex samples,\n"
"      fractional values allowed; defaults period 2000, phase 0, width 16,\n"
"      amp 1, dm and sign as for --pulse).\n"
"  The signal is dispersed with conj(c) for sign +1 (c for sign -1), where\n"
"  c(f) = exp(i*pi*dm*f^2/(1+0.00176*f)), f in cycles per sample in\n"
"  [-0.5, 0.5), using one FFT over the whole data. De-dispersion spreads a\n"
"  pulse over about dm samples; 1-bit quantisation keeps only a fraction\n"
"  of about 2/pi of the power of a signal that is weak per sample, so a\n"
"  pulse is detectable when its DM sweep is long compared with its width\n"
"  (the defaults: DM 264 against width 16, amp 3, give a strong detection).\n"
"\n"
"  --help                  this text\n");
}

// Ends the program with status 2. fmt may hold up to two %s; printf ignores surplus arguments, so
// messages with none or one work too. Text from the user belongs in a or b, not in fmt, where a
// percent sign would be read as a conversion.
[[noreturn]] void fail(const char* fmt, const char* a = "", const char* b = "") {
    std::fprintf(stderr, "cv_mkwu: ");
    std::fprintf(stderr, fmt, a, b);
    std::fprintf(stderr, "\n");
    std::exit(2);
}

// Accepts the value only if the whole text is one decimal number: for "12k" the parse stops at "k"
// and *end is not the terminator.
long long to_int(const std::string& key, const std::string& v) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(v.c_str(), &end, 10);
    // The empty text needs its own test: nothing is converted, yet *end is already the terminator.
    if (v.empty() || *end != '\0' || errno == ERANGE) fail("--%s: not an integer: %s", key.c_str(), v.c_str());
    return x;
}

// Parses in 64 bits first and narrows after the range test, so 3000000000 is refused instead of
// wrapping to a negative int.
int to_int32(const std::string& key, const std::string& v) {
    long long x = to_int(key, v);
    if (x < INT32_MIN || x > INT32_MAX) fail("--%s: out of range: %s", key.c_str(), v.c_str());
    return static_cast<int>(x);
}

// No errno test is needed: an overflowing number comes back as infinity, which isfinite refuses
// along with a typed "inf" or "nan".
double to_double(const std::string& key, const std::string& v) {
    char* end = nullptr;
    double x = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(x)) fail("--%s: not a number: %s", key.c_str(), v.c_str());
    return x;
}

// Splits "dm=264,amp=2" at the commas and each item at its first "=". Keys may come in any order,
// and a repeated key keeps the last value. An empty v skips the loop and gives an injection made
// of defaults.
Injection parse_injection(const std::string& opt, const std::string& v, bool train) {
    Injection inj;
    inj.train = train;
    size_t start = 0;
    // start may equal v.size(): after "dm=264," it is 7, the length of the text, so the empty item
    // behind the comma is still looked at and refused for want of an "=".
    while (start <= v.size() && !v.empty()) {
        size_t comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) fail("--%s: expected key=value, got \"%s\"", opt.c_str(), item.c_str());
        std::string k = item.substr(0, eq), val = item.substr(eq + 1);
        // Joins option and key so that the number parsers report "--pulse dm: not a number: x" and
        // not just the option.
        std::string what = opt + " " + k;
        if (k == "dm") inj.dm = to_double(what, val);
        else if (k == "sign") {
            int s = to_int32(what, val);
            // disperse_and_add looks only at whether sign is positive, so any other value would
            // pass there unnoticed.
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
    // Checked after the loop, when the final values are known. A period of zero or less would keep
    // the pulse loop in make_raw from ever reaching the end of the data.
    if (inj.width <= 0) fail("--%s: width must be > 0", opt.c_str());
    if (train && inj.period <= 0) fail("--%s: period must be > 0", opt.c_str());
    // Only a negative amp is replaced. An amp of 0 stays and adds a signal of zero strength.
    if (inj.amp < 0) inj.amp = train ? 1.0 : 3.0;
    return inj;
}

// Reads the options from left to right: a repeated scalar option overwrites the earlier value,
// while --pulse and --train pile up. The checks that need the final values come after the loop.
// Any failure exits, so a returned Params has passed them all.
Params parse_args(int argc, char** argv) {
    Params p;
    // Options without a value. They must be recognised before a value is fetched, or they would
    // swallow the next argument.
    static const char* const kFlags[] = {"help", "no-length"};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) fail("unexpected argument \"%s\" (see --help)", a.c_str());
        std::string key = a.substr(2), val;
        bool has_val = false;
        // Splits at the first "=" only, so "--threshold=3=40" gives key "threshold" and value
        // "3=40", and "--pulse=dm=264,amp=2" keeps its inner pairs.
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            val = key.substr(eq + 1);
            key = key.substr(0, eq);
            has_val = true;
        }
        bool is_flag = false;
        for (const char* f : kFlags) is_flag = is_flag || key == f;
        if (is_flag) {
            if (has_val) fail("--%s takes no value", key.c_str());
            if (key == "help") {
                usage(stdout);
                std::exit(0);
            }
            p.no_length = true;
            continue;
        }
        if (!has_val) {
            if (i + 1 >= argc) fail("--%s needs a value", key.c_str());
            // The next argument is taken whatever it looks like, which lets negative numbers
            // through, as in "--dec0 -5".
            val = argv[++i];
        }
        if (key == "out") p.out = val;
        else if (key == "raw-out") p.raw_out = val;
        else if (key == "name") p.name = val;
        else if (key == "encoding") p.encoding = val;
        else if (key == "seed") p.seed = static_cast<unsigned long long>(to_int(key, val));
        else if (key == "datasize") p.datasize = to_int(key, val);
        else if (key == "fft-len") p.fft_len = to_int32(key, val);
        else if (key == "dm-low") p.dm_low = to_int32(key, val);
        else if (key == "dm-high") p.dm_high = to_int32(key, val);
        else if (key == "dm-chunk-large") p.dm_chunk_large = to_int32(key, val);
        else if (key == "dm-chunk-small") p.dm_chunk_small = to_int32(key, val);
        else if (key == "max-coadd") p.max_coadd = to_int32(key, val);
        else if (key == "fold-buf-bytes-short") p.fold_buf_bytes_short = to_int32(key, val);
        else if (key == "high-pass") p.high_pass = to_double(key, val);
        else if (key == "ffa-threshold") p.ffa_threshold = to_double(key, val);
        else if (key == "threshold") {
            // Splits LEVEL=VALUE: "3=40" sets level 3 to 40. The level is not compared with
            // max_coadd here.
            size_t e = val.find('=');
            if (e == std::string::npos) fail("--threshold: expected LEVEL=VALUE, got \"%s\"", val.c_str());
            int level = to_int32(key, val.substr(0, e));
            p.thresholds[level] = to_double(key, val.substr(e + 1));
            p.thresholds_given = true;
        } else if (key == "receiver-s4-id") p.receiver_s4_id = to_int32(key, val);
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
        else fail("unknown option --%s (see --help)", key.c_str());
    }
    if (p.out.empty()) fail("--out FILE is required (see --help)");
    // At four samples per byte, 2^28 bytes make 2^30 samples, which still fits the int length that
    // FFTW's plan call takes.
    if (p.datasize < 0 || p.datasize > (1LL << 28)) fail("--datasize must be 0 .. 2^28 bytes");
    // copy_text shortens without a word, so names that are too long are refused here.
    if (p.name.size() > 127) fail("--name: at most 127 characters");
    if (p.receiver_name.size() > 254) fail("--receiver-name: at most 254 characters");
    // The second test turns the name into an encoding and back and wants the same spelling, so
    // only the exact name that encoding_name gives is accepted.
    if (encoding_from_name(p.encoding.c_str()) == unknown_encoding ||
        p.encoding != encoding_name(encoding_from_name(p.encoding.c_str())))
        fail("--encoding: unknown encoding \"%s\"", p.encoding.c_str());
    return p;
}

// splitmix64: a small generator whose stream is fixed by the seed on every
// platform (the standard distributions are not).
struct Rng {
    // The whole state is this one counter. Equal seeds give equal streams, so each injection gets
    // a seed of its own in make_raw.
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        // Steps the counter by an odd constant, wrapping modulo 2^64, which unsigned arithmetic
        // defines. The lines below only mix a copy and leave s alone.
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    // Two independent standard normal values (Box-Muller).
    void gauss2(double& a, double& b) {
        // uniform() adds half a step, so its smallest value is 2^-54 and the logarithm stays
        // finite. Radius and angle are drawn in separate statements, which fixes the order of the
        // two draws and with it the output for a seed.
        double r = std::sqrt(-2.0 * std::log(uniform()));
        double t = 2.0 * 3.141592653589793 * uniform();
        a = r * std::cos(t);
        b = r * std::sin(t);
    }
};

// Adds the envelope-modulated noise of one pulse over [start, start+width).
void add_pulse(std::vector<std::complex<float>>& sig, double start, double width, double amp, Rng& rng) {
    const long long n = static_cast<long long>(sig.size());
    // Rounding both ends up selects the whole samples t with start <= t < start + width. Start
    // 10.5 and width 2 give first 11 and last 13, so samples 11 and 12 are filled.
    long long first = static_cast<long long>(std::ceil(start));
    long long last = static_cast<long long>(std::ceil(start + width));  // exclusive
    for (long long t = first; t < last; t++) {
        // Parts outside the data are dropped before any random number is drawn, so a pulse that
        // overhangs an end is clipped.
        if (t < 0 || t >= n) continue;
        double a, b;
        rng.gauss2(a, b);
        // Adds to what is there, so overlapping pulses of one group sum up.
        sig[t] += std::complex<float>(static_cast<float>(amp * a), static_cast<float>(amp * b));
    }
}

// Multiplies the spectrum of each DM/sign group by the inverse chirp; one
// whole-data transform pair per group.
void disperse_and_add(std::vector<std::complex<float>>& total, const std::vector<std::complex<float>>& sig,
                      double dm, int sign) {
    // One buffer serves both directions: sig is copied in, transformed, multiplied by the chirp
    // and transformed back in place. total is only added to, so the groups accumulate in it.
    const size_t n = sig.size();
    fftwf_complex* buf = fftwf_alloc_complex(n);
    for (size_t i = 0; i < n; i++) {
        buf[i][0] = static_cast<float>(sig[i].real());
        buf[i][1] = static_cast<float>(sig[i].imag());
    }
    // The plans can be made after the buffer is filled because FFTW_ESTIMATE leaves the arrays
    // untouched. FFTW_MEASURE would overwrite the samples during planning.
    fftwf_plan fwd = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(fwd);
    const double pi = 3.141592653589793;
    for (size_t j = 0; j < n; j++) {
        // Maps bins to signed frequencies. With n = 8, bins 0 to 3 give 0 to 0.375 and bins 4 to 7
        // give -0.5 to -0.125.
        double f = static_cast<double>(j) / static_cast<double>(n);
        if (j >= n / 2) f -= 1.0;
        // The phase grows with the square of f: for dm 264 it is 0 at f = 0 and about 207 radians
        // at f = 0.5. The divisor stays between 0.99912 and 1.00088 over the range of f, so it
        // cannot reach zero.
        double phase = pi * dm * f * f / (1.0 + 0.00176 * f);
        // conj(c) for sign +1, c for sign -1.
        double ph = sign > 0 ? -phase : phase;
        // The factor has magnitude 1, so dispersion moves the signal's energy in time without
        // changing its total.
        double c = std::cos(ph), s = std::sin(ph);
        double re = buf[j][0], im = buf[j][1];
        buf[j][0] = static_cast<float>(re * c - im * s);
        buf[j][1] = static_cast<float>(re * s + im * c);
    }
    fftwf_execute(inv);
    // FFTW does not normalise: forward then backward multiplies the data by n, which would swamp
    // the unit noise if left in.
    const double scale = 1.0 / static_cast<double>(n);
    for (size_t i = 0; i < n; i++)
        total[i] += std::complex<float>(static_cast<float>(buf[i][0] * scale), static_cast<float>(buf[i][1] * scale));
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(buf);
}

// Works in two stages: first the dispersed sum of all injections goes into x, then each sample
// gets its noise, the sum is added and only the signs are kept. The same Params give the same
// draws in the same order.
std::vector<unsigned char> make_raw(const Params& p) {
    const size_t nbytes = static_cast<size_t>(p.datasize);
    const size_t n = nbytes * 4;
    std::vector<std::complex<float>> x;
    // Without injections x stays empty, which saves the memory and the transforms. The noise loop
    // tests for that.
    if (!p.injections.empty() && n > 0) {
        x.assign(n, std::complex<float>(0, 0));
        // Group injections by (dm, sign) so each group costs one dispersion.
        std::map<std::pair<double, int>, std::vector<size_t>> groups;
        // The default DM is settled before grouping: with the range 256 to 272 it is 264, so a
        // pulse without dm shares a group with one that says dm=264.
        for (size_t i = 0; i < p.injections.size(); i++) {
            const Injection& inj = p.injections[i];
            double dm = inj.dm >= 0 ? inj.dm : 0.5 * (p.dm_low + p.dm_high);
            groups[{dm, inj.sign}].push_back(i);
        }
        // stream + i differs for every injection because stream moves on by the number of
        // injections after each group. With two injections in two groups the sums are 1 or 2 in
        // the first and 3 or 4 in the second. Starting at 1 keeps the factor from being 0, which
        // would repeat the background noise's seed.
        uint64_t stream = 1;
        for (const auto& g : groups) {
            std::vector<std::complex<float>> sig(n, std::complex<float>(0, 0));
            for (size_t i : g.second) {
                const Injection& inj = p.injections[i];
                // The multiplier is odd, so different values of stream + i stay different modulo
                // 2^64 and give different seeds.
                Rng rng(p.seed ^ (0xA24BAED4963EE407ULL * (stream + i)));
                if (inj.train) {
                    // One generator runs through the whole train, so each pulse has its own noise
                    // under the envelope. With the defaults and 131072 samples there are 66
                    // pulses, at 0, 2000 and so on up to 130000.
                    for (double t = inj.phase; t < static_cast<double>(n); t += inj.period)
                        add_pulse(sig, t, inj.width, inj.amp, rng);
                } else {
                    double pos = inj.pos >= 0 ? inj.pos : 0.5 * static_cast<double>(n);
                    add_pulse(sig, pos, inj.width, inj.amp, rng);
                }
            }
            // Must follow the group's loop, which relies on one fixed stream value.
            stream += p.injections.size();
            disperse_and_add(x, sig, g.first.first, g.first.second);
        }
    }
    std::vector<unsigned char> raw(nbytes, 0);
    // Seeded by the seed alone and drawn for every sample, so the background is the same with or
    // without injected signals, and two runs can be compared.
    Rng noise(p.seed);
    for (size_t k = 0; k < nbytes; k++) {
        unsigned char byte = 0;
        for (int m = 0; m < 4; m++) {
            double re, im;
            noise.gauss2(re, im);
            if (!x.empty()) {
                re += x[4 * k + m].real();
                im += x[4 * k + m].imag();
            }
            // Sample m of the byte uses bits 2m and 2m+1. For m = 1 with a positive real and a
            // negative imaginary part, only bit 2 is set. A value of exactly 0 leaves its bit
            // clear.
            if (re > 0) byte |= static_cast<unsigned char>(1u << (2 * m));
            if (im > 0) byte |= static_cast<unsigned char>(1u << (2 * m + 1));
        }
        raw[k] = byte;
    }
    return raw;
}

// snprintf cuts the text at cap - 1 characters and always terminates it. The "%s" keeps percent
// signs in the name literal.
void copy_text(char* dst, size_t cap, const std::string& s) {
    std::snprintf(dst, cap, "%s", s.c_str());
}

// Builds the header from the parameters alone and does not look at the raw bytes, which is what
// lets the overrides disagree with the data.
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
    rc.center_freq = 1420.0;

    recorder_cfg& rec = h.recorder_cfg.rec;
    rec.id = 1;
    copy_text(rec.name, sizeof rec.name, "synthetic 1-bit complex");
    // Affects only the header and the derived nsamples. make_raw writes two bits per complex
    // sample whatever this says.
    rec.bits_per_sample = p.bits_per_sample;
    rec.sample_rate = kSampleRate;
    rec.beams = 1;
    rec.version = 1.0;

    h.splitter_cfg.rec.id = 1;
    h.splitter_cfg.rec.version = 1;
    h.splitter_cfg.rec.blocks_per_wu = 1;

    analysis_cfg& ac = h.analysis_cfg.rec;
    ac.id = 1;
    ac.dm_low = p.dm_low;
    ac.dm_high = p.dm_high;
    ac.dm_chunk_small = p.dm_chunk_small;
    ac.dm_chunk_large = p.dm_chunk_large;
    // The narrowing loses nothing, as parse_args read the value with to_int32.
    ac.fold_buf_bytes_short = static_cast<int>(p.fold_buf_bytes_short);
    ac.max_coadd = p.max_coadd;
    ac.fft_len = p.fft_len;
    ac.high_pass = p.high_pass;
    ac.ffa_threshold = p.ffa_threshold;
    // Given thresholds replace the whole default set: "--threshold 3=40" alone writes a single row
    // for level 3.
    if (p.thresholds_given) {
        for (const auto& t : p.thresholds) ac.thresholds.data.push_back(threshold_t{t.first, t.second});
    } else {
        // The table has 11 entries, so max_coadd 8 writes levels 0 to 7 and max_coadd 15 stops
        // after level 10. Zero or less writes none.
        for (int s = 0; s < p.max_coadd && s < 11; s++)
            ac.thresholds.data.push_back(threshold_t{s, kDefaultThresholds[s]});
    }

    long long nsamples = p.nsamples;
    // The default 32768 bytes at 2 bits per sample give 131072. The test for a positive bit count
    // avoids a division by zero.
    if (nsamples < 0) nsamples = p.bits_per_sample > 0 ? p.datasize * 8 / p.bits_per_sample : 0;
    data_desc_t& dd = h.data_desc;
    dd.nsamples = static_cast<int>(nsamples);
    dd.block_num = 0;
    dd.start.time = p.jd0;
    dd.start.ra = p.ra0;
    dd.start.dec = p.dec0;
    // The length comes from datasize, not nsamples, so an nsamples override does not move the end.
    // 131072 samples last about 0.052 s, or 6.07e-7 days.
    dd.end.time = p.jd1 >= 0 ? p.jd1 : p.jd0 + static_cast<double>(p.datasize * 4) / kSampleRate / 86400.0;
    dd.end.ra = p.ra1;
    dd.end.dec = p.dec1;
    return h;
}

// Opens in binary mode so that no newline is translated: that would change the byte count written
// as length= and spoil binary encodings.
bool write_all(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may fail only then.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace

// Options are fully checked before any file is opened, so a wrong argument leaves existing output
// alone.
int main(int argc, char** argv) {
    Params p = parse_args(argc, argv);
    std::vector<unsigned char> raw = make_raw(p);
    const xml_encoding enc = encoding_from_name(p.encoding.c_str());

    // The padding goes on a copy, so raw keeps datasize bytes. 32768 leaves a remainder of 2 when
    // divided by 3, so x-velmaroc gets one zero byte.
    std::vector<unsigned char> padded = raw;
    if (enc == x_velmaroc)
        while (padded.size() % 3 != 0) padded.push_back(0);
    // With datasize 0 the encoder is skipped, since data() of an empty vector may be null.
    std::string encoded = padded.empty() ? std::string() : xml_encode(padded.data(), padded.size(), enc);

    workunit_header h = make_header(p);
    std::string text = h.print_xml(true, false, false, "workunit_header");
    // Puts the data element on a line of its own, whether or not the header text ended with a
    // newline.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "<data";
    // The true count is that of the encoded text, padding included, and not of the raw bytes.
    if (!p.no_length) text += " length=" + std::to_string(p.length >= 0 ? p.length : static_cast<long long>(encoded.size()));
    text += std::string(" encoding=\"") + encoding_name(enc) + "\">";
    text += encoded;
    text += "</data>\n";

    if (!write_all(p.out, text)) fail("cannot write %s: %s", p.out.c_str(), std::strerror(errno));
    if (!p.raw_out.empty()) {
        // Built from the byte range, so zero bytes are kept and do not end the string.
        std::string bytes(raw.begin(), raw.end());
        // The work unit is already written at this point and stays on disk when this second file
        // fails.
        if (!write_all(p.raw_out, bytes)) fail("cannot write %s: %s", p.raw_out.c_str(), std::strerror(errno));
    }
    return 0;
}
