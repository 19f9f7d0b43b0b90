#include "splitter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "chirp_limits.h"
#include "guppi.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// One block of the recording as the scan found it.
struct block_ref {
    int file = 0;
    long long payload = 0;  // byte offset of the payload in its file
    long long pktidx = 0;
    long long number = 0;   // block number from the recording's start (PKTIDX / step)
    double ra = 0, dec = 0;
};

struct recording {
    guppi::block_info first;  // the first block's header (in PKTIDX order)
    std::vector<block_ref> blocks;
    long long advance = 0;    // new samples per block: ntime - OVERLAP
};

std::string where(const std::string& file, long long block) {
    return file + " block " + std::to_string(block + 1);
}

// Reads every header of every file, seeking over the payloads, and checks
// that the blocks form one stream.
bool scan(const split_options& opt, recording& rec, std::string& error) {
    bool have_first = false;
    for (std::size_t fi = 0; fi < opt.files.size(); fi++) {
        const std::string& path = opt.files[fi];
        file_ptr f(std::fopen(path.c_str(), "rb"));
        if (!f) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = path + " is not a regular file";
            return false;
        }
        const long long size = st.st_size;
        long long pos = 0;
        for (long long bi = 0;; bi++) {
            guppi::header h;
            std::string why;
            const int r = guppi::read_header(f.get(), h, why);
            if (r == 0) {
                if (bi == 0) {
                    error = path + " is empty";
                    return false;
                }
                break;
            }
            if (r < 0) {
                error = where(path, bi) + ": " + why;
                return false;
            }
            guppi::block_info info;
            if (!guppi::interpret(h, info, why)) {
                error = where(path, bi) + ": " + why;
                return false;
            }
            if (!have_first) {
                rec.first = info;
                have_first = true;
            } else if (!guppi::same_stream(rec.first, info, why)) {
                error = where(path, bi) + ": " + why;
                return false;
            }
            block_ref b;
            b.file = static_cast<int>(fi);
            b.payload = pos + static_cast<long long>(h.bytes);
            b.pktidx = info.pktidx;
            b.ra = info.ra_hours;
            b.dec = info.dec_deg;
            if (size - b.payload < info.blocsize) {
                error = where(path, bi) + " is truncated: BLOCSIZE " + std::to_string(info.blocsize) + " but " +
                        std::to_string(std::max(0LL, size - b.payload)) + " bytes follow its header";
                return false;
            }
            rec.blocks.push_back(b);
            // The last payload of a direct-I/O file may end without its padding.
            pos = std::min(size, b.payload + info.payload_span());
            if (fseeko(f.get(), pos, SEEK_SET) != 0) {
                error = "cannot seek in " + path + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    if (!have_first) {
        error = "no recording given";
        return false;
    }
    std::stable_sort(rec.blocks.begin(), rec.blocks.end(),
                     [](const block_ref& a, const block_ref& b) { return a.pktidx < b.pktidx; });
    long long step = rec.first.piperblk;
    for (std::size_t i = 1; i < rec.blocks.size(); i++) {
        const long long d = rec.blocks[i].pktidx - rec.blocks[i - 1].pktidx;
        if (d == 0) {
            error = "PKTIDX " + std::to_string(rec.blocks[i].pktidx) + " appears twice (in " +
                    opt.files[rec.blocks[i - 1].file] + " and " + opt.files[rec.blocks[i].file] + ")";
            return false;
        }
        if (rec.first.piperblk == 0 && (step == 0 || d < step)) step = d;
    }
    if (step <= 0) step = 1;
    const long long p0 = rec.blocks.front().pktidx;
    // PKTIDX counts from the start time, so a recording that begins later
    // (a later file alone) keeps its true sample numbers.
    const long long base = p0 % step == 0 ? p0 / step : 0;
    rec.advance = rec.first.ntime - rec.first.overlap;
    // Sample numbers stay far inside 64 bits.
    const long long max_number = (1LL << 52) / rec.advance;
    for (block_ref& b : rec.blocks) {
        const long long d = b.pktidx - p0;
        if (d % step != 0) {
            error = "PKTIDX " + std::to_string(b.pktidx) + " is not a whole number of blocks (PKTIDX step " +
                    std::to_string(step) + ") after " + std::to_string(p0);
            return false;
        }
        b.number = base + d / step;
        if (b.number > max_number) {
            error = "PKTIDX " + std::to_string(b.pktidx) + " puts a block beyond 2^52 samples from the start";
            return false;
        }
    }
    return true;
}

constexpr double kMjdToJd = 2400000.5;

// The cutting of one channel and polarisation into work units.
class wu_builder {
public:
    wu_builder(const split_options& opt, const recording& rec, const std::string& name, long chan, int pol,
               std::vector<std::string>& written, std::string& manifest, split_report& report)
        : opt_(opt), rec_(rec), name_(name), chan_(chan), pol_(pol), written_(written), manifest_(manifest),
          report_(report), bytes_(static_cast<std::size_t>(opt.datasize), 0) {}

    // Starts a span at recording sample index first (after dropped blocks
    // when dropped > 0).
    void start_span(long long first, long long dropped) {
        first_ = first;
        filled_ = 0;
        carried_ = 0;
        dropped_ = dropped;
        std::fill(bytes_.begin(), bytes_.end(), 0);
        history_.clear();
    }

    // A block's samples from recording index `index` on: pairs[i] holds bit 0
    // real, bit 1 imaginary.
    bool add(const block_ref& b, long long index, const unsigned char* pairs, long long n, std::string& error) {
        history_.push_back({index, b.ra, b.dec});
        const long long full = opt_.datasize * 4;
        long long i = 0;
        while (i < n) {
            const long long take = std::min(n - i, full - filled_);
            for (long long k = 0; k < take; k++) {
                const long long t = filled_ + k;
                bytes_[static_cast<std::size_t>(t >> 2)] |= static_cast<unsigned char>(pairs[i + k] << (2 * (t & 3)));
            }
            filled_ += take;
            i += take;
            if (filled_ == full) {
                if (!emit(opt_.datasize, error)) return false;
                carry();
            }
        }
        return true;
    }

    // Ends the span: the samples since the last work unit go into a shorter
    // one when they fill at least one transform.
    bool finish_span(std::string& error) {
        const long long unit = opt_.analysis.fft_len / 8;  // bytes per half transform
        const long long bytes = filled_ / 4 / unit * unit;
        if (bytes >= 2 * unit && bytes * 4 > carried_) {
            if (!emit(bytes, error)) return false;
            report_.left_out += filled_ - bytes * 4;
        } else {
            report_.left_out += std::max(0LL, filled_ - carried_);
        }
        filled_ = carried_ = 0;
        return true;
    }

private:
    struct place {
        long long index;
        double ra, dec;
    };

    const place& place_of(long long index) const {
        std::size_t k = 0;
        while (k + 1 < history_.size() && history_[k + 1].index <= index) k++;
        return history_[k];
    }

    double jd_of(long long index) const {
        const guppi::block_info& g = rec_.first;
        return kMjdToJd + static_cast<double>(g.stt_imjd) +
               (g.stt_sec + static_cast<double>(index) / g.sample_rate) / 86400.0;
    }

    bool emit(long long nbytes, std::string& error) {
        const guppi::block_info& g = rec_.first;
        const long long nsamples = nbytes * 4;
        const long long last = first_ + nsamples - 1;
        const place& p0 = place_of(first_);
        const place& p1 = place_of(last);
        const std::string stem = name_ + "_" + std::to_string(chan_) + "_" + std::to_string(pol_) + "_" + std::to_string(n_);

        workunit_header h;
        std::snprintf(h.name, sizeof h.name, "%s", stem.c_str());
        tape_info& ti = h.tape_info.rec;
        ti.id = 1;
        std::snprintf(ti.name, sizeof ti.name, "%s", name_.c_str());
        ti.start_time = jd_of(first_);
        ti.last_block_time = jd_of(last);
        ti.beam = 0;
        ti.polarization = pol_;
        receiver_cfg& rc = h.receiver_cfg.rec;
        rc.id = 1;
        rc.s4_id = 1;
        std::string receiver = g.telescope.empty() ? "unknown telescope" : g.telescope;
        if (!g.frontend.empty()) receiver += " " + g.frontend;
        std::snprintf(rc.name, sizeof rc.name, "%s", receiver.c_str());
        rc.center_freq = g.chan_freq(chan_);
        recorder_cfg& rd = h.recorder_cfg.rec;
        rd.id = 1;
        std::snprintf(rd.name, sizeof rd.name, "GUPPI RAW 8-bit, 1 bit per component");
        rd.bits_per_sample = 2;
        rd.sample_rate = g.sample_rate;
        rd.beams = 1;
        rd.version = 1.0;
        h.splitter_cfg.rec.id = 2;
        h.splitter_cfg.rec.version = 1;
        h.splitter_cfg.rec.blocks_per_wu = static_cast<int>((nsamples + rec_.advance - 1) / rec_.advance);
        opt_.analysis.fill(h.analysis_cfg.rec);
        data_desc_t& dd = h.data_desc;
        dd.nsamples = static_cast<int>(nsamples);
        dd.block_num = n_;
        dd.start.time = ti.start_time;
        dd.start.ra = p0.ra;
        dd.start.dec = p0.dec;
        dd.end.time = ti.last_block_time;
        dd.end.ra = p1.ra;
        dd.end.dec = p1.dec;

        std::vector<unsigned char> raw(bytes_.begin(), bytes_.begin() + nbytes);
        const std::string file = stem + ".wu";
        const std::string path = opt_.out_dir + "/" + file;
        if (!write_file_atomic(path, work_unit_text(h, raw, x_velmaroc), error)) return false;
        written_.push_back(path);

        const double sec = static_cast<double>(first_) / g.sample_rate;
        const double day_sec = g.stt_sec + sec;
        const double mjd = static_cast<double>(g.stt_imjd) + std::floor(day_sec / 86400.0) +
                           std::fmod(day_sec, 86400.0) / 86400.0;
        char line[512];
        std::snprintf(line, sizeof line, "%s,%ld,%d,%lld,%lld,%.12f,%.9f,%.9f,%.9f,%lld\n", file.c_str(), chan_, pol_,
                      first_, nsamples, mjd, sec, p0.ra, p0.dec, dropped_);
        manifest_ += line;
        report_.work_units++;
        n_++;
        dropped_ = 0;  // said once, by the first work unit after the gap
        return true;
    }

    // The next work unit starts half a transform before this one's end.
    void carry() {
        const long long keep = opt_.analysis.fft_len / 2;  // samples
        const long long total = opt_.datasize * 4;
        std::memmove(bytes_.data(), bytes_.data() + (total - keep) / 4, static_cast<std::size_t>(keep / 4));
        std::fill(bytes_.begin() + keep / 4, bytes_.end(), 0);
        first_ += total - keep;
        filled_ = carried_ = keep;
        while (history_.size() > 1 && history_[1].index <= first_) history_.erase(history_.begin());
    }

    const split_options& opt_;
    const recording& rec_;
    const std::string& name_;
    long chan_;
    int pol_;
    std::vector<std::string>& written_;
    std::string& manifest_;
    split_report& report_;
    std::vector<unsigned char> bytes_;
    std::vector<place> history_;
    long long first_ = 0, filled_ = 0, carried_ = 0, dropped_ = 0;
    int n_ = 0;
};

bool check_options(const split_options& opt, const recording& rec, std::string& error) {
    const analysis_options& a = opt.analysis;
    if (a.fft_len < 8 || a.fft_len % 8 != 0) {
        error = "--fft-len must be a positive multiple of 8";
        return false;
    }
    const long long unit = a.fft_len / 8;
    if (opt.datasize < 2 * unit || opt.datasize % unit != 0 || opt.datasize > (1LL << 28)) {
        error = "--datasize must be a multiple of fft-len/8 (" + std::to_string(unit) + "), at least fft-len/4 and at most 2^28";
        return false;
    }
    if (opt.chan >= rec.first.nchan) {
        error = "--chan " + std::to_string(opt.chan) + ": the recording has channels 0 .. " +
                std::to_string(rec.first.nchan - 1);
        return false;
    }
    return true;
}

void remove_all(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) unlink(p.c_str());
}

}  // namespace

std::string recording_name(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".raw") == 0) base.resize(base.size() - 4);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot + 1 < base.size() &&
        base.find_first_not_of("0123456789", dot + 1) == std::string::npos)
        base.resize(dot);
    for (char& c : base)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '-'))
            c = '_';
    if (base.empty() || base[0] == '.') base = "recording" + base;
    if (base.size() > 96) base.resize(96);
    return base;
}

bool split_recording(const split_options& opt, split_report& report, std::string& error) {
    report = split_report();
    recording rec;
    if (!scan(opt, rec, error) || !check_options(opt, rec, error)) return false;
    const guppi::block_info& g = rec.first;
    report.sample_rate = g.sample_rate;

    const long c0 = opt.chan < 0 ? 0 : opt.chan, c1 = opt.chan < 0 ? g.nchan - 1 : opt.chan;
    report.dm_limit = HUGE_VAL;
    for (long c = c0; c <= c1; c++) {
        const double ratio = std::fabs(g.chan_bw) / g.chan_freq(c);
        const double limit = chirp_dm_limit(ratio);
        if (limit < report.dm_limit || c == c0) {
            report.dm_limit = limit;
            report.worst_ratio = ratio;
        }
    }
    if (static_cast<double>(opt.analysis.top_dm()) > report.dm_limit && !opt.force) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "the search's chirp assumes a bandwidth/frequency ratio of %.5f, this recording has %.5f: "
                      "above DM index %.0f a pulse loses more than 10%% of its peak power, the range reaches %lld "
                      "(--force splits anyway)",
                      kSearchChirpRatio, report.worst_ratio, report.dm_limit, opt.analysis.top_dm());
        error = buf;
        report.dm_refused = true;
        return false;
    }

    struct stat st;
    if (stat(opt.out_dir.c_str(), &st) != 0) {
        if (mkdir(opt.out_dir.c_str(), 0777) != 0) {
            error = "cannot make " + opt.out_dir + ": " + std::strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = opt.out_dir + " is not a folder";
        return false;
    }

    report.name = opt.name.empty() ? recording_name(opt.files[rec.blocks.front().file]) : opt.name;
    std::vector<std::string> written;
    std::string manifest = "file,channel,pol,first_sample,samples,start_mjd,start_s,ra_hours,dec_deg,dropped_blocks_before\n";
    const long long ntime = g.ntime;
    std::vector<unsigned char> span(static_cast<std::size_t>(ntime * guppi::kSampleBytes));
    std::vector<unsigned char> pairs(static_cast<std::size_t>(ntime));
    std::vector<file_ptr> files(opt.files.size());
    for (std::size_t i = 0; i < opt.files.size(); i++) {
        files[i].reset(std::fopen(opt.files[i].c_str(), "rb"));
        if (!files[i]) {
            error = "cannot open " + opt.files[i] + ": " + std::strerror(errno);
            return false;
        }
    }
    const int p0 = opt.pol < 0 ? 0 : opt.pol, p1 = opt.pol < 0 ? 1 : opt.pol;
    // Channel by channel, so that memory holds one channel's share of a block
    // and one work unit per polarisation, whatever the recording's size.
    for (long c = c0; c <= c1; c++) {
        std::vector<std::unique_ptr<wu_builder>> pol_units;
        for (int p = p0; p <= p1; p++)
            pol_units.emplace_back(new wu_builder(opt, rec, report.name, c, p, written, manifest, report));
        for (std::size_t k = 0; k < rec.blocks.size(); k++) {
            const block_ref& b = rec.blocks[k];
            FILE* f = files[static_cast<std::size_t>(b.file)].get();
            const long long offset = b.payload + static_cast<long long>(c) * ntime * guppi::kSampleBytes;
            if (fseeko(f, offset, SEEK_SET) != 0 || std::fread(span.data(), 1, span.size(), f) != span.size()) {
                error = "cannot read " + opt.files[static_cast<std::size_t>(b.file)] + " (changed while splitting?)";
                remove_all(written);
                return false;
            }
            report.bytes_read += static_cast<long long>(span.size());
            const bool follows = k > 0 && b.number == rec.blocks[k - 1].number + 1;
            const long long dropped = k > 0 ? b.number - rec.blocks[k - 1].number - 1 : 0;
            if (c == c0) {
                report.blocks++;
                report.dropped_blocks += std::max(0LL, dropped);
            }
            const long long skip = follows ? g.overlap : 0;
            for (std::size_t u = 0; u < pol_units.size(); u++) {
                wu_builder& w = *pol_units[u];
                if (k == 0 || !follows) {
                    if (k > 0 && !w.finish_span(error)) {
                        remove_all(written);
                        return false;
                    }
                    w.start_span(b.number * rec.advance, dropped);
                }
                // The block mean of each component, compared exactly: x > sum/n
                // as x * n > sum.
                const int p = p0 + static_cast<int>(u);
                const signed char* s = reinterpret_cast<const signed char*>(span.data()) + 2 * p;
                long long sum_re = 0, sum_im = 0;
                for (long long t = 0; t < ntime; t++) {
                    sum_re += s[4 * t];
                    sum_im += s[4 * t + 1];
                }
                for (long long t = skip; t < ntime; t++) {
                    const unsigned char re = static_cast<long long>(s[4 * t]) * ntime > sum_re;
                    const unsigned char im = static_cast<long long>(s[4 * t + 1]) * ntime > sum_im;
                    pairs[static_cast<std::size_t>(t - skip)] = static_cast<unsigned char>(re | (im << 1));
                }
                if (!w.add(b, b.number * rec.advance + skip, pairs.data(), ntime - skip, error)) {
                    remove_all(written);
                    return false;
                }
            }
        }
        for (auto& w : pol_units)
            if (!w->finish_span(error)) {
                remove_all(written);
                return false;
            }
    }
    report.manifest = opt.out_dir + "/" + report.name + "_manifest.csv";
    if (!write_file_atomic(report.manifest, manifest, error)) {
        remove_all(written);
        return false;
    }
    return true;
}
