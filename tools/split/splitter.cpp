/*
 * Turns GUPPI RAW recordings into 1-bit-per-component work units, and a manifest that lists them.
 * split_recording() has scan() read all headers into one list of blocks ordered by PKTIDX, each
 * with its sample index in the recording. channel_splitter then reads one channel at a time,
 * compares each component with its block mean and hands 2-bit samples to one wu_builder per
 * polarisation. The builders pack four samples to a byte, write files into a staging folder and
 * share the manifest text, file list and report. staging_area moves the finished files to the
 * output folder, or removes the staging folder on failure.
 */
#include "splitter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdarg>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chirp_limits.h"
#include "cv_output.h"
#include "guppi.h"

namespace {

// Closes the stream on each early return of scan() and whenever file_reader moves on to another
// file.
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
    long long first = 0;    // recording sample index of its first sample
    double ra = 0, dec = 0;
};

// printf into a std::string of whatever length the text needs. A text of up to 255 characters
// comes straight from the stack buffer; a longer one is formatted a second time into a string of
// the exact size. An encoding error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    std::vsnprintf(&out[0], out.size(), fmt, ap);
    va_end(ap);
    // Drops the byte that held the terminating NUL: for n = 300 the string is made 301 long and
    // ends at 300.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct recording {
    guppi::block_info first;  // the first block's header (in PKTIDX order)
    std::vector<block_ref> blocks;
    long long advance = 0;    // new samples per block: ntime - OVERLAP
};

// Blocks are numbered from 0 in the code and from 1 in messages.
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
        // The truncation check below needs a file size and the walk over blocks needs seeking, so
        // pipes and devices are refused.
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
            // End of file right after a payload is the normal end of the loop; before the first
            // header it means an empty file.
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
            if (!guppi::interpret(h, info, why, opt.sample_rate)) {
                error = where(path, bi) + ": " + why;
                return false;
            }
            // The first header read is the reference that each later one, in this file or the
            // next, is compared with.
            if (!have_first) {
                rec.first = info;
                have_first = true;
            } else if (!guppi::same_stream(rec.first, info, why)) {
                error = where(path, bi) + ": " + why;
                return false;
            } else if (info.position_known != rec.first.position_known) {
                error = where(path, bi) + ": RA_STR/DEC_STR (or RA/DEC) " +
                        (info.position_known ? "present" : "missing") + " here but not in the first block";
                return false;
            }
            block_ref b;
            b.file = static_cast<int>(fi);
            // The payload starts where the header ends; h.bytes already includes the END card and
            // the padding.
            b.payload = pos + static_cast<long long>(h.bytes);
            b.pktidx = info.pktidx;
            b.ra = info.ra_hours;
            b.dec = info.dec_deg;
            // Compared with the unpadded BLOCSIZE, so a last block that lacks only its direct-I/O
            // padding still passes.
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
    // Files may be given in any order: what follows relies on ascending PKTIDX, both to find
    // repeats among neighbours and to find gaps.
    std::stable_sort(rec.blocks.begin(), rec.blocks.end(),
                     [](const block_ref& a, const block_ref& b) { return a.pktidx < b.pktidx; });
    // Used as a divisor here and in run() and emit(), so it has to be above zero: OVERLAP must
    // stay below the samples of a block.
    rec.advance = rec.first.ntime - rec.first.overlap;
    // Sample numbers stay far inside 64 bits.
    const long long max_first = 1LL << 52;
    if (rec.first.pktsize > 0) {
        // PKTIDX counts packets of PKTSIZE bytes from the start time: the
        // block's first sample, wherever the packets before it went.
        const long long per_packet = rec.first.packet_samples();
        for (block_ref& b : rec.blocks) {
            // Dividing the bound, rather than multiplying PKTIDX, tests the limit without
            // overflowing 64 bits.
            if (b.pktidx > max_first / per_packet) {
                error = "PKTIDX " + std::to_string(b.pktidx) + " puts a block beyond 2^52 samples from the start";
                return false;
            }
            b.first = b.pktidx * per_packet;
        }
        // After the sort equal indices stand side by side, so comparing neighbours finds each
        // repeat. run() also counts on this: a block that starts after the one before it always
        // brings at least one new sample.
        for (std::size_t i = 1; i < rec.blocks.size(); i++)
            if (rec.blocks[i].pktidx == rec.blocks[i - 1].pktidx) {
                error = "PKTIDX " + std::to_string(rec.blocks[i].pktidx) + " appears twice (in " +
                        opt.files[rec.blocks[i - 1].file] + " and " + opt.files[rec.blocks[i].file] + ")";
                return false;
            }
        return true;
    }
    // Without PKTSIZE the index is only known to grow by a fixed step per block. The header's
    // PIPERBLK gives that step; otherwise it is the smallest difference between neighbours, so
    // that lost blocks don't inflate it: 0, 200, 300 gives 100.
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
    // A single block without PIPERBLK has no difference to measure; 1 keeps the divisions below
    // valid and counts each PKTIDX as one block.
    if (step <= 0) step = 1;
    const long long p0 = rec.blocks.front().pktidx;
    // PKTIDX counts from the start time, so a recording that begins later
    // (a later file alone) keeps its true sample numbers.
    const long long base = p0 % step == 0 ? p0 / step : 0;
    const long long max_number = max_first / rec.advance;
    for (block_ref& b : rec.blocks) {
        const long long d = b.pktidx - p0;
        // Catches indices that don't fit the step: 0, 100, 250 gives step 100, and 250 leaves a
        // remainder of 50.
        if (d % step != 0) {
            error = "PKTIDX " + std::to_string(b.pktidx) + " is not a whole number of blocks (PKTIDX step " +
                    std::to_string(step) + ") after " + std::to_string(p0);
            return false;
        }
        const long long number = base + d / step;
        if (number > max_number) {
            error = "PKTIDX " + std::to_string(b.pktidx) + " puts a block beyond 2^52 samples from the start";
            return false;
        }
        // Block numbers count lost blocks too, so with 900 new samples per block the block numbers
        // 0, 1 and 3 start at samples 0, 900 and 2700.
        b.first = number * rec.advance;
    }
    return true;
}

// Julian date of MJD 0.
constexpr double kMjdToJd = 2400000.5;

// The cutting of one channel and polarisation into work units, written
// into the staging folder.
class wu_builder {
public:
    // Keeps references to everything but chan and pol, so the options, recording, name, folder and
    // outputs must outlive the builder. written, manifest and report are shared by the builders of
    // all channels. The buffer holds one full work unit of datasize bytes.
    wu_builder(const split_options& opt, const recording& rec, const std::string& name, const std::string& dir,
               long chan, int pol, std::vector<std::string>& written, std::string& manifest, split_report& report)
        : opt_(opt), rec_(rec), name_(name), dir_(dir), chan_(chan), pol_(pol), written_(written),
          manifest_(manifest), report_(report), bytes_(static_cast<std::size_t>(opt.datasize), 0) {}

    // Starts a span at recording sample index first (after dropped blocks
    // when dropped > 0).
    void start_span(long long first, long long dropped) {
        // first_ is the recording index of the sample in the lowest bits of bytes_[0]; filled_
        // counts the samples in the buffer, and carried_ those at its head that the work unit
        // before already held.
        first_ = first;
        filled_ = 0;
        carried_ = 0;
        dropped_ = dropped;
        // add() only ORs bits in, so the buffer must be zero wherever samples are still to come.
        std::fill(bytes_.begin(), bytes_.end(), 0);
        history_.clear();
    }

    // The samples that follow come from block b, from recording index on.
    void begin_block(const block_ref& b, long long index) { history_.push_back({index, b.ra, b.dec}); }

    // The next n samples of the current block: pairs[i] holds bit 0 real,
    // bit 1 imaginary.
    bool add(const unsigned char* pairs, long long n, std::string& error) {
        // Capacity in samples: four to a byte, two bits each.
        const long long full = opt_.datasize * 4;
        long long i = 0;
        while (i < n) {
            const long long take = std::min(n - i, full - filled_);
            for (long long k = 0; k < take; k++) {
                const long long t = filled_ + k;
                // Sample t goes to byte t / 4, bits 2 * (t % 4) and up: sample 5 lands in bits 2
                // and 3 of byte 1, the real part in the lower one.
                bytes_[static_cast<std::size_t>(t >> 2)] |= static_cast<unsigned char>(pairs[i + k] << (2 * (t & 3)));
            }
            filled_ += take;
            i += take;
            // A full buffer is written at once and reduced to its overlap, so after add() there is
            // always room for at least one more sample.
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
        // A half transform is fft_len / 2 samples, which at four samples to a byte takes fft_len /
        // 8 bytes.
        const long long unit = opt_.analysis.fft_len / 8;  // bytes per half transform
        // Rounds down to whole half transforms. With fft_len 128 the unit is 16 bytes, so 300
        // samples make 75 bytes, of which 64 are kept: 256 samples are written and 44 are left
        // out.
        const long long bytes = filled_ / 4 / unit * unit;
        if (bytes >= 2 * unit && bytes * 4 > carried_) {
            if (!emit(bytes, error)) return false;
            report_.left_out += filled_ - bytes * 4;
        } else {
            // Samples carried over are already in the work unit before, so only the new ones count
            // as left out.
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

    // The position of the block that holds the sample: the last history entry that starts at or
    // before index, or the first entry when there is none. The reference points into history_ and
    // holds until the history next changes.
    const place& place_of(long long index) const {
        std::size_t k = 0;
        while (k + 1 < history_.size() && history_[k + 1].index <= index) k++;
        return history_[k];
    }

    // Julian date of a recording sample, counted from the start time in the header. A double of
    // this size resolves about 40 microseconds.
    double jd_of(long long index) const {
        const guppi::block_info& g = rec_.first;
        return kMjdToJd + static_cast<double>(g.stt_imjd) +
               (g.stt_sec + static_cast<double>(index) / g.sample_rate) / 86400.0;
    }

    // Writes the first nbytes of the buffer as one work unit and adds its manifest line. The
    // buffer, first_ and the history stay as they are: carry() or start_span() moves them on
    // afterwards.
    bool emit(long long nbytes, std::string& error) {
        const guppi::block_info& g = rec_.first;
        const long long nsamples = nbytes * 4;
        // The end time and position belong to the last sample in the unit, not to the one after
        // it.
        const long long last = first_ + nsamples - 1;
        const place& p0 = place_of(first_);
        const place& p1 = place_of(last);
        // NAME_channel_pol_number, the form is_own_part() recognises; n_ runs on across spans, so
        // a gap in the recording doesn't repeat a name.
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
        std::snprintf(rd.name, sizeof rd.name, "%s",
                      g.position_known ? "GUPPI RAW 8-bit, 1 bit per component" : kPositionUnknownRecorder);
        rd.bits_per_sample = 2;
        rd.sample_rate = g.sample_rate;
        rd.beams = 1;
        rd.version = 1.0;
        h.splitter_cfg.rec.id = 2;
        h.splitter_cfg.rec.version = 1;
        // Rounded up: 1000 samples at 900 new ones per block count as 2 blocks.
        h.splitter_cfg.rec.blocks_per_wu = static_cast<int>((nsamples + rec_.advance - 1) / rec_.advance);
        opt_.analysis.fill(h.analysis_cfg.rec);
        data_desc_t& dd = h.data_desc;
        // Fits an int because check_options() holds datasize to 2^28 bytes, that is 2^30 samples.
        dd.nsamples = static_cast<int>(nsamples);
        dd.block_num = n_;
        dd.start.time = ti.start_time;
        dd.start.ra = p0.ra;
        dd.start.dec = p0.dec;
        dd.end.time = ti.last_block_time;
        dd.end.ra = p1.ra;
        dd.end.dec = p1.dec;

        // A short unit at the end of a span uses only the head of the buffer.
        std::vector<unsigned char> raw(bytes_.begin(), bytes_.begin() + nbytes);
        const std::string file = stem + ".wu";
        if (!write_file_atomic(dir_ + "/" + file, work_unit_text(h, raw, x_velmaroc), error, false)) return false;
        // Listed only once it is written, since commit() fails on a listed file that it can't
        // move.
        written_.push_back(file);

        // The manifest also gives the start in seconds from the recording's start, which doesn't
        // lose digits to the size of a date as a Julian date does.
        const double sec = static_cast<double>(first_) / g.sample_rate;
        const double day_sec = g.stt_sec + sec;
        // The offset may run past midnight: 86390 s plus 20 s is 86410 s, which adds one day and
        // leaves 10 s.
        const double mjd = static_cast<double>(g.stt_imjd) + std::floor(day_sec / 86400.0) +
                           std::fmod(day_sec, 86400.0) / 86400.0;
        manifest_ += format("%s,%ld,%d,%lld,%lld,%.12f,%.9f,", file.c_str(), chan_, pol_, first_, nsamples, mjd, sec);
        // Without a position both fields stay empty but keep their commas, so the later columns
        // don't shift.
        if (g.position_known) manifest_ += format("%.9f,%.9f", p0.ra, p0.dec);
        else manifest_ += ",";
        manifest_ += format(",%lld,", dropped_) + csv_field(g.src_name) + "\n";
        report_.work_units++;
        n_++;
        dropped_ = 0;  // said once, by the first work unit after the gap
        return true;
    }

    // The next work unit starts half a transform before this one's end.
    void carry() {
        // The overlap lets a transform that would straddle the cut lie whole in the next unit.
        // With fft_len 128 and datasize 1024 the buffer holds 4096 samples, the last 64 move to
        // the front as 16 bytes, and first_ advances by 4032.
        const long long keep = opt_.analysis.fft_len / 2;  // samples
        const long long total = opt_.datasize * 4;
        std::memmove(bytes_.data(), bytes_.data() + (total - keep) / 4, static_cast<std::size_t>(keep / 4));
        // Clears the old bits behind the overlap, which add() would otherwise mix with the new
        // samples.
        std::fill(bytes_.begin() + keep / 4, bytes_.end(), 0);
        first_ += total - keep;
        // Equal counts mean nothing new has come in yet, so a span that ends here adds nothing to
        // left_out.
        filled_ = carried_ = keep;
        while (history_.size() > 1 && history_[1].index <= first_) history_.erase(history_.begin());
    }

    const split_options& opt_;
    const recording& rec_;
    const std::string& name_;
    const std::string& dir_;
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

// Runs after scan(), since the channel check needs the recording's channel count. A negative chan
// passes: it selects all channels.
bool check_options(const split_options& opt, const recording& rec, std::string& error) {
    const analysis_options& a = opt.analysis;
    // A multiple of 8 makes half a transform a whole number of bytes, as finish_span() and carry()
    // need.
    if (a.fft_len < 8 || a.fft_len % 8 != 0) {
        error = "--fft-len must be a positive multiple of 8";
        return false;
    }
    const long long unit = a.fft_len / 8;
    // At least two half transforms, so that one full transform fits and carry() always moves on.
    // With fft_len 128 the unit is 16 and the smallest datasize 32.
    if (opt.datasize < 2 * unit || opt.datasize % unit != 0 || opt.datasize > (1LL << 28)) {
        error = "--datasize must be a multiple of fft-len/8 (" + std::to_string(unit) + "), at least fft-len/4 and at most 2^28";
        return false;
    }
    if (!a.check(opt.datasize, error)) return false;
    if (opt.chan >= rec.first.nchan) {
        error = "--chan " + std::to_string(opt.chan) + ": the recording has channels 0 .. " +
                std::to_string(rec.first.nchan - 1);
        return false;
    }
    return true;
}

// The input files, opened one at a time: a recording of more files than
// the process may hold open is read all the same.
class file_reader {
public:
    explicit file_reader(const std::vector<std::string>& paths) : paths_(paths) {}

    bool read(int file, long long offset, unsigned char* buf, std::size_t n, std::string& error) {
        // Consecutive reads from one file share the open stream. A failed open leaves f_ null, so
        // the next call tries again.
        if (file != open_ || !f_) {
            f_.reset(std::fopen(paths_[static_cast<std::size_t>(file)].c_str(), "rb"));
            open_ = file;
            if (!f_) {
                error = "cannot open " + paths_[static_cast<std::size_t>(file)] + ": " + std::strerror(errno);
                return false;
            }
        }
        // scan() found each payload complete, so a short read means the file is no longer what it
        // was then.
        if (fseeko(f_.get(), offset, SEEK_SET) != 0 || std::fread(buf, 1, n, f_.get()) != n) {
            error = "cannot read " + paths_[static_cast<std::size_t>(file)] + " (changed while splitting?)";
            return false;
        }
        return true;
    }

private:
    const std::vector<std::string>& paths_;
    file_ptr f_;
    int open_ = -1;
};

// lstat, so that a symbolic link to a folder doesn't count as a folder.
bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the regular files in dir, then dir itself.
void remove_folder(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A staging folder is in use while its run holds the lock on it; the lock
// goes with the process, however it ends.
int lock_folder(const std::string& dir, bool wait) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether file is a temporary file of this name's work units or manifest:
// NAME_C_P_N.wu.part or NAME_manifest.csv.part (not another name's that
// begins with this one).
bool is_own_part(const std::string& file, const std::string& name) {
    // For the name "obs", "obs_3_0_12.wu.part" is its own: three numbers follow.
    // "obs_5_3_0_1.wu.part" has four and belongs to the name "obs_5".
    if (file.compare(0, name.size() + 1, name + "_") != 0) return false;
    const std::string rest = file.substr(name.size() + 1);
    if (rest == "manifest.csv.part") return true;
    if (!ends_with(rest, ".wu.part")) return false;
    const std::string fields = rest.substr(0, rest.size() - 8);
    int parts = 1;
    for (std::size_t i = 0; i < fields.size(); i++) {
        // An underscore separates only between two non-empty fields; a leading, trailing or
        // doubled one is taken for a bad character and rejects the name.
        if (fields[i] == '_' && i > 0 && i + 1 < fields.size() && fields[i - 1] != '_') parts++;
        else if (fields[i] < '0' || fields[i] > '9') return false;
    }
    return parts == 3 && !fields.empty();
}

// What a killed run of this recording name left in out_dir: staging folders
// no run holds, and temporary files of an interrupted write.
void clear_stale(const std::string& out_dir, const std::string& name) {
    const std::string staging = "." + name + ".staging-";
    // Names are gathered first and removed after the listing ends, so the folder isn't changed
    // while it is being read.
    std::vector<std::string> stale_dirs, stale_files;
    if (DIR* d = opendir(out_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, staging.size(), staging) == 0) {
                if (is_dir(out_dir + "/" + n)) stale_dirs.push_back(n);
            } else if (is_own_part(n, name)) {
                stale_files.push_back(n);
            }
        }
        closedir(d);
    }
    for (const std::string& n : stale_dirs) {
        const int fd = lock_folder(out_dir + "/" + n, false);
        if (fd < 0) continue;  // a live run's
        remove_folder(out_dir + "/" + n);
        // The lock is held until the folder is gone.
        close(fd);
    }
    for (const std::string& n : stale_files) unlink((out_dir + "/" + n).c_str());
}

// The output folder and this run's staging folder inside it.
class staging_area {
public:
    // Makes each early return of split_recording() clean up; after a successful commit() there is
    // nothing left for it to do.
    ~staging_area() { abandon(); }

    bool open(const std::string& out_dir, const std::string& name, std::string& error) {
        out_ = out_dir;
        struct stat st;
        if (stat(out_dir.c_str(), &st) != 0) {
            // Makes only the last folder of the path; its parent must exist.
            if (mkdir(out_dir.c_str(), 0777) != 0) {
                error = "cannot make " + out_dir + ": " + std::strerror(errno);
                return false;
            }
            made_out_ = true;
        } else if (!S_ISDIR(st.st_mode)) {
            error = out_dir + " is not a folder";
            return false;
        }
        clear_stale(out_dir, name);
        // The process id keeps runs of the same name on one machine apart.
        dir_ = out_dir + "/." + name + ".staging-" + std::to_string(getpid());
        if (mkdir(dir_.c_str(), 0777) != 0 || (lock_ = lock_folder(dir_, true)) < 0) {
            error = "cannot make " + dir_ + ": " + std::strerror(errno);
            rmdir(dir_.c_str());
            // Cleared before abandon(), which would otherwise delete the files in a folder this
            // run failed to lock.
            dir_.clear();
            abandon();
            return false;
        }
        return true;
    }

    const std::string& dir() const { return dir_; }

    // Moves the files (names within the staging folder) into the output
    // folder in this order, replacing files of those names.
    bool commit(const std::vector<std::string>& files, std::string& error) {
        // Whatever stands in the way is found before anything moves.
        for (const std::string& f : files) {
            struct stat st;
            if (lstat((out_ + "/" + f).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                error = out_ + "/" + f + " is in the way (not a file); nothing was changed";
                return false;
            }
        }
        // The staging folder's files reach the disk in one flush (one per file
        // halved the rate at the default work unit size) before any of them
        // is in the output folder.
        if (syncfs(lock_) != 0) {
            error = "cannot flush " + dir_ + ": " + std::strerror(errno);
            return false;
        }
        // Each rename replaces one file whole, but the set isn't one step: if a move fails, the
        // files moved before it stay in the output folder.
        for (const std::string& f : files)
            if (std::rename((dir_ + "/" + f).c_str(), (out_ + "/" + f).c_str()) != 0) {
                error = "cannot move " + f + " into " + out_ + ": " + std::strerror(errno);
                return false;
            }
        sync_folder(out_);
        rmdir(dir_.c_str());
        // With dir_ empty and made_out_ false, the destructor's abandon() leaves the results
        // alone.
        dir_.clear();
        unlock();
        made_out_ = false;
        return true;
    }

    // Removes what this run made (on failure).
    void abandon() {
        if (!dir_.empty()) remove_folder(dir_);
        dir_.clear();
        unlock();
        // Only a folder this run made is removed, and rmdir takes it only when it is empty.
        if (made_out_) rmdir(out_.c_str());
        made_out_ = false;
    }

private:
    void unlock() {
        if (lock_ >= 0) close(lock_);
        lock_ = -1;
    }

    std::string out_, dir_;
    int lock_ = -1;
    bool made_out_ = false;
};

// Splits one channel: every block's share read in bounded pieces, each
// component compared with its block mean.
class channel_splitter {
public:
    // Blocks and gaps are counted while splitting channel first_chan.
    channel_splitter(const split_options& opt, const recording& rec, file_reader& files, split_report& report,
                     long first_chan)
        : first_chan_(first_chan), rec_(rec), files_(files), report_(report) {
        const long long ntime = rec.first.ntime;
        // Pieces keep memory bounded whatever BLOCSIZE says.
        piece_ = std::min(ntime, std::max(1LL, opt.piece_bytes / guppi::kSampleBytes));
        buf_.resize(static_cast<std::size_t>(piece_ * guppi::kSampleBytes));
        pairs_.resize(static_cast<std::size_t>(piece_));
    }

    // units[u] takes polarisation p0 + u. Each block is read twice, first for the sums and then to
    // compare, because the mean must be known before the first bit is set; a block that fits one
    // piece is read once.
    bool run(long c, std::vector<std::unique_ptr<wu_builder>>& units, int p0, std::string& error) {
        const guppi::block_info& g = rec_.first;
        const long long ntime = g.ntime;
        for (std::size_t k = 0; k < rec_.blocks.size(); k++) {
            const block_ref& b = rec_.blocks[k];
            // The payload is channel-major, so one channel's samples of a block lie together.
            const long long offset = b.payload + static_cast<long long>(c) * ntime * guppi::kSampleBytes;
            // A block continues the span when it starts within the last one.
            const long long prev_end = k > 0 ? rec_.blocks[k - 1].first + ntime : 0;
            const bool follows = k > 0 && b.first <= prev_end;
            // Samples the last block already gave. With 1000 samples per block and 900 new ones,
            // the block at 900 skips 100. scan() refuses repeated indices, so this is always less
            // than a whole block.
            const long long skip = follows ? prev_end - b.first : 0;
            long long dropped = 0;
            if (k > 0 && !follows) {
                // Counts the blocks missing in a gap, rounded up. In that example a block at 2700
                // after the one at 900 is 900 beyond its due place: 1 block dropped, and 800
                // samples without data, as the last block reached 1900.
                const long long beyond = b.first - rec_.blocks[k - 1].first - rec_.advance;
                dropped = (beyond + rec_.advance - 1) / rec_.advance;
                // The gaps are the same in every channel, so only the first one counts them.
                if (c == first_chan_) report_.gap_samples += b.first - prev_end;
            }
            if (c == first_chan_) {
                report_.blocks++;
                report_.dropped_blocks += dropped;
            }
            for (auto& w : units) {
                if (k == 0 || !follows) {
                    // The old span must be finished first: start_span() clears the buffer and the
                    // counts.
                    if (k > 0 && !w->finish_span(error)) return false;
                    w->start_span(b.first, dropped);
                }
                w->begin_block(b, b.first + skip);
            }
            // The mean covers the whole block, including samples that repeat the last one.
            long long sum[4] = {0, 0, 0, 0};
            const bool whole = piece_ == ntime;
            for (long long t0 = 0; t0 < ntime; t0 += piece_) {
                const long long n = std::min(piece_, ntime - t0);
                if (!read(b, offset, t0, n, error)) return false;
                const signed char* s = reinterpret_cast<const signed char*>(buf_.data());
                // Locals, not sum[]: the bytes may alias an array, not a register.
                long long a0 = 0, a1 = 0, a2 = 0, a3 = 0;
                for (long long t = 0; t < n; t++) {
                    a0 += s[4 * t];
                    a1 += s[4 * t + 1];
                    a2 += s[4 * t + 2];
                    a3 += s[4 * t + 3];
                }
                sum[0] += a0;
                sum[1] += a1;
                sum[2] += a2;
                sum[3] += a3;
            }
            // Starts at the piece that holds the first new sample. With skip 100 and pieces of 64
            // that is t0 = 64, and from is 36; in later pieces from is 0.
            for (long long t0 = skip / piece_ * piece_; t0 < ntime; t0 += piece_) {
                const long long n = std::min(piece_, ntime - t0);
                // When one piece holds the whole block, the buffer still has it from the first
                // pass.
                if (!whole && !read(b, offset, t0, n, error)) return false;
                const long long from = std::max(skip, t0) - t0;
                for (std::size_t u = 0; u < units.size(); u++) {
                    // The block mean of each component, compared exactly: x > sum/n
                    // as x * n > sum.
                    const int p = p0 + static_cast<int>(u);
                    // Polarisation 0 is bytes 0 and 1 of each sample, polarisation 1 bytes 2 and
                    // 3.
                    const signed char* s = reinterpret_cast<const signed char*>(buf_.data()) + 2 * p;
                    const long long sum_re = sum[2 * p], sum_im = sum[2 * p + 1];
                    for (long long t = from; t < n; t++) {
                        // A value equal to the mean gives 0. For 1, 2, 3, 6 the sum is 12 and n is
                        // 4: 3 * 4 = 12 is not above 12, while 6 * 4 = 24 is, so only the 6 sets
                        // its bit.
                        const unsigned char re = static_cast<long long>(s[4 * t]) * ntime > sum_re;
                        const unsigned char im = static_cast<long long>(s[4 * t + 1]) * ntime > sum_im;
                        pairs_[static_cast<std::size_t>(t - from)] = static_cast<unsigned char>(re | (im << 1));
                    }
                    if (!units[u]->add(pairs_.data(), n - from, error)) return false;
                }
            }
        }
        for (auto& w : units)
            if (!w->finish_span(error)) return false;
        return true;
    }

private:
    bool read(const block_ref& b, long long offset, long long t0, long long n, std::string& error) {
        // Counts what is asked for, so a block read in two passes counts twice.
        report_.bytes_read += n * guppi::kSampleBytes;
        return files_.read(b.file, offset + t0 * guppi::kSampleBytes, buf_.data(),
                           static_cast<std::size_t>(n * guppi::kSampleBytes), error);
    }

    long first_chan_;
    const recording& rec_;
    file_reader& files_;
    split_report& report_;
    long long piece_ = 0;
    std::vector<unsigned char> buf_, pairs_;
};

}  // namespace

// emit() writes this as the recorder's name when the headers have no position, since the 0, 0 in
// the work unit would otherwise read as a real place in the sky.
const char* const kPositionUnknownRecorder = "GUPPI RAW 8-bit, 1 bit per component; position unknown";

// Derives a name fit for file names from a path: "/data/obs.0003.raw" loses its folder, then
// ".raw", then the all-digit part, and gives "obs", so the files of one recording share a name.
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
    // A leading dot would make the output files hidden: ".raw" becomes "recording.raw", and
    // ".0001.raw", which is cut down to nothing, becomes "recording".
    if (base.empty() || base[0] == '.') base = "recording" + base;
    // Leaves room for the suffixes and the staging prefix that are added to the name.
    if (base.size() > 96) base.resize(96);
    return base;
}

bool split_recording(const split_options& opt, split_report& report, std::string& error) {
    report = split_report();
    recording rec;
    if (!scan(opt, rec, error) || !check_options(opt, rec, error)) return false;
    const guppi::block_info& g = rec.first;
    report.sample_rate = g.sample_rate;
    report.position_unknown = !g.position_known;

    // A negative chan means all channels; pol works the same way below.
    const long c0 = opt.chan < 0 ? 0 : opt.chan, c1 = opt.chan < 0 ? g.nchan - 1 : opt.chan;
    report.dm_limit = HUGE_VAL;
    for (long c = c0; c <= c1; c++) {
        // The ratio differs by channel, being largest where the frequency is lowest, so the
        // channel with the smallest DM limit decides for the recording.
        const double ratio = std::fabs(g.chan_bw) / g.chan_freq(c);
        const double limit = chirp_dm_limit(ratio);
        // The first channel is taken whatever its limit, so worst_ratio is set even if that limit
        // is infinite.
        if (limit < report.dm_limit || c == c0) {
            report.dm_limit = limit;
            report.worst_ratio = ratio;
        }
    }
    // Refused before anything is made on disk. With force the split goes on, and the report still
    // carries the limit and the ratio.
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

    // Named after the file that holds the earliest block, whatever the order the files were given
    // in. The builders keep a reference to this string, so it must not change during the split.
    report.name = opt.name.empty() ? recording_name(opt.files[rec.blocks.front().file]) : opt.name;
    staging_area out;
    if (!out.open(opt.out_dir, report.name, error)) return false;
    std::vector<std::string> written;
    std::string manifest =
        "file,channel,pol,first_sample,samples,start_mjd,start_s,ra_hours,dec_deg,dropped_blocks_before,src_name\n";
    file_reader files(opt.files);
    channel_splitter splitter(opt, rec, files, report, c0);
    const int p0 = opt.pol < 0 ? 0 : opt.pol, p1 = opt.pol < 0 ? 1 : opt.pol;
    // Channel by channel, so that memory holds one piece of a block and one
    // work unit per polarisation, whatever the recording's size.
    for (long c = c0; c <= c1; c++) {
        // New builders for each channel, so the work unit numbers start at 0 again and the buffers
        // are freed before the next channel.
        std::vector<std::unique_ptr<wu_builder>> units;
        for (int p = p0; p <= p1; p++)
            units.emplace_back(new wu_builder(opt, rec, report.name, out.dir(), c, p, written, manifest, report));
        if (!splitter.run(c, units, p0, error)) return false;
    }
    const std::string manifest_name = report.name + "_manifest.csv";
    if (!write_file_atomic(out.dir() + "/" + manifest_name, manifest, error, false)) return false;
    // Last in the list, so commit() moves it after all the work units it names.
    written.push_back(manifest_name);
    if (!out.commit(written, error)) return false;
    report.manifest = opt.out_dir + "/" + manifest_name;
    return true;
}
