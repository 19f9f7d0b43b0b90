// Where a work unit sits in its recording (the splitter's manifest), the
// catalogue's clock and sky formats, and the cleaning of texts that come
// from results and recordings.
#ifndef CV_CATALOG_FRAME_H
#define CV_CATALOG_FRAME_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace catalog {

// One manifest line: a work unit of a recording.
struct manifest_row {
    std::string recording;  // the manifest file's stem without "_manifest"
    std::string file;       // the work unit's file name
    int channel = 0, pol = 0;
    int64_t first_sample = 0, samples = 0;
    int64_t start_day = 0;     // integer MJD of the work unit's first sample
    double start_sod = 0;      // and its seconds of that day
    double start_s = 0;        // seconds from the recording's start
    bool position_known = false;
    double ra_hours = 0, dec_deg = 0;
    std::string src_name;      // "" when the recording has none
};

// Work units by name (the file name without ".wu").
using manifest_index = std::map<std::string, manifest_row>;

// Reads a manifest of 10 columns (older splitters) or 11 (with src_name),
// fields quoted per RFC 4180. Adds its rows to index; false with a one-line
// reason when the file cannot be read or is not a manifest. Bounded: at most
// kMaxManifestBytes are read.
constexpr long kMaxManifestBytes = 64L << 20;
bool read_manifest(const std::string& path, manifest_index& index, std::string& why);

// The recording name a manifest path stands for: "wu/rec_manifest.csv" -> "rec".
std::string manifest_recording(const std::string& path);

// A time as an integer MJD and seconds of that day, normalised.
struct mjd_time {
    int64_t day = 0;
    double sod = 0;
    void add_seconds(double s);
};
// From a Julian date (the header's clock, good to its printed digits).
mjd_time from_jd(double jd);
// "61000.250000597334" (12 decimals: 0.9 us)
std::string format_mjd(const mjd_time& t);
// "2026-02-25T06:00:00.051610Z" (microseconds)
std::string format_utc(const mjd_time& t);
// "05:30:00.00" and "+22:00:00.0"; "unknown" when not known.
std::string format_ra(double hours, bool known);
std::string format_dec(double deg, bool known);

// A text from a result or a recording made safe to store and show: valid
// UTF-8, with every byte of an invalid sequence and every control character
// written as \xHH, cut to at most max_bytes on a character boundary.
std::string clean_text(const std::string& s, size_t max_bytes = 255);

// A CSV cell: quoted when it holds a comma, quote, CR or LF, and prefixed
// with ' when a spreadsheet would run it (first character =, +, -, @, tab
// or CR). For texts; numbers the catalogue prints are not passed here.
std::string csv_text(const std::string& s);

// A name for a file from an untrusted text: letters, digits, '.', '-' and
// '_' kept, everything else '_', no leading '.', at most 100 bytes.
std::string file_stem(const std::string& s);

}  // namespace catalog

#endif
