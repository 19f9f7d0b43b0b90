/*
 * Turns a splitter manifest into an index of work units keyed by name, and converts times, sky
 * positions and foreign text into the forms the catalogue prints. A manifest is read whole and cut
 * into records, and each record must pass strict number parsing before its row enters the index.
 * Times travel as a whole day plus seconds of that day; both printers round to their last digit
 * first and then carry into the day. Nothing is remembered between calls.
 */
#include "frame.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cv_output.h"

namespace catalog {

namespace {

// Splits one CSV record (RFC 4180) starting at `at`; at moves past its line end.
bool csv_record(const std::string& text, size_t& at, std::vector<std::string>& cells) {
    cells.clear();
    if (at >= text.size()) return false;
    std::string cell;
    bool quoted = false;
    while (at < text.size()) {
        const char c = text[at++];
        if (quoted) {
            if (c == '"' && at < text.size() && text[at] == '"') {
                cell += '"';
                at++;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.push_back(cell);
            cell.clear();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && at < text.size() && text[at] == '\n') at++;
            break;
        } else {
            cell += c;
        }
    }
    // The last cell has no comma after it, so it is added here, also when the text ends without a
    // line break. An empty line thus yields one empty cell, which is how read_manifest recognises
    // it.
    cells.push_back(cell);
    return true;
}

// Accepts s only when the number uses all of it: end must reach the terminator, so "12x" fails.
// strtoll reports overflow through errno and never clears it, hence the reset before the call.
bool strict_int(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

bool strict_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

// "61000.250000597334": the day exactly, the fraction without the day's
// magnitude eating its digits.
bool parse_mjd(const std::string& s, int64_t& day, double& sod) {
    // "61000.25" splits into day 61000 and "0.25", giving 21600 seconds. One double for the whole
    // value would step by about 0.6 microseconds at this size. Without a dot the first substr
    // takes everything and the fraction stays 0.
    const size_t dot = s.find('.');
    int64_t d = 0;
    if (!strict_int(s.substr(0, dot), d) || d < 0 || d > 1000000) return false;
    double frac = 0;
    if (dot != std::string::npos && !strict_double("0" + s.substr(dot), frac)) return false;
    day = d;
    sod = frac * 86400;
    return true;
}

}  // namespace

std::string manifest_recording(const std::string& path) {
    std::string stem = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::string suffix = "_manifest.csv";
    if (stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0)
        return stem.substr(0, stem.size() - suffix.size());
    const size_t dot = stem.rfind('.');
    return dot == std::string::npos || dot == 0 ? stem : stem.substr(0, dot);
}

// Rows go into index as they are parsed, so those before a bad line are already in it when this
// returns false. A later row with the same name replaces the earlier one, also across manifests
// read into one index.
bool read_manifest(const std::string& path, manifest_index& index, std::string& why) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        why = "cannot read manifest " + path + ": " + (errno ? std::strerror(errno) : "not a regular file");
        return false;
    }
    if (sb.st_size > kMaxManifestBytes) {
        why = "manifest " + path + " is larger than 64 MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) {
        why = "cannot read manifest " + path;
        return false;
    }
    size_t at = 0;
    std::vector<std::string> cells;
    if (!csv_record(text, at, cells) || cells.size() < 10 || cells[0] != "file" || cells[5] != "start_mjd") {
        why = "manifest " + path + " does not start with the splitter's column names";
        return false;
    }
    const bool has_src = cells.size() >= 11 && cells[10] == "src_name";
    const std::string rec = clean_text(manifest_recording(path));
    for (long line = 2; csv_record(text, at, cells); line++) {
        if (cells.size() == 1 && cells[0].empty()) continue;
        manifest_row r;
        int64_t ch = 0, pol = 0;
        // The size test stands first because the rest of the chain and the code below index cells
        // by position, up to 8, or 10 with src_name. The bounds on ch and pol also make the
        // narrowing to int lossless.
        const bool ok = cells.size() >= (has_src ? 11u : 10u) && strict_int(cells[1], ch) && strict_int(cells[2], pol) &&
                        strict_int(cells[3], r.first_sample) && strict_int(cells[4], r.samples) &&
                        parse_mjd(cells[5], r.start_day, r.start_sod) && strict_double(cells[6], r.start_s) &&
                        ch >= 0 && ch < 1 << 20 && pol >= 0 && pol < 4 && r.first_sample >= 0;
        if (!ok) {
            why = "manifest " + path + " line " + std::to_string(line) + " is not a work unit line";
            return false;
        }
        r.channel = static_cast<int>(ch);
        r.pol = static_cast<int>(pol);
        // Unreadable coordinates do not reject the row; they only leave its position unknown.
        r.position_known = strict_double(cells[7], r.ra_hours) && strict_double(cells[8], r.dec_deg);
        if (has_src) r.src_name = clean_text(cells[10]);
        r.recording = rec;
        r.file = cells[0];
        std::string name = cells[0];
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".wu") == 0) name.resize(name.size() - 3);
        index[name] = r;
    }
    return true;
}

// floor rather than truncation lets s be negative: with sod 100, adding -200 gives -100, floor
// gives -1 day, and the result is the previous day at 86300.
void mjd_time::add_seconds(double s) {
    sod += s;
    const double days = std::floor(sod / 86400);
    day += static_cast<int64_t>(days);
    sod -= days * 86400;
    // A tiny negative sod, say -1e-12, becomes exactly 86400 when a day is added, because a double
    // cannot hold the difference.
    if (sod >= 86400) {  // rounding at the very end of a day
        sod -= 86400;
        day++;
    }
}

mjd_time from_jd(double jd) {
    mjd_time t;
    if (!std::isfinite(jd)) return t;
    const double mjd = jd - 2400000.5;
    t.day = static_cast<int64_t>(std::floor(mjd));
    t.sod = (mjd - static_cast<double>(t.day)) * 86400;
    t.add_seconds(0);
    return t;
}

std::string format_mjd(const mjd_time& t) {
    // Twelve decimals from the seconds of the day, so the day's digits cost none.
    long long frac = std::llround(t.sod / 86400 * 1e12);
    long long day = t.day;
    if (frac >= 1000000000000LL) {
        frac -= 1000000000000LL;
        day++;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%012lld", day, frac);
    return buf;
}

std::string format_utc(const mjd_time& t) {
    // Rounding comes before the split into fields, so a carry runs through all of them:
    // 86399.9999996 s becomes 00:00:00.000000 of the next day, never second 60.
    long long us = std::llround(t.sod * 1e6);
    long long day = t.day;
    if (us >= 86400000000LL) {
        us -= 86400000000LL;
        day++;
    }
    // Civil date from the day count (MJD 0 is 1858-11-17).
    const long long z = day - 40587 + 719468;  // days since 0000-03-01 (MJD 40587 is 1970-01-01)
    // Years start on 1 March here, so a leap day is the last day of its year, and an era is 400
    // years or 146097 days. For day 61000, z is 739881, era 5, doe 9396, yoe 25, doy 265 and mp 8,
    // which gives 21 November 2025. The subtraction for negative z turns truncating division into
    // floor.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
    const long long secs = us / 1000000;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ", y, m, d, secs / 3600,
                  secs / 60 % 60, secs % 60, us % 1000000);
    return buf;
}

namespace {
std::string sexagesimal(double v, int frac_digits, bool sign) {
    const bool neg = v < 0;
    const double scale = std::pow(10.0, frac_digits);
    // Rounding once, in the smallest printed unit, keeps the seconds below 60: 5.5 with two digits
    // is 1980000 units, then 19800 whole seconds, then 05:30:00.00. The sign is kept apart because
    // -0.5 has a zero leading field that could not show it.
    long long units = std::llround(std::fabs(v) * 3600 * scale);
    const long long whole = units / static_cast<long long>(scale);
    const long long f = units % static_cast<long long>(scale);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%0*lld", sign ? (neg ? "-" : "+") : (neg ? "-" : ""),
                  whole / 3600, whole / 60 % 60, whole % 60, frac_digits, f);
    return buf;
}
}  // namespace

std::string format_ra(double hours, bool known) {
    if (!known || !std::isfinite(hours)) return "unknown";
    return sexagesimal(std::fmod(std::fmod(hours, 24) + 24, 24), 2, false);
}

std::string format_dec(double deg, bool known) {
    if (!known || !std::isfinite(deg)) return "unknown";
    return sexagesimal(deg, 1, true);
}

std::string clean_text(const std::string& s, size_t max_bytes) {
    std::string out;
    auto put = [&](const std::string& piece) {
        // A piece goes in whole or not at all, so the limit cannot split a character or an escape;
        // the first that does not fit ends the text.
        if (out.size() + piece.size() > max_bytes) return false;
        out += piece;
        return true;
    };
    auto hex = [](unsigned char c) {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02X", c);
        return std::string(b);
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) n = 1, cp = c;
        else if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
        bool valid = n > 0 && i + n <= s.size();
        for (size_t k = 1; valid && k < n; k++) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            valid = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (valid && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
                      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            valid = false;
        std::string piece;
        if (!valid) {
            // Only one byte is consumed, so decoding restarts at the next and a good character
            // after a broken sequence survives. The bytes C0 80 become \xC0\x80.
            piece = hex(c);
            n = 1;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            char b[12];
            std::snprintf(b, sizeof b, cp < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
            piece = b;
        } else if (c == '\\') {
            // Doubling a real backslash keeps it distinct from the escapes written above.
            piece = "\\\\";
        } else {
            piece = s.substr(i, n);
        }
        if (!put(piece)) break;
        i += n;
    }
    return out;
}

std::string csv_text(const std::string& s) {
    std::string v = s;
    if (!v.empty() && std::strchr("=+-@\t\r", v[0])) v = "'" + v;
    return csv_field(v);
}

std::string file_stem(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (out.size() >= 100) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        out += keep ? c : '_';
    }
    // Runs after the replacement: an empty text gives "_" and ".." gives "_..", so the result
    // cannot name the current or parent folder.
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

}  // namespace catalog
