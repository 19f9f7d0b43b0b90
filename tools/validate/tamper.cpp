/*
 * Turns one honest result into a list of altered files, each with a name and its full text. Most
 * alterations copy the parsed result, change one thing and print it again through result_text; the
 * cuts and the trailing text work on the honest file's own bytes. Where a change would clash with
 * another part of the file, such as a best pulse that no longer matches its entry, some cases
 * adjust that part too, so that only a comparison with an honest result can tell. Cases whose
 * entries are absent are left out, so the length of the list depends on the input.
 */
#include "tamper.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "validate_model.h"

namespace validate {

namespace {

// Moves the first sample by 5 without wrapping round the byte: 100 becomes 105 and 203 becomes
// 198. An empty series stays as it is, and a caller may have to check for that.
void bump_series(cv_signal& s) {
    if (s.time_series.data.empty()) return;
    unsigned char& b = s.time_series.data[0];
    b = b > 200 ? b - 5 : b + 5;
}

// Collects the altered files. It keeps references to the honest result and the output list, so
// both must outlive it.
class maker {
  public:
    maker(const result_file& r, std::vector<tampered>& out) : r_(r), out_(out) {}
    // A copy of the result for one tampering.
    result_file copy() const { return r_; }
    void add(const std::string& name, const result_file& f) { out_.push_back({name, result_text(f)}); }
    void add_text(const std::string& name, std::string text) { out_.push_back({name, std::move(text)}); }

  private:
    const result_file& r_;
    std::vector<tampered>& out_;
};

}  // namespace

std::vector<tampered> tamper_all(const loaded_result& honest, const result_file* other) {
    std::vector<tampered> out;
    const result_file& r = honest.file;
    maker m(r, out);
    const std::vector<double> thresh = single_thresholds(r.header);
    const int top_single = strongest(r.signals, true);
    const int top_rep = strongest(r.signals, false);

    // Dropped entries.
    for (int at : {top_single, top_rep}) {
        // A negative index means that the result has no entry of this kind.
        if (at < 0) continue;
        result_file f = m.copy();
        f.signals.erase(f.signals.begin() + at);
        m.add(at == top_single ? "drop-single" : "drop-rep", f);
    }

    // A strong invented single pulse, with the best pulse of its level
    // raised to it so that the file stays consistent in itself.
    if (!r.best.empty()) {
        result_file f = m.copy();
        cv_signal fake = r.best[0];
        const int half = r.header.analysis_cfg.rec.fft_len / 2;
        for (int k = 0; k < half; k++) {
            // Looks for a bin of the same data chunk that no level 0 pulse occupies, so the
            // invented entry is not a plain duplicate. With half 16 the offsets tried are 0, 15,
            // 14 and so on. Staying in the chunk keeps fft_num, time and position right.
            const int bin = fake.fft_num + (k * 7919) % half;
            if (std::none_of(f.signals.begin(), f.signals.end(), [&](const cv_signal& s) {
                    return s.period == 0 && s.scale == 0 && s.peak_bin == bin;
                })) {
                fake.peak_bin = bin;
                break;
            }
        }
        // With a threshold of 24 and a best power of 30 this gives 240, well above both.
        fake.peak_power = std::max(10 * thresh[0], 2 * r.best[0].peak_power);
        fake.time_series.encoding = x_csv;
        // A best pulse stores 64 samples but a listed one only time_series_len, so the copy is cut
        // for the list and the best pulse gets its full series back.
        fake.time_series.data.resize(static_cast<std::size_t>(fake.time_series_len));
        f.best[0] = fake;
        f.best[0].time_series = r.best[0].time_series;
        f.signals.push_back(fake);
        m.add("fake-single", f);
    }
    // A strong invented repeating pulse: the strongest one, shifted to a
    // period no detection of the list is near.
    if (top_rep >= 0) {
        result_file f = m.copy();
        cv_signal fake = r.signals[top_rep];
        fake.period *= 1.37;
        fake.num_std_devs *= 1.5;
        fake.peak_power *= 1.2;
        f.signals.push_back(fake);
        m.add("fake-rep", f);
    }

    // Changed numbers of the strongest entries.
    if (top_single >= 0) {
        result_file f = m.copy();
        cv_signal& s = f.signals[top_single];
        // The matching best pulse is raised along with the entry, or the entry would be stronger
        // than the best of its level. This must precede the change to s, because the match is made
        // on the old power.
        for (cv_signal& b : f.best)
            if (b.peak_bin == s.peak_bin && b.scale == s.scale && b.peak_power == s.peak_power)
                b.peak_power *= 1.01;
        s.peak_power *= 1.01;
        m.add("power-single-x1.01", f);
        f = m.copy();
        bump_series(f.signals[top_single]);
        m.add("series-single", f);
    }
    if (top_rep >= 0) {
        result_file f = m.copy();
        f.signals[top_rep].peak_power *= 1.01;
        m.add("power-rep-x1.01", f);
        f = m.copy();
        f.signals[top_rep].period *= 1.02;
        m.add("period-rep-x1.02", f);
        f = m.copy();
        f.signals[top_rep].num_std_devs += 1;
        m.add("nsd-rep", f);
        f = m.copy();
        bump_series(f.signals[top_rep]);
        // Without a series to change, the copy would equal the honest result and must not be
        // listed as tampered.
        if (f.signals[top_rep].time_series.data != r.signals[top_rep].time_series.data)
            m.add("series-rep", f);
    }

    // Best pulses: the strongest level's power and series, and the last
    // level's position.
    if (!r.best.empty()) {
        std::size_t lv = 0;
        for (std::size_t i = 0; i < r.best.size(); i++)
            if (r.best[i].peak_power > r.best[lv].peak_power) lv = i;
        result_file f = m.copy();
        f.best[lv].peak_power *= 1.01;
        m.add("best-power-x1.01", f);
        f = m.copy();
        bump_series(f.best[lv]);
        m.add("best-series", f);
        f = m.copy();
        cv_signal& b = f.best.back();
        // One sample of a level spans 2^scale bins, 8 at scale 3. The bin moves back by one
        // sample, or forward if it is the chunk's first, and so stays on the level's grid.
        const int step = 1 << std::clamp(b.scale, 0, 30);
        b.peak_bin += b.peak_bin - b.fft_num >= step ? -step : step;
        m.add("best-peak-bin", f);
    }

    // The file's form.
    {
        result_file f = m.copy();
        f.finished = false;
        m.add("unfinished", f);
    }
    const std::string& text = honest.text;
    for (int k = 1; k <= 24; k++) {
        // Cuts fall at 25ths of the text: a file of 1000 bytes is cut at 40, 80 and so on up to
        // 960.
        const std::size_t at = text.size() * k / 25;
        m.add_text("cut-" + std::to_string(at), text.substr(0, at));
    }
    // The honest file ends with a line feed, so this cut leaves every tag whole and only
    // check_result's test of the exact ending can notice it.
    if (!text.empty()) m.add_text("cut-last-byte", text.substr(0, text.size() - 1));
    m.add_text("trailing-text", text + "<cv_signal>\n</cv_signal>\n");
    if (other) {
        result_file f = m.copy();
        f.header = other->header;
        m.add("other-header", f);
    }
    if (!r.signals.empty()) {
        result_file f = m.copy();
        f.signals.push_back(r.signals.front());
        m.add("duplicate-entry", f);
    }

    // Numbers that are not finite.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // These values pass through result_text like any others, so the reader meets them as
    // spelled-out text.
    const double inf = std::numeric_limits<double>::infinity();
    if (!r.signals.empty()) {
        result_file f = m.copy();
        f.signals.front().peak_power = nan;
        m.add("nan-power", f);
        f = m.copy();
        f.signals.back().ra = inf;
        m.add("inf-ra", f);
    }
    if (!r.best.empty()) {
        result_file f = m.copy();
        f.best.back().time = nan;
        m.add("nan-best-time", f);
        f = m.copy();
        f.best.front().peak_power = -inf;
        m.add("minus-inf-best-power", f);
    }
    {
        result_file f = m.copy();
        f.header.data_desc.start.ra = inf;
        m.add("inf-header-ra", f);
    }
    return out;
}

}  // namespace validate
