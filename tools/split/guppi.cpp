/*
 * Turns the fixed-size cards in front of each GUPPI RAW block into keyword and value pairs, and
 * those into checked numbers about the stream. read_header takes the cards from a file and
 * parse_header from memory; both hand small callbacks to read_cards, which stops right where the
 * block's data begins. interpret then works on the filled header, and same_stream compares two of
 * its results. card, number_card and end_card go the other way and build cards that the parser
 * reads back. Nothing is kept between calls, and reasons for failure travel in the caller's error
 * string.
 */
#include "guppi.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace guppi {

namespace {

// Strips spaces only, which is enough for cards because parse_card refuses control characters such
// as tabs first. A blank string comes back empty.
std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && s[a] == ' ') a++;
    while (b > a && s[b - 1] == ' ') b--;
    return s.substr(a, b - a);
}

// The rest of the card must be blank, so a keyword that merely starts with END, such as ENDTIME,
// is not taken for the end of the header.
bool is_end_card(const char* c) {
    if (std::memcmp(c, "END", 3) != 0) return false;
    for (std::size_t i = 3; i < kCardBytes; i++)
        if (c[i] != ' ') return false;
    return true;
}

// One card into h; false with a reason. Cards without '=' in the keyword
// columns (blank, COMMENT, HISTORY) carry no value and are skipped.
bool parse_card(const char* c, std::size_t index, header& h, std::string& error) {
    // Done before any parsing because a wrong block size makes the reader land in sample data,
    // where bytes outside printable ASCII soon turn up. The unsigned cast keeps a byte such as
    // 0x80 from being printed as a negative value in hex.
    for (std::size_t i = 0; i < kCardBytes; i++) {
        const unsigned char ch = static_cast<unsigned char>(c[i]);
        if (ch < 0x20 || ch > 0x7e) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "header card %zu holds byte 0x%02x (not a header: wrong BLOCSIZE?)",
                          index + 1, ch);
            error = buf;
            return false;
        }
    }
    const std::string text(c, kCardBytes);
    const std::size_t eq = text.find('=');
    // The equals sign normally sits at index 8, after a keyword padded to eight characters; index
    // 9 is still accepted. A later one belongs to free text.
    if (eq == std::string::npos || eq > 9) return true;
    const std::string key = trim(text.substr(0, eq));
    if (key.empty()) return true;
    // A keyword with a lower-case letter or a blank inside fails the whole header; it is not
    // skipped like a card without a value.
    for (char ch : key)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-')) {
            error = "header card " + std::to_string(index + 1) + ": bad keyword \"" + key + "\"";
            return false;
        }
    std::string rest = text.substr(eq + 1);
    std::size_t a = 0;
    while (a < rest.size() && rest[a] == ' ') a++;
    std::string value;
    // For example 'O''HARA  ' / name gives O'HARA: the doubled quote becomes one, the blanks
    // before the closing quote go, and everything after that quote is ignored. A slash inside the
    // quotes stays part of the value.
    if (a < rest.size() && rest[a] == '\'') {
        // A quoted string; '' stands for one quote. Trailing blanks inside
        // the quotes are padding.
        std::size_t i = a + 1;
        bool closed = false;
        while (i < rest.size()) {
            if (rest[i] == '\'') {
                if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                    value += '\'';
                    i += 2;
                    continue;
                }
                closed = true;
                break;
            }
            value += rest[i++];
        }
        if (!closed) {
            error = "header card " + std::to_string(index + 1) + " (" + key + "): string without its closing quote";
            return false;
        }
        while (!value.empty() && value.back() == ' ') value.pop_back();
    } else {
        // Without quotes a slash starts the comment: "8 / bits" gives "8". An empty value is still
        // stored, and is refused only if a number is later wanted from it.
        const std::size_t slash = rest.find('/');
        value = trim(slash == std::string::npos ? rest : rest.substr(0, slash));
    }
    // Repeated keywords are all kept in file order; header::find decides which one counts.
    h.cards.emplace_back(key, value);
    return true;
}

// Reads cards through next(buf) (80 bytes, true when read whole; got tells
// how many came) until END; pads with skip(n) when DIRECTIO is set.
template <class Next, class Skip>
int read_cards(Next next, Skip skip, header& h, std::string& error) {
    // Returns 1 for a whole header, 0 when the input ends before the first card, and -1 with a
    // reason otherwise. The reset matters for a reused header: old cards would mix with new ones
    // and bytes would start too high for the padding sum.
    h = header();
    char c[kCardBytes];
    for (std::size_t index = 0;; index++) {
        // Bounds how much is read and stored when the input is printable text but no header.
        if (index >= kMaxCards) {
            error = "header without END in its first " + std::to_string(kMaxCards) + " cards";
            return -1;
        }
        std::size_t got = 0;
        if (!next(c, got)) {
            // Ending exactly before a first card is how a recording normally finishes, so it is no
            // error. Even one byte of a first card makes it a truncated header.
            if (index == 0 && got == 0) return 0;
            error = got == 0 ? "header without END (the file ends after card " + std::to_string(index) + ")"
                             : "header cut short inside card " + std::to_string(index + 1);
            return -1;
        }
        // Counted before the END test, so that the END card is included in the length the padding
        // is worked out from.
        h.bytes += kCardBytes;
        if (is_end_card(c)) break;
        if (!parse_card(c, index, h, error)) return -1;
    }
    std::string d;
    if (h.find("DIRECTIO", d) && std::atol(d.c_str()) != 0) {
        // Pads to the next multiple of 512: 65 cards are 5200 bytes, 80 past a multiple, so 432
        // are skipped and the header takes 5632. The outer remainder turns 512 into 0 when the
        // length already fits, as with 32 cards.
        const std::size_t pad = (512 - h.bytes % 512) % 512;
        if (!skip(pad)) {
            error = "header padding (DIRECTIO) cut short";
            return -1;
        }
        h.bytes += pad;
    }
    return 1;
}

// The empty string is refused first because strtoll would leave end on its terminator and pass it
// as 0. Trailing text such as in "8.0" or "12x" fails on *end, and overflow shows only in errno,
// which must be cleared beforehand.
bool to_long(const std::string& s, long long& v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 10);
    return *end == '\0' && errno != ERANGE;
}

// The finite check refuses "nan" and "inf", which strtod accepts, and also "1e999", which
// overflows to infinity.
bool to_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

// Reads key as a number into v; false with a reason when present but not a
// number, or absent and required.
struct key_reader {
    // Both members are references, so a reader must not outlive the header and error string it was
    // made with.
    const header& h;
    std::string& error;

    // An absent optional key counts as success and leaves v alone, so whatever the caller put
    // there serves as the default.
    bool integer(const char* key, long long& v, bool required) {
        std::string s;
        if (!h.find(key, s)) {
            if (required) error = std::string("missing key ") + key;
            return !required;
        }
        if (!to_long(s, v)) {
            error = std::string(key) + " is not an integer: \"" + s + "\"";
            return false;
        }
        return true;
    }
    // present tells a key that was given from one that was left out, which v alone cannot show.
    // Callers chain these calls with ||, so after a failure the later flags are still unset and
    // must not be read.
    bool real(const char* key, double& v, bool required, bool& present) {
        std::string s;
        present = h.find(key, s);
        if (!present) {
            if (required) error = std::string("missing key ") + key;
            return !required;
        }
        if (!to_double(s, v)) {
            error = std::string(key) + " is not a number: \"" + s + "\"";
            return false;
        }
        return true;
    }
};

// The tolerance is relative to the larger value, to allow for rounding in the header's decimals:
// 187.5 and 187.5001 agree, 187.5 and 187.501 do not. Two zeros agree as well.
bool close_to(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b)); }

}  // namespace

// Searches from the back, so the last card of a repeated keyword wins. value is left untouched
// when the key is missing, which interpret uses to keep defaults.
bool header::find(const std::string& key, std::string& value) const {
    for (auto it = cards.rbegin(); it != cards.rend(); ++it)
        if (it->first == key) {
            value = it->second;
            return true;
        }
    return false;
}

int read_header(FILE* f, header& h, std::string& error) {
    auto next = [f](char* buf, std::size_t& got) {
        got = std::fread(buf, 1, kCardBytes, f);
        return got == kCardBytes;
    };
    // The padding is read and not sought over, so a file that ends inside it is noticed.
    // read_cards asks for at most 511 bytes, which fits the buffer.
    auto skip = [f](std::size_t n) {
        char pad[512];
        return n == 0 || std::fread(pad, 1, n, f) == n;
    };
    return read_cards(next, skip, h, error);
}

// pos never passes n, so n - pos cannot wrap around. On success h.bytes tells the caller how far
// into data the block's samples start.
int parse_header(const char* data, std::size_t n, header& h, std::string& error) {
    std::size_t pos = 0;
    auto next = [&](char* buf, std::size_t& got) {
        got = std::min(kCardBytes, n - pos);
        std::memcpy(buf, data + pos, got);
        pos += got;
        return got == kCardBytes;
    };
    auto skip = [&](std::size_t k) {
        if (k > n - pos) return false;
        pos += k;
        return true;
    };
    return read_cards(next, skip, h, error);
}

bool parse_sexagesimal(const std::string& text, double& value) {
    const std::string s = trim(text);
    if (s.empty()) return false;
    std::size_t i = 0;
    double sign = 1;
    // The sign is kept apart from the first field because "-00:30:00" has a first field of zero,
    // which would lose it; the result is -0.5.
    if (s[0] == '+' || s[0] == '-') {
        sign = s[0] == '-' ? -1 : 1;
        i = 1;
    }
    double parts[3] = {0, 0, 0};
    int count = 0;
    // i may equal the length so that the empty field after a trailing colon is still looked at and
    // refused. Finishing on the last field sets i past the end, which is how the test after the
    // loop recognises a fourth field.
    while (i <= s.size() && count < 3) {
        const std::size_t colon = s.find(':', i);
        const std::string field = s.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
        double v;
        if (field.empty() || field[0] == '+' || field[0] == '-' || !to_double(field, v) || v < 0) return false;
        // Only minutes and seconds are limited here. The first field may be hours or degrees, so
        // its range is left to the caller.
        if (count > 0 && v >= 60) return false;
        parts[count++] = v;
        if (colon == std::string::npos) {
            i = s.size() + 1;
            break;
        }
        i = colon + 1;
    }
    if (i <= s.size()) return false;  // more than three fields
    value = sign * (parts[0] + parts[1] / 60 + parts[2] / 3600);
    return true;
}

// Checks run in order of dependence: later ones divide by or compare with figures settled before.
// A false return leaves info partly filled, so it must not be used then. A positive sample_rate
// replaces the rate the header's keys would give.
bool interpret(const header& h, block_info& info, std::string& error, double sample_rate) {
    info = block_info();
    key_reader k{h, error};
    long long v = 0;
    if (!k.integer("BLOCSIZE", info.blocsize, true)) return false;
    if (info.blocsize <= 0 || info.blocsize > kMaxBlockBytes) {
        error = "BLOCSIZE " + std::to_string(info.blocsize) + " is not 1 .. 2^30 bytes";
        return false;
    }
    if (!k.integer("OBSNCHAN", v, true)) return false;
    if (v < 1 || v > kMaxChannels) {
        error = "OBSNCHAN " + std::to_string(v) + " is not 1 .. " + std::to_string(kMaxChannels);
        return false;
    }
    info.nchan = static_cast<long>(v);
    if (!k.integer("NPOL", v, true)) return false;
    if (v != 2 && v != 4) {
        error = "NPOL " + std::to_string(v) + ": only complex dual-polarisation data (NPOL 2 or 4) is read";
        return false;
    }
    info.npol = static_cast<int>(v);
    if (!k.integer("NBITS", v, true)) return false;
    if (v != 8) {
        error = "NBITS " + std::to_string(v) + ": only 8-bit samples are read";
        return false;
    }
    // One time step of all channels. NPOL 2 and 4 use the same size, so both describe the same
    // layout here. With 64 channels it is 256 bytes, and a block of 134217728 bytes holds 524288
    // steps.
    const long long per_block = static_cast<long long>(info.nchan) * kSampleBytes;
    if (info.blocsize % per_block != 0) {
        error = "BLOCSIZE " + std::to_string(info.blocsize) + " does not divide into samples of " +
                std::to_string(info.nchan) + " channels x 2 pols x 2 bytes";
        return false;
    }
    info.ntime = info.blocsize / per_block;
    std::string d;
    if (!k.integer("OVERLAP", info.overlap, false)) return false;
    // An overlap as long as the block would leave no new samples in it.
    if (info.overlap < 0 || info.overlap >= info.ntime) {
        error = "OVERLAP " + std::to_string(info.overlap) + " is not 0 .. " + std::to_string(info.ntime - 1) +
                " (samples per channel in a block)";
        return false;
    }

    bool has_freq, has_bw, has_chan_bw, has_tbin;
    double tbin = 0;
    if (!k.real("OBSFREQ", info.obsfreq, true, has_freq)) return false;
    if (!(info.obsfreq > 0) || info.obsfreq > kMaxObsFreq) {
        error = "OBSFREQ must be positive and at most 10^6 (MHz)";
        return false;
    }
    if (!k.real("OBSBW", info.obsbw, false, has_bw) || !k.real("CHAN_BW", info.chan_bw, false, has_chan_bw) ||
        !k.real("TBIN", tbin, false, has_tbin))
        return false;
    // The header's bandwidth keys must still be readable numbers, but need not agree. With a rate
    // of 2.5e6 and CHAN_BW -2.9 the channel width becomes -2.5 MHz, so descending channels stay
    // descending.
    if (sample_rate > 0) {
        // The keys may contradict each other; only the band's direction is kept.
        const double sign = has_chan_bw && info.chan_bw != 0 ? info.chan_bw : has_bw && info.obsbw != 0 ? info.obsbw : 1;
        info.sample_rate = sample_rate;
        info.chan_bw = std::copysign(sample_rate * 1e-6, sign);
        info.obsbw = info.chan_bw * static_cast<double>(info.nchan);
    } else {
        if ((has_bw && info.obsbw == 0) || (has_chan_bw && info.chan_bw == 0) || (has_tbin && !(tbin > 0))) {
            error = "OBSBW, CHAN_BW and TBIN must not be zero (TBIN positive)";
            return false;
        }
        // Given both keys, they are compared; given one, the other is derived. OBSBW 187.5 over 64
        // channels makes CHAN_BW 2.9296875, hence 2929687.5 samples a second.
        if (has_bw && has_chan_bw) {
            if (!close_to(info.obsbw, info.chan_bw * static_cast<double>(info.nchan))) {
                error = "OBSBW " + std::to_string(info.obsbw) + " contradicts OBSNCHAN x CHAN_BW (--sample-rate overrides)";
                return false;
            }
        } else if (has_bw) {
            info.chan_bw = info.obsbw / static_cast<double>(info.nchan);
        } else if (has_chan_bw) {
            info.obsbw = info.chan_bw * static_cast<double>(info.nchan);
        }
        if (has_bw || has_chan_bw) {
            info.sample_rate = std::fabs(info.chan_bw) * 1e6;
            if (has_tbin && !close_to(info.sample_rate * tbin, 1.0)) {
                error = "TBIN contradicts CHAN_BW (the complex sample rate of a channel is |CHAN_BW| MHz; "
                        "--sample-rate overrides)";
                return false;
            }
        } else if (has_tbin) {
            // TBIN says nothing about the band's direction, so the channels are taken as
            // ascending.
            info.sample_rate = 1.0 / tbin;
            info.chan_bw = info.sample_rate * 1e-6;
            info.obsbw = info.chan_bw * static_cast<double>(info.nchan);
        } else {
            error = "missing keys: none of CHAN_BW, OBSBW, TBIN gives the sample rate (--sample-rate gives it)";
            return false;
        }
    }
    // Applies to a rate given by the caller too. The negated form also catches NaN, and the
    // infinity a minute TBIN leads to.
    if (!(info.sample_rate >= kMinSampleRate && info.sample_rate <= kMaxSampleRate)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "sample rate %.6g per second (CHAN_BW, OBSBW or TBIN) is not 10^3 .. 10^10",
                      info.sample_rate);
        error = buf;
        return false;
    }
    // Which end of the band is lowest depends on the sign of the bandwidth, so both end channels
    // are tested.
    if (!(info.chan_freq(0) > 0) || !(info.chan_freq(info.nchan - 1) > 0)) {
        error = "OBSFREQ and OBSBW put a channel at or below 0 MHz";
        return false;
    }

    if (!k.integer("PKTIDX", info.pktidx, true)) return false;
    if (info.pktidx < 0) {
        error = "PKTIDX must not be negative";
        return false;
    }
    if (!k.integer("PIPERBLK", info.piperblk, false)) return false;
    // A negative PIPERBLK is treated like a missing one and not as an error.
    if (info.piperblk < 0) info.piperblk = 0;
    if (!k.integer("PKTSIZE", info.pktsize, false)) return false;
    // The range is tested only when the key is present, since the value left by a missing key need
    // not satisfy it.
    if (h.find("PKTSIZE", d) && (info.pktsize < 1 || info.pktsize > kMaxBlockBytes || info.pktsize % per_block != 0)) {
        error = "PKTSIZE " + std::to_string(info.pktsize) + " is not a whole number of samples of " +
                std::to_string(info.nchan) + " channels x 2 pols x 2 bytes, up to 2^30";
        return false;
    }
    long long imjd = 0, smjd = 0;
    double offs = 0;
    bool has_offs;
    // Some writers spell the whole seconds STT_SMJD as a real ("0.0").
    double smjd_real = 0;
    bool has_smjd;
    if (!k.integer("STT_IMJD", imjd, true) || !k.real("STT_SMJD", smjd_real, true, has_smjd) ||
        !k.real("STT_OFFS", offs, false, has_offs))
        return false;
    // The size limit comes before the cast below, because converting a double too large for long
    // long is undefined.
    if (smjd_real != std::floor(smjd_real) || std::fabs(smjd_real) > 1e6) {
        error = "STT_SMJD is not a whole number of seconds";
        return false;
    }
    smjd = static_cast<long long>(smjd_real);
    if (imjd < 0 || imjd > 1000000 || smjd < 0 || smjd > 86400 || offs < 0 || offs >= 1) {
        error = "start time out of range (STT_IMJD 0 .. 10^6, STT_SMJD 0 .. 86400, STT_OFFS 0 .. <1)";
        return false;
    }
    info.stt_imjd = static_cast<long>(imjd);
    // Day and seconds stay separate: a double holding a day number near 60000 with its fraction
    // resolves only about 0.6 microseconds.
    info.stt_sec = static_cast<double>(smjd) + offs;

    std::string ra, dec;
    // The text pair takes precedence over RA and DEC. If it is present but malformed the header is
    // refused, with no second try at the numeric keys.
    if (h.find("RA_STR", ra) && h.find("DEC_STR", dec)) {
        if (!parse_sexagesimal(ra, info.ra_hours) || !parse_sexagesimal(dec, info.dec_deg) ||
            info.ra_hours < 0 || info.ra_hours >= 24 || std::fabs(info.dec_deg) > 90) {
            error = "RA_STR or DEC_STR is not a sky position: \"" + ra + "\", \"" + dec + "\"";
            return false;
        }
    } else {
        bool has_ra, has_dec;
        double ra_deg = 0;
        if (!k.real("RA", ra_deg, false, has_ra) || !k.real("DEC", info.dec_deg, false, has_dec)) return false;
        if (!has_ra || !has_dec) {
            // With one coordinate missing the other is zeroed as well, so no half position gets
            // out. The flag is then the only sign that 0, 0 is not a real place.
            info.position_known = false;
            info.dec_deg = ra_deg = 0;
        } else if (ra_deg < 0 || ra_deg >= 360 || std::fabs(info.dec_deg) > 90) {
            error = "RA or DEC is not a sky position";
            return false;
        }
        // RA is in degrees while RA_STR is in hours, and 15 degrees make one hour: 83.633 becomes
        // about 5.5755.
        info.ra_hours = ra_deg / 15;
    }
    // Must stay the same test as in read_cards, or the flag would disagree with the padding
    // actually skipped.
    info.directio = h.find("DIRECTIO", d) && std::atol(d.c_str()) != 0;
    h.find("SRC_NAME", info.src_name);
    h.find("TELESCOP", info.telescope);
    h.find("FRONTEND", info.frontend);
    return true;
}

// Names the first difference found, in the order of the tests. PKTIDX is left out because it
// changes from block to block, and sky position and FRONTEND are not compared either. Start times
// are compared exactly, as equal header text gives equal numbers.
bool same_stream(const block_info& a, const block_info& b, std::string& error) {
    const char* key = nullptr;
    if (a.blocsize != b.blocsize) key = "BLOCSIZE";
    else if (a.nchan != b.nchan) key = "OBSNCHAN";
    else if (a.npol != b.npol) key = "NPOL";
    else if (a.overlap != b.overlap) key = "OVERLAP";
    else if (!close_to(a.obsfreq, b.obsfreq)) key = "OBSFREQ";
    else if (!close_to(a.obsbw, b.obsbw)) key = "OBSBW";
    else if (!close_to(a.sample_rate, b.sample_rate)) key = "TBIN";
    else if (a.stt_imjd != b.stt_imjd || a.stt_sec != b.stt_sec) key = "STT_IMJD/STT_SMJD/STT_OFFS";
    else if (a.piperblk != b.piperblk) key = "PIPERBLK";
    else if (a.pktsize != b.pktsize) key = "PKTSIZE";
    else if (a.src_name != b.src_name) key = "SRC_NAME";
    else if (a.telescope != b.telescope) key = "TELESCOP";
    if (!key) return true;
    error = std::string(key) + " differs from the recording's first block";
    return false;
}

std::string card(const std::string& key, const std::string& value, bool quoted) {
    // Longer keywords are cut to eight characters and shorter ones padded, which puts the equals
    // sign at index 8, where parse_card looks for it.
    std::string k = key.substr(0, 8);
    k.resize(8, ' ');
    std::string v;
    if (quoted) {
        v = "'";
        // Room for the closing quote within the card.
        for (char c : value) {
            // Eleven characters are set aside: ten for keyword and "= ", one for the closing
            // quote. A doubled quote goes in whole or not at all, so a cut never leaves half a
            // pair that would end the string early.
            if (v.size() + (c == '\'' ? 2 : 1) > kCardBytes - 11) break;
            v += c == '\'' ? std::string("''") : std::string(1, c);
        }
        while (v.size() < 9) v += ' ';
        // Short strings have been padded to eight characters inside the quotes; parse_card strips
        // those blanks again.
        v += "'";
    } else {
        v = value;
    }
    std::string c = k + "= " + v;
    // Fills the card with blanks, and cuts an unquoted value that runs past its end.
    c.resize(kCardBytes, ' ');
    return c;
}

std::string number_card(const std::string& key, const std::string& value) {
    std::string v = value;
    // Right-aligns the number so that it ends in column 30: "8" gets 19 blanks in front. A longer
    // value is left as it is.
    if (v.size() < 20) v.insert(0, 20 - v.size(), ' ');
    return card(key, v, false);
}

std::string end_card() {
    std::string c = "END";
    c.resize(kCardBytes, ' ');
    return c;
}

}  // namespace guppi
