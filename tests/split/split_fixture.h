// Small GUPPI RAW recordings written byte by byte (independently of the
// reader), and work units read back, for the splitter's tests.
#ifndef CV_TESTS_SPLIT_FIXTURE_H
#define CV_TESTS_SPLIT_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "encodings.h"

namespace split_test {

// One 80-character card; string values quoted.
inline std::string card(const std::string& key, const std::string& value) {
    std::string k = key;
    k.resize(8, ' ');
    std::string c = k + "= " + value;
    c.resize(80, ' ');
    return c;
}

inline std::string end_card() {
    std::string c = "END";
    c.resize(80, ' ');
    return c;
}

// The keys of a valid header; tests change or drop entries (an empty value
// drops the key).
struct keys {
    std::vector<std::pair<std::string, std::string>> list;

    keys(long nchan, long long ntime, long long overlap, long long pktidx) {
        list = {{"BACKEND", "'GUPPI   '"},
                {"TELESCOP", "'TEST    '"},
                {"FRONTEND", "'RCVR    '"},
                {"SRC_NAME", "'B0000+00'"},
                {"OBSFREQ", "1420.0"},
                {"OBSBW", std::to_string(2.5 * static_cast<double>(nchan))},
                {"CHAN_BW", "2.5"},
                {"OBSNCHAN", std::to_string(nchan)},
                {"NPOL", "4"},
                {"NBITS", "8"},
                {"TBIN", "4.0E-07"},
                {"BLOCSIZE", std::to_string(ntime * nchan * 4)},
                {"OVERLAP", std::to_string(overlap)},
                {"PKTIDX", std::to_string(pktidx)},
                {"STT_IMJD", "60000"},
                {"STT_SMJD", "43200"},
                {"STT_OFFS", "0.5"},
                {"RA_STR", "'12:30:00.0000'"},
                {"DEC_STR", "'-45:30:00.000'"}};
    }
    keys& set(const std::string& k, const std::string& v) {
        for (auto& e : list)
            if (e.first == k) {
                e.second = v;
                return *this;
            }
        list.emplace_back(k, v);
        return *this;
    }
    std::string text(bool directio = false) const {
        std::string h;
        for (const auto& e : list)
            if (!e.second.empty()) h += card(e.first, e.second);
        if (directio) h += card("DIRECTIO", "1");
        h += end_card();
        if (directio) h.resize((h.size() + 511) / 512 * 512, ' ');
        return h;
    }
};

// A known sample value: recording sample t of a channel, polarisation and
// component (0 real, 1 imaginary), with a different offset in every block
// region so that the block mean matters.
inline signed char value(long long t, long chan, int pol, int comp) {
    uint64_t z = static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(chan * 4 + pol * 2 + comp + 1) * 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 29;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 32;
    const int noise = static_cast<int>(z % 41) - 20;
    const int offset = static_cast<int>((t / 37) % 7) - 3;
    return static_cast<signed char>(noise + offset);
}

// The payload of block number b (samples b*(ntime-overlap) ...), channel-major.
inline std::string payload(long nchan, long long ntime, long long overlap, long long b) {
    std::string p;
    for (long c = 0; c < nchan; c++)
        for (long long s = 0; s < ntime; s++) {
            const long long t = b * (ntime - overlap) + s;
            for (int pol = 0; pol < 2; pol++)
                for (int comp = 0; comp < 2; comp++) p += static_cast<char>(value(t, c, pol, comp));
        }
    return p;
}

// The work unit's raw bytes: the data element decoded, cut to nsamples / 4.
inline std::vector<unsigned char> wu_bytes(const std::string& text) {
    const std::size_t ns = text.find("<nsamples>");
    const long long nsamples = ns == std::string::npos ? -1 : std::atoll(text.c_str() + ns + 10);
    const std::size_t d = text.find("<data ");
    const std::size_t e = text.find("encoding=\"", d);
    const std::size_t q = text.find('"', e + 10);
    const std::size_t start = text.find('>', d) + 1;
    const std::size_t end = text.find("</data>", start);
    if (d == std::string::npos || e == std::string::npos || end == std::string::npos || nsamples < 0) return {};
    const std::string enc = text.substr(e + 10, q - e - 10);
    std::vector<unsigned char> b = xml_decode(text.c_str() + start, end - start, enc.c_str());
    if (b.size() > static_cast<std::size_t>(nsamples / 4)) b.resize(static_cast<std::size_t>(nsamples / 4));
    return b;
}

// Manifest rows as column name to text; fields quoted as RFC 4180 has it.
inline std::vector<std::map<std::string, std::string>> read_csv(const std::string& text) {
    std::vector<std::vector<std::string>> lines(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        std::string& cell = lines.back().back();
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += text[i++];
            else if (c == '"') quoted = false;
            else cell += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            lines.back().emplace_back();
        } else if (c == '\n') {
            lines.emplace_back(1);
        } else {
            cell += c;
        }
    }
    if (lines.back().size() == 1 && lines.back()[0].empty()) lines.pop_back();
    std::vector<std::map<std::string, std::string>> rows;
    for (std::size_t l = 1; l < lines.size(); l++) {
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < lines[l].size() && i < lines[0].size(); i++) row[lines[0][i]] = lines[l][i];
        rows.push_back(row);
    }
    return rows;
}

}  // namespace split_test

#endif
