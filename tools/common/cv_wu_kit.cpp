#include "cv_wu_kit.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

bool parse_int(const std::string& key, const std::string& v, long long& out, std::string& error) {
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno == ERANGE) {
        error = "--" + key + ": not an integer: " + v;
        return false;
    }
    out = x;
    return true;
}

bool parse_int32(const std::string& key, const std::string& v, int& out, std::string& error) {
    long long x = 0;
    if (!parse_int(key, v, x, error)) return false;
    if (x < INT_MIN || x > INT_MAX) {
        error = "--" + key + ": out of range: " + v;
        return false;
    }
    out = static_cast<int>(x);
    return true;
}

bool parse_double(const std::string& key, const std::string& v, double& out, std::string& error) {
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(x)) {
        error = "--" + key + ": not a number: " + v;
        return false;
    }
    out = x;
    return true;
}

int analysis_options::set(const std::string& key, const std::string& v, std::string& error) {
    bool ok = true;
    if (key == "fft-len") ok = parse_int32(key, v, fft_len, error);
    else if (key == "dm-low") ok = parse_int32(key, v, dm_low, error);
    else if (key == "dm-high") ok = parse_int32(key, v, dm_high, error);
    else if (key == "dm-chunk-large") ok = parse_int32(key, v, dm_chunk_large, error);
    else if (key == "dm-chunk-small") ok = parse_int32(key, v, dm_chunk_small, error);
    else if (key == "max-coadd") ok = parse_int32(key, v, max_coadd, error);
    else if (key == "fold-buf-bytes-short") {
        int x = 0;
        ok = parse_int32(key, v, x, error);
        fold_buf_bytes_short = x;
    } else if (key == "high-pass") ok = parse_double(key, v, high_pass, error);
    else if (key == "ffa-threshold") ok = parse_double(key, v, ffa_threshold, error);
    else if (key == "threshold") {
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
    ac.thresholds.data.clear();
    if (!thresholds.empty()) {
        for (const auto& t : thresholds) ac.thresholds.data.push_back(threshold_t{t.first, t.second});
    } else {
        for (int s = 0; s < max_coadd && s < DEFAULT_THRESHOLD_LEVELS; s++) ac.thresholds.data.push_back(threshold_t{s, default_threshold_as_written(s)});
    }
}

long long analysis_options::top_dm() const {
    if (dm_chunk_large <= 0 || dm_high <= dm_low) return dm_low;
    const long long span = static_cast<long long>(dm_high) - dm_low;
    const long long chunks = (span + dm_chunk_large - 1) / dm_chunk_large;
    return dm_low + chunks * dm_chunk_large - 1;
}

const char* analysis_options::usage() {
    return "  --fft-len N             transform length (default 4096)\n"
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
           "                          default thresholds.\n";
}

std::string work_unit_text(const workunit_header& h, const std::vector<unsigned char>& raw, xml_encoding enc,
                           long long length, bool no_length) {
    std::vector<unsigned char> padded = raw;
    if (enc == x_velmaroc)
        while (padded.size() % 3 != 0) padded.push_back(0);
    const std::string encoded = padded.empty() ? std::string() : xml_encode(padded.data(), padded.size(), enc);
    std::string text = h.print_xml(true, false, false, "workunit_header");
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "<data";
    if (!no_length) text += " length=" + std::to_string(length >= 0 ? length : static_cast<long long>(encoded.size()));
    text += std::string(" encoding=\"") + encoding_name(enc) + "\">";
    text += encoded;
    text += "</data>\n";
    return text;
}

bool write_file_atomic(const std::string& path, const std::string& data, std::string& error) {
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    int saved = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        error = "cannot write " + path + ": " + std::strerror(saved);
    }
    return ok;
}
