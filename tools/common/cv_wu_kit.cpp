/*
 * Turns command line options into the analysis settings of a work unit, tests them and writes
 * header and data as text. set stores one option at a time and judges only its form, because most
 * limits tie several fields together; check tests those once all options are in. fill copies the
 * fields without testing them, so they are known to be within the limits only after check has
 * returned true.
 */
#include "cv_wu_kit.h"

#include <cfloat>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>

#include "cv_state.h"

// Accepts the range of long and writes out only on success, so a default already stored there
// survives a bad value.
bool parse_int(const std::string& key, const std::string& v, long long& out, std::string& error) {
    long x = 0;
    if (!cli::parse_whole(v, LONG_MIN, LONG_MAX, x)) {
        error = "--" + key + ": not an integer: " + v;
        return false;
    }
    out = x;
    return true;
}

bool parse_int32(const std::string& key, const std::string& v, int& out, std::string& error) {
    long long x = 0;
    if (!parse_int(key, v, x, error)) return false;
    // The long long step lets a number such as 3000000000 be reported as out of range where long
    // is 64 bits wide, rather than as no integer.
    if (x < INT_MIN || x > INT_MAX) {
        error = "--" + key + ": out of range: " + v;
        return false;
    }
    out = static_cast<int>(x);
    return true;
}

bool parse_double(const std::string& key, const std::string& v, double& out, std::string& error) {
    // Here out goes straight to the parser, so don't count on its old value after a failure.
    if (!cli::parse_real(v, -DBL_MAX, DBL_MAX, out)) {
        error = "--" + key + ": not a number: " + v;
        return false;
    }
    return true;
}

// Returns 1 when the key was taken, 0 when it is not one of these options (error is left alone, so
// a caller can try the key elsewhere) and -1 with error set for a bad value. Keys come without
// their leading dashes.
int analysis_options::set(const std::string& key, const std::string& v, std::string& error) {
    bool ok = true;
    if (key == "fft-len") ok = parse_int32(key, v, fft_len, error);
    else if (key == "dm-low") ok = parse_int32(key, v, dm_low, error);
    else if (key == "dm-high") ok = parse_int32(key, v, dm_high, error);
    else if (key == "dm-chunk-large") ok = parse_int32(key, v, dm_chunk_large, error);
    else if (key == "dm-chunk-small") ok = parse_int32(key, v, dm_chunk_small, error);
    else if (key == "max-coadd") ok = parse_int32(key, v, max_coadd, error);
    else if (key == "fold-buf-bytes-short") {
        // Read as an int although the field is wider, so the cast back to int in fill loses
        // nothing.
        int x = 0;
        ok = parse_int32(key, v, x, error);
        fold_buf_bytes_short = x;
    } else if (key == "high-pass") ok = parse_double(key, v, high_pass, error);
    else if (key == "ffa-threshold") ok = parse_double(key, v, ffa_threshold, error);
    else if (key == "threshold") {
        // Splits at the first '=': "3=24.5" sets level 3 to 24.5. A level given again replaces its
        // earlier value; its range is left to check.
        const std::size_t e = v.find('=');
        if (e == std::string::npos) {
            error = "--threshold: expected LEVEL=VALUE, got \"" + v + "\"";
            return -1;
        }
        int level = 0;
        double t = 0;
        ok = parse_int32(key, v.substr(0, e), level, error) && parse_double(key, v.substr(e + 1), t, error);
        if (ok) thresholds[level] = t;
    } else {
        return 0;
    }
    return ok ? 1 : -1;
}

void analysis_options::fill(analysis_cfg& ac) const {
    ac.id = 1;
    ac.dm_low = dm_low;
    ac.dm_high = dm_high;
    ac.dm_chunk_small = dm_chunk_small;
    ac.dm_chunk_large = dm_chunk_large;
    ac.fold_buf_bytes_short = static_cast<int>(fold_buf_bytes_short);
    ac.max_coadd = max_coadd;
    ac.fft_len = fft_len;
    ac.high_pass = high_pass;
    ac.ffa_threshold = ffa_threshold;
    // Cleared first, so filling the same record twice doesn't double the list.
    ac.thresholds.data.clear();
    // Explicit thresholds replace the defaults as a whole: with only level 3 given, just level 3
    // is written.
    if (!thresholds.empty()) {
        for (const auto& t : thresholds) ac.thresholds.data.push_back(threshold_t{t.first, t.second});
    } else {
        for (int s = 0; s < max_coadd && s < DEFAULT_THRESHOLD_LEVELS; s++) ac.thresholds.data.push_back(threshold_t{s, default_threshold_as_written(s)});
    }
}

// Last DM index covered when the range is cut into whole large chunks, with dm_high itself
// excluded. From 256 to 272 in chunks of 16 it is 271; with dm_high 273 a second chunk is needed
// and it is 287. The first test also keeps a zero chunk out of the division.
long long analysis_options::top_dm() const {
    if (dm_chunk_large <= 0 || dm_high <= dm_low) return dm_low;
    const long long span = static_cast<long long>(dm_high) - dm_low;
    const long long chunks = (span + dm_chunk_large - 1) / dm_chunk_large;
    return dm_low + chunks * dm_chunk_large - 1;
}

namespace {

// The search's fold level of a DM chunk: the highest k with (n >> k) == 1.
int fold_level_of(int n) {
    // For n = 20 this ends at 4, as 20 >> 4 is 1; n below 2 gives 0.
    int k = 0;
    while ((n >> (k + 1)) >= 1) k++;
    return k;
}

// Sets error to the rule and the search's verdict; false.
__attribute__((format(printf, 2, 3))) bool refuse(std::string& error, const char* fmt, ...) {
    // Longer messages are cut to fit. The constant false result lets check set error and return in
    // one statement.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    error = std::string(buf) + " (the search refuses such a work unit)";
    return false;
}

}  // namespace

// Reports the first broken rule and leaves error alone on success. The order matters: later tests
// shift by max_coadd, divide by dm_chunk_small and multiply datasize, relying on the ranges tested
// before them.
bool analysis_options::check(long long datasize, std::string& error) const {
    const long long max_fold = 1LL << 26;
    if (fft_len < 8 || fft_len % 8 != 0) return refuse(error, "--fft-len %d must be a positive multiple of 8", fft_len);
    // The upper bound keeps the sample count, 4 per byte, within an int.
    if (datasize < 1 || datasize > INT_MAX / 4) return refuse(error, "the data must be 1 .. %d bytes, not %lld", INT_MAX / 4, datasize);
    if (fft_len > 4 * datasize)
        return refuse(error, "--fft-len %d must not pass the work unit's %lld samples (4 per data byte)", fft_len, 4 * datasize);
    if (dm_low < 0) return refuse(error, "--dm-low %d must not be negative", dm_low);
    if (dm_high <= dm_low) return refuse(error, "--dm-high %d must be above --dm-low %d", dm_high, dm_low);
    if (max_coadd < 0 || max_coadd > MAX_COADD_LEVELS)
        return refuse(error, "--max-coadd %d must be 0 .. %d", max_coadd, MAX_COADD_LEVELS);
    if (dm_chunk_large < 1 || dm_chunk_small < 1)
        return refuse(error, "--dm-chunk-large %d and --dm-chunk-small %d must be positive", dm_chunk_large, dm_chunk_small);
    // With max-coadd 4, a chunk of 31 passes (31 >> 4 is 1) and 32 is refused (32 >> 4 is 2).
    if ((dm_chunk_large >> max_coadd) > 1 || (dm_chunk_small >> max_coadd) > 1)
        return refuse(error, "--dm-chunk-large %d and --dm-chunk-small %d must not pass 2^(max-coadd + 1) - 1 (max-coadd %d)",
                      dm_chunk_large, dm_chunk_small, max_coadd);
    if (dm_chunk_large % dm_chunk_small != 0)
        return refuse(error, "--dm-chunk-large %d must be a multiple of --dm-chunk-small %d", dm_chunk_large, dm_chunk_small);
    // The last chunk can run past dm_high, as top_dm shows, so room for a whole chunk is kept
    // below INT_MAX. Subtracting avoids the overflow that adding could cause.
    if (dm_high > INT_MAX - dm_chunk_large) return refuse(error, "--dm-high %d is too large", dm_high);
    // Counts 8 bytes per table entry, in 64 bits because the int product could overflow: 4096 x 16
    // takes 524288 bytes.
    if (8LL * fft_len * dm_chunk_large > (1LL << 30))
        return refuse(error, "the chirp table of --fft-len %d x --dm-chunk-large %d must stay within 2^30 bytes", fft_len,
                      dm_chunk_large);
    if (fold_buf_bytes_short < 1 || fold_buf_bytes_short > INT_MAX / 4)
        return refuse(error, "--fold-buf-bytes-short %lld must be 1 .. %d", fold_buf_bytes_short, INT_MAX / 4);
    // Each buffer's samples are halved once per fold level of its chunk: 16384 bytes with a small
    // chunk of 4 give 65536 >> 2 = 16384 samples.
    if (((datasize * 4) >> fold_level_of(dm_chunk_large)) > max_fold ||
        ((fold_buf_bytes_short * 4) >> fold_level_of(dm_chunk_small)) > max_fold)
        return refuse(error, "the fold buffers (datasize, --fold-buf-bytes-short and the DM chunks) must stay within %lld samples",
                      max_fold);
    // Tested as a float, so a double too large for one becomes infinite and is refused.
    const float hp = static_cast<float>(high_pass);
    // The notch width in transform bins. Since it grows with fft_len, the length cancels in the
    // test below and the limit in Hz is the same for each length.
    const float w = static_cast<float>(static_cast<double>(fft_len) * hp / SAMPLE_RATE);
    if (!std::isfinite(hp) || hp < 0 || (hp > 0 && !(std::sqrt(TWO_PI_DESIGN) * w < fft_len)))
        return refuse(error, "--high-pass %g must leave a pass band (0 .. %.0f Hz at --fft-len %d)", high_pass,
                      SAMPLE_RATE / std::sqrt(TWO_PI_DESIGN), fft_len);
    if (!std::isfinite(static_cast<float>(ffa_threshold))) return refuse(error, "--ffa-threshold %g is not finite", ffa_threshold);
    for (const auto& t : thresholds) {
        if (t.first < 0 || t.first >= MAX_COADD_LEVELS)
            return refuse(error, "--threshold %d=...: the level must be 0 .. %d", t.first, MAX_COADD_LEVELS - 1);
        if (!std::isfinite(static_cast<float>(t.second)))
            return refuse(error, "--threshold %d=%g is not finite", t.first, t.second);
    }
    return true;
}

// Names and defaults are repeated here as plain text, so a change to an option in set or to a
// default must be made here too.
std::vector<cli::option> analysis_options::cli_options() {
    return {{"--fft-len", "N", "transform length (default 4096)"},
            {"--dm-low", "N", "lowest DM index (default 256)"},
            {"--dm-high", "N", "DM range end (default 272)"},
            {"--dm-chunk-large", "N", "large DM chunk (default 16)"},
            {"--dm-chunk-small", "N", "small DM chunk (default 4)"},
            {"--max-coadd", "N", "coadd levels (default 8)"},
            {"--fold-buf-bytes-short", "N", "short fold buffer in raw bytes (default 16384)"},
            {"--high-pass", "HZ", "high-pass notch width in Hz (default 0: off)"},
            {"--ffa-threshold", "X", "ffa_threshold field (default 0)"},
            {"--threshold", "LEVEL=VALUE",
             "single-pulse threshold of a coadd level; repeatable.\nWithout any, levels 0..max-coadd-1 get the "
             "search's\ndefault thresholds.",
             "", true}};
}

// Returns the header followed by one data element. A length of 0 or more is written as given, even
// if it differs from the data; a negative one stands for the real size, and no_length drops the
// attribute.
std::string work_unit_text(const workunit_header& h, const std::vector<unsigned char>& raw, xml_encoding enc,
                           long long length, bool no_length) {
    // Padding works on a copy, so raw stays as it was; for this encoding 4 bytes become 6, the
    // added ones zero.
    std::vector<unsigned char> padded = raw;
    if (enc == x_velmaroc)
        while (padded.size() % 3 != 0) padded.push_back(0);
    // Empty data skips the encoder and gives an empty element.
    const std::string encoded = padded.empty() ? std::string() : xml_encode(padded.data(), padded.size(), enc);
    std::string text = h.print_xml(true, false, false, "workunit_header");
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "<data";
    // The size counts encoded characters, not raw bytes.
    if (!no_length) text += " length=" + std::to_string(length >= 0 ? length : static_cast<long long>(encoded.size()));
    text += std::string(" encoding=\"") + encoding_name(enc) + "\">";
    text += encoded;
    text += "</data>\n";
    return text;
}
