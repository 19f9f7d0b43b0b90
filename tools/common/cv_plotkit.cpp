// Plotting kit: tick choice, axis mapping and drawing on a cairo image.
#include "cv_plotkit.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <cairo.h>

namespace plotkit {

std::string format(const char* fmt, ...) {
    // Sized by a first pass, so no text is ever cut short.
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the null that std::string keeps after
    // its last character. A format error makes n negative and the result empty.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

namespace {

constexpr const char* kFont = "DejaVu Sans";
// Relative slack in comparisons of tick positions, so that rounding does not lose a tick lying on
// an end of the range.
constexpr double kEps = 1e-9;
constexpr int kMaxTicks = 100;

const rgb kInk = {0.13, 0.13, 0.13};
const rgb kFrame = {0.35, 0.35, 0.35};
const rgb kGrid = {0.90, 0.90, 0.90};
const rgb kMuted = {0.45, 0.45, 0.45};

void set_colour(cairo_t* cr, rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void set_line(cairo_t* cr, const line_style& st) {
    set_colour(cr, st.colour);
    cairo_set_line_width(cr, st.width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (st.dashed) {
        const double dash[] = {6.0, 4.0};
        cairo_set_dash(cr, dash, 2, 0);
    } else {
        // cairo keeps the dash from one stroke to the next, so a solid line has to clear it or it
        // would inherit the pattern of a dashed one.
        cairo_set_dash(cr, nullptr, 0, 0);
    }
}

void select_font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Position 0..1 of v along an axis (unclamped); log10 axes measure in decades.
double axis_fraction(const axis& a, double v) {
    if (a.kind == scale_kind::log10) {
        // The negated tests catch NaN as well. A value that a log axis cannot show is placed at 0,
        // the low end, so callers that must leave it out have to test for it first.
        if (!(v > 0) || !(a.lo > 0) || !(a.hi > a.lo)) return 0;
        // On an axis from 1 to 1000 the value 10 gives 1/3.
        return (std::log10(v) - std::log10(a.lo)) / (std::log10(a.hi) - std::log10(a.lo));
    }
    if (!(a.hi > a.lo)) return 0;
    return (v - a.lo) / (a.hi - a.lo);
}

std::vector<double> axis_ticks(const axis& a) {
    // Ticks set on the axis are taken as they are, without a check against its range.
    if (!a.ticks.empty()) return a.ticks;
    return a.kind == scale_kind::log10 ? log_ticks(a.lo, a.hi) : linear_ticks(a.lo, a.hi);
}

// Labels of an axis's ticks, in the form the axis calls for.
std::vector<std::string> axis_labels(const axis& a, const std::vector<double>& ticks) {
    std::vector<std::string> out;
    // Below one decade log_ticks falls back to evenly spaced ticks, so the labels use plain
    // decimals there too.
    const bool log_form = a.kind == scale_kind::log10 && std::log10(a.hi / a.lo) >= 1;
    // The smallest positive gap sets the decimals: ticks 0, 1 and 1.5 give a step of 0.5 and one
    // decimal. A single tick leaves step at 0, which tick_label takes as no decimals.
    double step = 0;
    for (std::size_t i = 1; i < ticks.size(); i++) {
        const double d = ticks[i] - ticks[i - 1];
        if (d > 0 && (step == 0 || d < step)) step = d;
    }
    for (double v : ticks) out.push_back(log_form ? log_tick_label(v) : tick_label(v, step));
    return out;
}

}  // namespace

// Takes red, green and blue from the high, middle and low byte: 0xff8000 gives 1, about 0.5 and 0.
rgb hex(unsigned v) { return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0}; }

// Rounds the wanted spacing to 1, 2, 5 or 10 times a power of ten. For 0 to 10 with target 5, raw
// is 2, mag 1 and frac 2, so the step is 2 and the ticks are 0, 2, 4, 6, 8 and 10: target is a
// goal, not a limit.
std::vector<double> linear_ticks(double lo, double hi, int target) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {};
    if (!(hi > lo)) return {lo};
    const double raw = (hi - lo) / std::max(target, 1);
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double frac = raw / mag;
    const double step = (frac < 1.5 ? 1 : frac < 3 ? 2 : frac < 7 ? 5 : 10) * mag;
    std::vector<double> out;
    // Each tick is a whole multiple of step instead of a running sum, so rounding errors do not
    // build up along the axis.
    for (double k = std::ceil(lo / step - kEps); k * step <= hi + kEps * step && out.size() < kMaxTicks; k++) {
        const double v = k * step;
        // ceil of a small negative number is -0.0; this stores a plain 0.
        out.push_back(std::fabs(v) < kEps * step ? 0.0 : v);
    }
    return out;
}

std::vector<double> log_ticks(double lo, double hi) {
    if (!(lo > 0) || !std::isfinite(hi) || !(hi > lo)) return {};
    const double dlo = std::log10(lo), dhi = std::log10(hi);
    const double decades = dhi - dlo;
    // A range this short may hold no power of ten at all, as 2 to 8 does, so linear ticks take
    // over.
    if (decades < 1) return linear_ticks(lo, hi, 5);
    std::vector<double> mantissas = {1};
    // Short ranges have room for more: 1 to 100 gives 1, 2, 5, 10, 20, 50 and 100.
    if (decades <= 2.5) mantissas = {1, 2, 5};
    // Wide ranges label every k-th decade so the labels never crowd.
    const int every = std::max(1, static_cast<int>(std::ceil(decades / 8)));
    std::vector<double> out;
    for (int e = static_cast<int>(std::floor(dlo)); e <= static_cast<int>(std::ceil(dhi)) && out.size() < kMaxTicks;
         e++) {
        // Over 20 decades every is 3, which leaves exponents divisible by 3. Testing e itself, not
        // its distance from the start, ties the ticks to the same decades wherever the range
        // begins.
        if (e % every != 0) continue;
        for (double m : mantissas) {
            // The loop runs over whole decades that can reach past both ends, so each candidate is
            // tested against the range.
            const double v = m * std::pow(10.0, e);
            if (v >= lo * (1 - kEps) && v <= hi * (1 + kEps)) out.push_back(v);
        }
    }
    return out;
}

std::string tick_label(double v, double step) {
    char buf[64];
    // Clears a rounding residue, which the next test would otherwise send to exponent form as a
    // tiny number.
    if (step > 0 && std::fabs(v) < kEps * step) v = 0;
    const double a = std::fabs(v);
    if (a >= 1e6 || (a > 0 && a < 1e-4)) return log_tick_label(v);
    int decimals = 0;
    // A step of 0.2 has a logarithm near -0.7, whose floor is -1, so one decimal; a step of 20
    // gives -1, clamped to 0. kEps keeps 0.001 at three decimals should its logarithm come out a
    // hair below -3.
    if (step > 0) decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + kEps)), 0, 10);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string log_tick_label(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    // 1e-05 reads better as 1e-5.
    std::string s = buf;
    const std::size_t e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e), ex = s.substr(e + 1);
        const bool neg = !ex.empty() && ex[0] == '-';
        // Drops the sign, remembered in neg, and then the leading zeros, so "1e+06" becomes "1e6".
        if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.erase(0, 1);
        while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
        s = mant + "e" + (neg ? "-" : "") + ex;
    }
    return s;
}

// Widens the range in place. On a log axis both ends must be positive and the margin is a share of
// the decades: 1 to 100 with pad 0.1 becomes about 0.63 to 158.
void pad_range(double& lo, double& hi, scale_kind kind, double pad) {
    if (kind == scale_kind::log10) {
        double l = std::log10(lo), h = std::log10(hi);
        // A single value gets half a decade on each side, so 10 becomes about 3.2 to 32.
        if (!(h > l)) {
            l -= 0.5;
            h += 0.5;
        } else {
            const double d = (h - l) * pad;
            l -= d;
            h += d;
        }
        lo = std::pow(10.0, l);
        hi = std::pow(10.0, h);
        return;
    }
    if (!(hi > lo)) {
        // A single value gets a tenth of its size on each side, so 50 becomes 45 to 55; zero has
        // no size to go by and gets 1.
        const double span = lo != 0 ? std::fabs(lo) * 0.1 : 1.0;
        lo -= span;
        hi += span;
    } else {
        const double d = (hi - lo) * pad;
        lo -= d;
        hi += d;
    }
}

rgb colour_map(double t) {
    // Eleven evenly spaced samples of a perceptually uniform violet-blue-
    // green-yellow map; linear interpolation between them stays smooth.
    static const unsigned table[11] = {0x440154, 0x482878, 0x3e4989, 0x31688e, 0x26828e, 0x1f9e89,
                                       0x35b779, 0x6ece58, 0xb5de2b, 0xdde318, 0xfde725};
    // The negated test sends NaN to the low end as well, which keeps the cast to int below
    // defined.
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    const double pos = t * 10;
    // For t = 1 pos is 10; holding i at 9 makes f 1, which gives the last colour without reading
    // past the table.
    const int i = std::min(static_cast<int>(pos), 9);
    const double f = pos - i;
    const rgb a = hex(table[i]), b = hex(table[i + 1]);
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// Members are initialised in the order the class declares them, and cr_ is made from surface_, so
// surface_ has to be declared first. If cairo cannot create one, it keeps the error as a status
// that write_png reports.
canvas::canvas(int width, int height)
    : width_(width), height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
      cr_(cairo_create(surface_)) {
    // A new surface of this format starts out black.
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
}

canvas::~canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

// y is the baseline, and x is the left end, middle or right end of the text according to a.
void canvas::text(double x, double y, const std::string& s, double size, align a, bool bold, rgb colour) {
    select_font(cr_, size, bold);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    if (a == align::centre) x -= ext.x_advance / 2;
    if (a == align::right) x -= ext.x_advance;
    set_colour(cr_, colour);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, s.c_str());
    // Showing text leaves a current point behind; unless it is dropped, the next arc would be
    // joined to it by a line.
    cairo_new_path(cr_);
}

// Draws text that reads upwards, centred on (x, y). After the rotation the text's own x axis
// points up the image, so half its width is taken off along that axis, and the shift of size *
// 0.35 centres the letters across it.
void canvas::text_vertical(double x, double y, const std::string& s, double size, rgb colour) {
    select_font(cr_, size, false);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_rotate(cr_, -M_PI / 2);
    set_colour(cr_, colour);
    cairo_move_to(cr_, -ext.x_advance / 2, size * 0.35);
    cairo_show_text(cr_, s.c_str());
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

// Selects the font as text does, so the measured width matches what text draws with the same size
// and weight.
double canvas::text_width(const std::string& s, double size, bool bold) {
    select_font(cr_, size, bold);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    return ext.x_advance;
}

void canvas::line(double x0, double y0, double x1, double y1, const line_style& st) {
    set_line(cr_, st);
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_stroke(cr_);
}

void canvas::fill_rect(double x, double y, double w, double h, rgb colour) {
    set_colour(cr_, colour);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
}

bool canvas::write_png(const std::string& path, std::string& error) {
    cairo_surface_flush(surface_);
    // cairo objects keep an error once they have met one, so checking here covers the drawing done
    // before.
    cairo_status_t st = cairo_surface_status(surface_);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_status(cr_);
    if (st != CAIRO_STATUS_SUCCESS) {
        error = "cannot draw the image: " + std::string(cairo_status_to_string(st));
        return false;
    }
    // Cleared so that a value found after the call comes from the call itself.
    errno = 0;
    st = cairo_surface_write_to_png(surface_, path.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        // The system's reason (from cairo's own fopen or fwrite) says more
        // than cairo's generic write error.
        const int err = errno;
        error = "cannot write " + path + ": " + (err ? std::strerror(err) : cairo_status_to_string(st));
        return false;
    }
    return true;
}

panel::panel(canvas& c, double x, double y, double w, double h, axis xa, axis ya, std::string title)
    : c_(c), x_(x), y_(y), w_(w), h_(h), xa_(std::move(xa)), ya_(std::move(ya)), title_(std::move(title)) {}

// Does not clamp: a value off the axis gives a position outside the panel, and the drawing methods
// rely on inside or on the clip.
double panel::px(double x) const { return x_ + axis_fraction(xa_, x) * w_; }
// Image y grows downwards, so the fraction counts up from the bottom edge: with y_ 20 and h_ 100,
// a fraction of 0.25 lies at 95.
double panel::py(double y) const { return y_ + h_ - axis_fraction(ya_, y) * h_; }

bool panel::inside(double x, double y) const {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    // Needed before the fractions: axis_fraction gives 0 for such a value, which would pass as
    // inside.
    if (xa_.kind == scale_kind::log10 && !(x > 0)) return false;
    if (ya_.kind == scale_kind::log10 && !(y > 0)) return false;
    const double fx = axis_fraction(xa_, x), fy = axis_fraction(ya_, y);
    return fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1;
}

void panel::set_font(double size) { font_ = size; }

// Paints the panel white first, so it has to run before the data is drawn. Text sizes and offsets
// come from font_, so set_font has to be called earlier still.
void panel::draw_frame() {
    cairo_t* cr = c_.cr();
    c_.fill_rect(x_, y_, w_, h_, {1, 1, 1});
    const std::vector<double> xt = axis_ticks(xa_), yt = axis_ticks(ya_);
    const line_style grid{kGrid, 1.0, false};
    const line_style tick{kFrame, 1.0, false};
    // Grid and ticks on whole pixels plus a half, so one-pixel lines are sharp.
    auto sharp = [](double v) { return std::floor(v) + 0.5; };
    for (double v : xt) {
        const double p = sharp(px(v));
        c_.line(p, y_, p, y_ + h_, grid);
        c_.line(p, y_ + h_, p, y_ + h_ + 5, tick);
    }
    for (double v : yt) {
        const double p = sharp(py(v));
        c_.line(x_, p, x_ + w_, p, grid);
        c_.line(x_ - 5, p, x_, p, tick);
    }
    // Stroked after the grid so that the frame covers the ends of the grid lines.
    set_line(cr, {kFrame, 1.0, false});
    cairo_rectangle(cr, sharp(x_), sharp(y_), std::floor(w_), std::floor(h_));
    cairo_stroke(cr);

    // Collects the widest y label, so that the vertical axis label can be set clear of it.
    double label_w = 0;
    if (xa_.tick_labels) {
        const std::vector<std::string> xl = axis_labels(xa_, xt);
        for (std::size_t i = 0; i < xt.size(); i++)
            c_.text(px(xt[i]), y_ + h_ + 8 + font_, xl[i], font_, align::centre, false, kInk);
    }
    if (ya_.tick_labels) {
        const std::vector<std::string> yl = axis_labels(ya_, yt);
        for (std::size_t i = 0; i < yt.size(); i++) {
            c_.text(x_ - 8, py(yt[i]) + font_ * 0.35, yl[i], font_, align::right, false, kInk);
            label_w = std::max(label_w, c_.text_width(yl[i], font_));
        }
    }
    const double label_size = font_ + 2;
    // Without tick labels the axis label moves up by font_ into the row they would have filled.
    if (!xa_.label.empty())
        c_.text(x_ + w_ / 2, y_ + h_ + 14 + font_ + label_size + (xa_.tick_labels ? 0 : -font_), xa_.label, label_size,
                align::centre, false, kInk);
    if (!ya_.label.empty()) c_.text_vertical(x_ - 16 - label_w - label_size * 0.6, y_ + h_ / 2, ya_.label, label_size, kInk);
    if (!title_.empty()) c_.text(x_, y_ - 8, title_, font_ + 3, align::left, true, kInk);
}

// Needs a matching clip_end. The restore there lifts the clip and also undoes the colour, width
// and dash set in between.
void panel::clip_begin() {
    cairo_t* cr = c_.cr();
    cairo_save(cr);
    cairo_rectangle(cr, x_, y_, w_, h_);
    cairo_clip(cr);
}

void panel::clip_end() { cairo_restore(c_.cr()); }

void panel::polyline(const std::vector<double>& xs, const std::vector<double>& ys, const line_style& st) {
    cairo_t* cr = c_.cr();
    clip_begin();
    set_line(cr, st);
    // Tells whether the previous point could be shown. For (1, 1), (2, NaN), (3, 3), (4, 4) only
    // the piece from the third to the fourth point is drawn. A finite point beyond the range does
    // not break the line: it is joined, and the clip cuts it at the edge.
    bool pen_down = false;
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); i++) {
        // A point the axes cannot show breaks the line.
        const bool ok = std::isfinite(xs[i]) && std::isfinite(ys[i]) &&
                        (xa_.kind == scale_kind::linear || xs[i] > 0) && (ya_.kind == scale_kind::linear || ys[i] > 0);
        if (!ok) {
            pen_down = false;
            continue;
        }
        if (pen_down)
            cairo_line_to(cr, px(xs[i]), py(ys[i]));
        else
            cairo_move_to(cr, px(xs[i]), py(ys[i]));
        pen_down = true;
    }
    cairo_stroke(cr);
    clip_end();
}

// Holds each y until the next x: xs 0, 1, 2 with ys 5, 7, 6 become (0, 5), (1, 5), (1, 7), (2, 7),
// (2, 6). The last value gets no level stretch of its own.
void panel::steps(const std::vector<double>& xs, const std::vector<double>& ys, const line_style& st) {
    std::vector<double> sx, sy;
    const std::size_t n = std::min(xs.size(), ys.size());
    for (std::size_t i = 0; i < n; i++) {
        sx.push_back(xs[i]);
        sy.push_back(ys[i]);
        if (i + 1 < n) {
            sx.push_back(xs[i + 1]);
            sy.push_back(ys[i]);
        }
    }
    polyline(sx, sy, st);
}

void panel::hline(double y, const line_style& st) {
    // Without this, axis_fraction's 0 would put the line on the bottom edge.
    if (ya_.kind == scale_kind::log10 && !(y > 0)) return;
    const double fy = axis_fraction(ya_, y);
    // Negated so that a NaN is refused too.
    if (!(fy >= 0 && fy <= 1)) return;
    c_.line(x_, py(y), x_ + w_, py(y), st);
}

void panel::circle(double x, double y, double radius, rgb fill, double alpha) {
    // The centre decides whether the marker is drawn; the clip then trims whatever crosses the
    // edge.
    if (!inside(x, y)) return;
    cairo_t* cr = c_.cr();
    clip_begin();
    cairo_new_path(cr);
    cairo_arc(cr, px(x), py(y), radius, 0, 2 * M_PI);
    set_colour(cr, fill, alpha);
    // Keeps the path, so that the rim below is stroked on the same circle.
    cairo_fill_preserve(cr);
    // A darker rim keeps overlapping and pale markers apart.
    set_colour(cr, {fill.r * 0.55, fill.g * 0.55, fill.b * 0.55}, std::min(1.0, alpha + 0.2));
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);
    clip_end();
}

void panel::error_bar(double x, double ylo, double yhi, const line_style& st, double cap) {
    // One end or the middle in view is enough, so a bar that runs out of the panel still shows its
    // visible part.
    if (!inside(x, ylo) && !inside(x, yhi) && !inside(x, (ylo + yhi) / 2)) return;
    clip_begin();
    // On a log axis a ylo of zero or less comes out at the panel's bottom edge.
    const double p = px(x), a = py(ylo), b = py(yhi);
    c_.line(p, a, p, b, st);
    c_.line(p - cap, a, p + cap, a, st);
    c_.line(p - cap, b, p + cap, b, st);
    clip_end();
}

void panel::text(double x, double y, const std::string& s, double size, align a, rgb colour) {
    // Only the anchor is tested. The text is not clipped and may run past the edge.
    if (!inside(x, y)) return;
    c_.text(px(x), py(y), s, size, a, false, colour);
}

void panel::message(const std::string& s) {
    c_.text(x_ + w_ / 2, y_ + h_ / 2 + 6, s, font_ + 6, align::centre, false, kMuted);
}

// Marks the right edge in a second unit, per_unit being the number of left axis units in one of
// it: a left axis from 0 to 200 with per_unit 50 reads 0 to 4 on the right.
void panel::right_axis(double per_unit, const std::string& label) {
    if (!(per_unit > 0) || !std::isfinite(per_unit) || ya_.kind != scale_kind::linear) return;
    axis other;
    other.lo = ya_.lo / per_unit;
    other.hi = ya_.hi / per_unit;
    const std::vector<double> ticks = axis_ticks(other);
    const std::vector<std::string> labels = axis_labels(other, ticks);
    const line_style tick{kFrame, 1.0, false};
    double label_w = 0;
    for (std::size_t i = 0; i < ticks.size(); i++) {
        // Converted back to left axis units, which are what py works in.
        const double p = std::floor(py(ticks[i] * per_unit)) + 0.5;
        if (p < y_ - 0.5 || p > y_ + h_ + 0.5) continue;
        c_.line(x_ + w_, p, x_ + w_ + 5, p, tick);
        c_.text(x_ + w_ + 8, p + font_ * 0.35, labels[i], font_, align::left, false, kInk);
        label_w = std::max(label_w, c_.text_width(labels[i], font_));
    }
    const double label_size = font_ + 2;
    if (!label.empty()) c_.text_vertical(x_ + w_ + 16 + label_w + label_size * 0.6, y_ + h_ / 2, label, label_size, kInk);
}

namespace {

// Sizes of a legend's parts, shared by the drawing and the width query.
struct legend_layout {
    // key_w is the column for line samples and markers, row_h the height of one entry, and w and h
    // the outer size.
    double pad = 8, key_w = 0, row_h = 0, title_h = 0, w = 0, h = 0;
};

legend_layout layout_legend(canvas& c, const std::vector<legend_entry>& entries, const std::string& title,
                            double size) {
    legend_layout l;
    double radius = 0, text_w = title.empty() ? 0 : c.text_width(title, size, true);
    bool any_line = false;
    for (const legend_entry& e : entries) {
        radius = std::max(radius, e.marker_radius);
        any_line = any_line || e.line;
        text_w = std::max(text_w, c.text_width(e.text, size));
    }
    // Wide enough for the largest marker, and for a line sample of 28 if an entry has one, so the
    // texts start at one x.
    l.key_w = std::max(2 * radius, any_line ? 28.0 : 0.0);
    // Large markers stretch the rows: size 12 with radius 10 gives the larger of 18 and 24.
    l.row_h = std::max(size * 1.5, 2 * radius + 4);
    l.title_h = title.empty() ? 0 : size * 1.6;
    l.w = l.pad + l.key_w + 8 + text_w + l.pad;
    l.h = l.pad + l.title_h + l.row_h * entries.size() + l.pad - 2;
    return l;
}

}  // namespace

double legend_width(canvas& c, const std::vector<legend_entry>& entries, const std::string& title, double size) {
    return layout_legend(c, entries, title, size).w;
}

// Returns the height of the box. Its width equals what legend_width gives for the same entries,
// title and size, since both use layout_legend.
double legend(canvas& c, double x, double y, const std::vector<legend_entry>& entries, const std::string& title,
              double size) {
    const legend_layout l = layout_legend(c, entries, title, size);
    const double pad = l.pad, key_w = l.key_w, row_h = l.row_h, title_h = l.title_h, w = l.w, h = l.h;

    cairo_t* cr = c.cr();
    cairo_rectangle(cr, std::floor(x) + 0.5, std::floor(y) + 0.5, std::floor(w), std::floor(h));
    set_colour(cr, {1, 1, 1});
    cairo_fill_preserve(cr);
    set_line(cr, {hex(0xb0b0b0), 1.0, false});
    cairo_stroke(cr);
    if (!title.empty()) c.text(x + pad, y + pad + size, title, size, align::left, true, kInk);
    double row = y + pad + title_h;
    for (const legend_entry& e : entries) {
        const double cy = row + row_h / 2, cx = x + pad + key_w / 2;
        if (e.line) c.line(x + pad, cy, x + pad + key_w, cy, e.style);
        if (e.marker_radius > 0) {
            cairo_new_path(cr);
            cairo_arc(cr, cx, cy, e.marker_radius, 0, 2 * M_PI);
            set_colour(cr, e.colour);
            cairo_fill_preserve(cr);
            set_colour(cr, {e.colour.r * 0.55, e.colour.g * 0.55, e.colour.b * 0.55});
            // Clears the pattern that a dashed line sample just above may have set, as nothing
            // restores the state in this loop.
            cairo_set_dash(cr, nullptr, 0, 0);
            cairo_set_line_width(cr, 0.8);
            cairo_stroke(cr);
        }
        c.text(x + pad + key_w + 8, cy + size * 0.35, e.text, size, align::left, false, kInk);
        row += row_h;
    }
    return h;
}

double colour_position(const axis& values, double v) {
    // An empty range has no scale, so its values take the top colour.
    if (!(values.hi > values.lo)) return 1.0;
    return std::clamp(axis_fraction(values, v), 0.0, 1.0);
}

void colour_bar(canvas& c, double x, double y, double w, double h, const axis& values) {
    const int rows = std::max(1, static_cast<int>(std::lround(h)));
    // Fills from the top down, sampling the middle of each row: h 4 gives 0.875, 0.625, 0.375 and
    // 0.125, so high values are at the top.
    for (int i = 0; i < rows; i++)
        c.fill_rect(x, y + i, w, 1.0, colour_map(1.0 - (i + 0.5) / rows));
    cairo_t* cr = c.cr();
    set_line(cr, {kFrame, 1.0, false});
    cairo_rectangle(cr, std::floor(x) + 0.5, std::floor(y) + 0.5, std::floor(w), std::floor(h));
    cairo_stroke(cr);
    // Without a range there is nothing to mark, so the bar stays without ticks and label.
    if (!(values.hi > values.lo)) return;
    const std::vector<double> ticks = axis_ticks(values);
    const std::vector<std::string> labels = axis_labels(values, ticks);
    const double size = 12;
    double label_w = 0;
    for (std::size_t i = 0; i < ticks.size(); i++) {
        // Placed through colour_position, so ticks follow a log scale where there is one, and a
        // tick off the range sits at the bar's end.
        const double p = std::floor(y + h - colour_position(values, ticks[i]) * h) + 0.5;
        c.line(x + w, p, x + w + 5, p, {kFrame, 1.0, false});
        c.text(x + w + 8, p + size * 0.35, labels[i], size, align::left, false, kInk);
        label_w = std::max(label_w, c.text_width(labels[i], size));
    }
    if (!values.label.empty()) c.text_vertical(x + w + 18 + label_w + 8, y + h / 2, values.label, size + 1, kInk);
}

}  // namespace plotkit
