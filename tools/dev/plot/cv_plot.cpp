// cv_plot: one PNG picture of a result file ("pulse.out"): single pulses by
// time and signed DM, repeating pulses by period and signed DM, and the time
// series excerpts of the strongest single pulses.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_plotkit.h"
#include "cv_result_file.h"
#include "cv_state.h"
#include "cv_stats.h"
#include "cv_units.h"
#include "records.h"

using namespace plotkit;

namespace {

constexpr int kWidth = 1600;
constexpr int kHeight = 1200;
constexpr int kExcerpts = 10;
constexpr std::size_t kSeriesMax = 64;  // bytes of a time series excerpt

const rgb kInk = hex(0x222222);
const rgb kMuted = hex(0x666666);
const rgb kRepeating = hex(0xd95f02);
const rgb kSizeKey = hex(0x9a9a9a);
const rgb kSeries = hex(0x1f4e9a);

// Panel frames, in pixels (left, top, width, height).
constexpr double kPanelX = 110, kPanelW = 1070;  // room on the right for the pc/cm^3 axis
constexpr double kSingleY = 100, kSingleH = 370;
constexpr double kRepY = 570, kRepH = 230;
constexpr double kKeyX = 1290;
constexpr double kExcerptY = 885;

const cli::program kProgram = {
    "cv_plot",
    "Usage: cv_plot [-o PNG] RESULT_FILE",
    plotkit::format(
        "Draws a result file (\"pulse.out\") as one %d x %d PNG picture:\n"
        "  single pulses (period 0): time (peak_bin / sample rate) against the\n"
        "    signed DM index (and pc/cm^3 on the right); marker size by coadd level,\n"
        "    colour by peak power (log);\n"
        "  repeating pulses: signed DM index against the period in seconds\n"
        "    (period x 2^scale / sample rate, log scale); marker size by num_std_devs;\n"
        "  the time series of the %d most significant single pulses (by the sigma of\n"
        "    their peak power at their coadd level, as the catalogue ranks them).\n"
        "The sample rate and the DM indices per pc/cm^3 come from the work unit's\n"
        "header (recorder_cfg sample_rate, receiver_cfg center_freq), else 2.5e6\n"
        "samples/s and 18.3 (at 1420 MHz). An empty panel spans the searched DM\n"
        "range and the work unit's time, from the header.",
        kWidth, kHeight, kExcerpts),
    {{"--out", "FILE", "the picture to write (default plot.png)", "-o"}},
    "Exit status: 0 written; 1 the file cannot be read, is not a result file\n"
    "(a folder, an empty file), or the picture cannot be written; 2 wrong\n"
    "arguments.",
};

// A sort key that orders every value, NaN as the lowest.
double key(double v) { return std::isnan(v) ? -HUGE_VAL : v; }

// The work unit's own sample rate and centre frequency (else the search's
// design point), set once from the result file's header.
wu_units units;

// What the work unit searched, from the header: an empty panel spans it.
struct searched {
    double seconds = 0;  // the work unit's length in time; 0 unknown
    int dm_high = 0;     // DMs -dm_high .. dm_high; 0 unknown
} search;

searched searched_of(const workunit_header& h) {
    searched out;
    if (h.data_desc.nsamples > 0) out.seconds = units.seconds(h.data_desc.nsamples);
    out.dm_high = std::max(0, h.analysis_cfg.rec.dm_high);
    return out;
}

// The last coadd level a search has.
constexpr int kTopLevel = MAX_COADD_LEVELS - 1;

double pulse_time(const cv_signal& s) { return units.seconds(s.peak_bin); }

// The period counts fold samples of 2^scale complex samples each.
double period_seconds(const cv_signal& s) { return units.seconds(std::ldexp(s.period, std::clamp(s.scale, 0, 62))); }

double scale_radius(int scale) { return 2.5 + 0.9 * std::clamp(scale, 0, kTopLevel); }

double sigma_radius(double sigma) {
    if (!(sigma > 0)) return 3;
    return std::clamp(2.0 + 2.6 * std::sqrt(sigma), 3.0, 20.0);
}

std::string seconds_text(double t) {
    if (std::fabs(t) < 1) return format("%.3f ms", t * 1e3);
    return format("%.4f s", t);
}

// Whether a range's zero belongs on its axis: when the data straddle it or
// lie closer to it than their own spread (far from zero it would only squash
// the points together).
bool near_zero(double lo, double hi) { return lo <= 0 || lo < hi - lo; }

// The smallest and largest finite value of f over the list (lo > hi when
// there is none).
template <class F>
void value_range(const std::vector<const cv_signal*>& list, F f, double& lo, double& hi) {
    lo = HUGE_VAL;
    hi = -HUGE_VAL;
    for (const cv_signal* s : list) {
        const double v = f(*s);
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
}

// The signed DM axis of a panel, with 0 on it whenever the data come near it.
axis dm_axis(const std::vector<const cv_signal*>& list, double pad) {
    axis a;
    value_range(list, [](const cv_signal& s) { return static_cast<double>(s.dm); }, a.lo, a.hi);
    if (list.empty()) a.lo = a.hi = 0;
    if (list.empty() && search.dm_high > 0) a.lo = -search.dm_high, a.hi = search.dm_high;
    if (a.lo > 0 && near_zero(a.lo, a.hi)) a.lo = 0;
    if (a.hi < 0 && near_zero(-a.hi, -a.lo)) a.hi = 0;
    pad_range(a.lo, a.hi, scale_kind::linear, pad);
    a.label = format("DM index (signed; %.4g per pc/cm\u00b3)", units.dm_index_per_pc());
    return a;
}

std::string plural(long n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// " (N samples)" for the coadd levels a search has; nothing for others.
std::string samples_text(int scale) {
    if (scale < 0 || scale > kTopLevel) return "";
    return " (" + plural(1L << scale, "sample", "samples") + ")";
}

// A legend at (x, y), moved left as far as needed to stay on the canvas.
void legend_at(canvas& c, double x, double y, const std::vector<legend_entry>& entries, const std::string& title) {
    legend(c, std::min(x, c.width() - 8 - legend_width(c, entries, title)), y, entries, title);
}

// The frame of a panel over signed DM, its pc/cm^3 axis on the right and the
// zero DM line; false (with the message drawn) when it has nothing to show.
bool draw_dm_frame(panel& p, bool empty, const char* none) {
    p.draw_frame();
    p.right_axis(units.dm_index_per_pc(), "DM (pc/cm\u00b3)");
    if (empty) {
        p.message(none);
        return false;
    }
    p.hline(0, {kMuted, 1.0, true});
    return true;
}

void draw_single_panel(canvas& c, const std::vector<const cv_signal*>& single) {
    axis xa;
    xa.label = "time (s)";
    value_range(single, pulse_time, xa.lo, xa.hi);
    if (single.empty()) xa.lo = 0, xa.hi = search.seconds > 0 ? search.seconds : 1;
    if (xa.lo > 0 && near_zero(xa.lo, xa.hi)) xa.lo = 0;
    // Room for the biggest marker inside the frame.
    double radius = 0;
    for (const cv_signal* s : single) radius = std::max(radius, scale_radius(s->scale));
    pad_range(xa.lo, xa.hi, scale_kind::linear, 0.01 + radius / kPanelW);
    panel p(c, kPanelX, kSingleY, kPanelW, kSingleH, xa, dm_axis(single, 0.03 + radius / kSingleH),
            "Single pulses (marker size: coadd level, colour: peak power)");
    if (!draw_dm_frame(p, single.empty(), "no single pulses")) return;

    // Colour by log peak power over the pulses' own range.
    axis power;
    power.kind = scale_kind::log10;
    power.label = "peak power";
    value_range(single, [](const cv_signal& s) { return s.peak_power > 0 ? s.peak_power : NAN; }, power.lo,
                power.hi);
    if (!(power.hi > 0)) power.lo = power.hi = 1;
    if (!(power.hi > power.lo)) pad_range(power.lo, power.hi, scale_kind::log10);

    // Big markers first, so small ones stay visible on top; the strongest
    // of a size last.
    std::vector<const cv_signal*> order = single;
    std::stable_sort(order.begin(), order.end(), [](const cv_signal* a, const cv_signal* b) {
        if (a->scale != b->scale) return a->scale > b->scale;
        return key(a->peak_power) < key(b->peak_power);
    });
    for (const cv_signal* s : order)
        p.circle(pulse_time(*s), s->dm, scale_radius(s->scale), colour_map(colour_position(power, s->peak_power)));

    colour_bar(c, kKeyX, kSingleY, 22, kSingleH, power);

    // Size key: the coadd levels present, at most six of them spread evenly.
    std::vector<int> scales;
    for (const cv_signal* s : single) scales.push_back(std::clamp(s->scale, 0, kTopLevel));
    std::sort(scales.begin(), scales.end());
    scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
    if (scales.size() > 6) {
        std::vector<int> some;
        for (int i = 0; i < 6; i++) some.push_back(scales[i * (scales.size() - 1) / 5]);
        scales = some;
    }
    std::vector<legend_entry> entries;
    for (int s : scales) {
        legend_entry e;
        e.colour = kSizeKey;
        e.marker_radius = scale_radius(s);
        e.text = "s = " + std::to_string(s) + samples_text(s);
        entries.push_back(e);
    }
    legend_at(c, kKeyX + 112, kSingleY, entries, "coadd level s");
}

void draw_repeating_panel(canvas& c, const std::vector<const cv_signal*>& rep) {
    std::vector<const cv_signal*> shown;
    for (const cv_signal* s : rep) {
        const double p = period_seconds(*s);
        if (p > 0 && std::isfinite(p)) shown.push_back(s);
    }
    axis xa;
    xa.kind = scale_kind::log10;
    xa.label = "period (s)";
    value_range(shown, period_seconds, xa.lo, xa.hi);
    if (shown.empty()) xa.lo = 1e-3, xa.hi = 1;
    double radius = 0;
    for (const cv_signal* s : shown) radius = std::max(radius, sigma_radius(s->num_std_devs));
    pad_range(xa.lo, xa.hi, scale_kind::log10, 0.01 + radius / kPanelW);
    std::string title = "Repeating pulses (marker size: significance)";
    if (shown.size() < rep.size())
        title += ";  " + std::to_string(rep.size() - shown.size()) + " not shown (period not positive and finite)";
    panel p(c, kPanelX, kRepY, kPanelW, kRepH, xa, dm_axis(shown, 0.03 + radius / kRepH), title);
    if (!draw_dm_frame(p, shown.empty(), "no repeating pulses")) return;
    std::vector<const cv_signal*> order = shown;
    std::stable_sort(order.begin(), order.end(), [](const cv_signal* a, const cv_signal* b) {
        return key(a->num_std_devs) > key(b->num_std_devs);
    });
    for (const cv_signal* s : order)
        p.circle(period_seconds(*s), s->dm, sigma_radius(s->num_std_devs), kRepeating, 0.75);
    double lo, hi;
    value_range(order, [](const cv_signal& s) { return s.num_std_devs; }, lo, hi);
    // Size key: the weakest, a few round values between, the strongest.
    std::vector<double> values;
    if (lo <= hi) {
        values.push_back(lo);
        for (double v : linear_ticks(lo, hi, 3))
            if (v > lo + (hi - lo) * 0.15 && v < hi - (hi - lo) * 0.15) values.push_back(v);
        if (hi > lo) values.push_back(hi);
    }
    std::vector<legend_entry> entries;
    for (double v : values) {
        legend_entry e;
        e.colour = kRepeating;
        e.marker_radius = sigma_radius(v);
        e.text = format("%.1f sigma", v);
        entries.push_back(e);
    }
    legend_at(c, kKeyX, kRepY, entries, "significance");
}

// The bytes of a signal's time series that are really there, at most 64.
std::size_t series_count(const cv_signal& s) {
    std::size_t n = std::min(s.time_series.data.size(), kSeriesMax);
    if (s.time_series_len > 0) n = std::min(n, static_cast<std::size_t>(s.time_series_len));
    return n;
}

// The single pulses, most significant first, as the catalogue ranks them
// (the sigma of each computed once).
std::vector<const cv_signal*> by_significance(const std::vector<const cv_signal*>& single) {
    std::vector<std::pair<double, const cv_signal*>> keyed;
    for (const cv_signal* s : single) keyed.emplace_back(stats::single_pulse_sigma(s->peak_power, s->scale), s);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const cv_signal*> out;
    for (const auto& k : keyed) out.push_back(k.second);
    return out;
}

void draw_excerpts(canvas& c, const std::vector<const cv_signal*>& single) {
    std::vector<const cv_signal*> top = by_significance(single);
    if (top.size() > kExcerpts) top.resize(kExcerpts);
    c.text(kPanelX - 70, kExcerptY,
           top.empty() ? "Strongest single pulses: none"
                       : "Strongest single pulses: time series around the peak (peak = 255, coadd baseline = 63)",
           16, align::left, true, kInk);

    const double cell_w = 304, cell_h = 150, x0 = 40, y0 = kExcerptY + 12;
    for (std::size_t i = 0; i < top.size(); i++) {
        const cv_signal& s = *top[i];
        const double cx = x0 + (i % 5) * cell_w, cy = y0 + (i / 5) * cell_h;
        c.text(cx + 36, cy + 15,
               std::to_string(i + 1) + ".  dm " + std::to_string(s.dm) + ",  scale " + std::to_string(s.scale) +
                   samples_text(s.scale),
               12, align::left, true, kInk);
        c.text(cx + 36, cy + 30,
               "bin " + std::to_string(s.peak_bin) + " = " + seconds_text(pulse_time(s)) + ",  power " +
                   format("%.5g", s.peak_power),
               12, align::left, false, kInk);
        c.text(cx + 36, cy + 45, format("%.2f sigma at its coadd level", stats::single_pulse_sigma(s.peak_power, s.scale)),
               12, align::left, false, kInk);

        const std::size_t n = series_count(s);
        axis xa, ya;
        xa.lo = 0;
        xa.hi = static_cast<double>(std::max<std::size_t>(n, 1));
        for (double t : {0.0, 16.0, 32.0, 48.0, 64.0})
            if (t <= xa.hi) xa.ticks.push_back(t);
        ya.lo = 0;
        ya.hi = 275;  // room above 255, so a clipped peak still shows
        ya.ticks = {0, 63, 255};
        panel p(c, cx + 36, cy + 54, cell_w - 56, 66, xa, ya, "");
        p.set_font(10);
        p.draw_frame();
        if (n == 0) {
            p.message("no time series");
            continue;
        }
        p.hline(63, {kMuted, 1.0, true});
        std::vector<double> xs, ys;
        for (std::size_t k = 0; k < n; k++) {
            xs.push_back(static_cast<double>(k));
            ys.push_back(s.time_series.data[k]);
        }
        // The last value held to the end of its sample.
        xs.push_back(static_cast<double>(n));
        ys.push_back(s.time_series.data[n - 1]);
        p.steps(xs, ys, {kSeries, 1.4, false});
    }
}

}  // namespace

int main(int argc, char** argv) {
    const cli::args args(kProgram, argc, argv);
    const char* path = args.single("result file").c_str();
    const std::string out = args.value("--out", "plot.png");
    if (out.empty()) args.fail("empty output file name");

    result_file rf;
    std::string error;
    if (!read_result_file(path, rf, error)) {
        std::fprintf(stderr, "cv_plot: %s\n", error.c_str());
        return 1;
    }
    if (rf.has_header) {
        units = units_of(rf.header);
        search = searched_of(rf.header);
    }
    std::vector<const cv_signal*> single, rep;
    for (const cv_signal& s : rf.signals) (s.period == 0 ? single : rep).push_back(&s);

    canvas c(kWidth, kHeight);
    const std::string name = rf.wu_name.empty() ? "(no name)" : rf.wu_name;
    c.text(40, 42, "Work unit " + name + (rf.finished ? "" : "  (unfinished)"), 24, align::left, true, kInk);
    std::string counts = std::to_string(single.size()) + (single.size() == 1 ? " single pulse, " : " single pulses, ") +
                         std::to_string(rep.size()) + (rep.size() == 1 ? " repeating pulse" : " repeating pulses");
    if (rf.finished) counts += ";  best pulses of " + plural(static_cast<long>(rf.best.size()), "coadd level", "coadd levels");
    c.text(40, 68, counts, 15, align::left, false, kMuted);

    draw_single_panel(c, single);
    draw_repeating_panel(c, rep);
    draw_excerpts(c, single);

    if (!c.write_png(out, error)) {
        std::fprintf(stderr, "cv_plot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
