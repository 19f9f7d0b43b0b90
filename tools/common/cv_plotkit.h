// A small plotting kit on cairo for the tools' PNG pictures: a canvas, panels
// with linear or log10 axes drawn in data coordinates, legends, and a
// perceptual colour map with its colour bar. Pixel coordinates grow right
// and down from the canvas's top left corner.
#ifndef CV_PLOTKIT_H
#define CV_PLOTKIT_H

#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace plotkit {

struct rgb {
    double r = 0, g = 0, b = 0;  // each 0..1
};
// From 0xRRGGBB.
rgb hex(unsigned v);

enum class scale_kind { linear, log10 };

// Ticks of a data range [lo, hi]: linear ones at 1, 2 or 5 times a power of
// ten, about `target` of them; log10 ones at decades (with 2 and 5 between
// when the range spans few decades, and linear ones when it spans less than
// one). Only values inside the range (to a hair) are returned, ascending.
std::vector<double> linear_ticks(double lo, double hi, int target = 6);
std::vector<double> log_ticks(double lo, double hi);
// A label for tick v among ticks of the given spacing (linear) or for a log
// axis: no trailing zeros, no "-0", exponent form for very large or small.
std::string tick_label(double v, double step);
std::string log_tick_label(double v);
// A text in a printf format, e.g. format("%.3g", v), of any length.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A range that holds [lo, hi] with a margin of `pad` of its width (in log
// space for log10; lo and hi must then be > 0); a one-point range is widened
// to a sensible interval around the point.
void pad_range(double& lo, double& hi, scale_kind kind, double pad = 0.05);

struct axis {
    double lo = 0, hi = 1;  // data range; lo < hi (both > 0 for log10)
    scale_kind kind = scale_kind::linear;
    std::string label;
    std::vector<double> ticks;  // explicit ticks; empty = computed
    bool tick_labels = true;
};

struct line_style {
    rgb colour;
    double width = 1.5;  // pixels
    bool dashed = false;
};

enum class align { left, centre, right };

// Perceptual colour map (viridis-like, dark violet to yellow) at t in 0..1,
// interpolated in a table of 11 colours; t is clamped.
rgb colour_map(double t);

class canvas {
public:
    // A white image of width x height pixels.
    canvas(int width, int height);
    ~canvas();
    canvas(const canvas&) = delete;
    canvas& operator=(const canvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    cairo_t* cr() { return cr_; }

    // Text with its baseline at y, aligned on x; size in pixels.
    void text(double x, double y, const std::string& s, double size, align a = align::left,
              bool bold = false, rgb colour = rgb());
    // Text turned a quarter anticlockwise, centred on (x, y).
    void text_vertical(double x, double y, const std::string& s, double size, rgb colour = rgb());
    double text_width(const std::string& s, double size, bool bold = false);
    void line(double x0, double y0, double x1, double y1, const line_style& st);
    void fill_rect(double x, double y, double w, double h, rgb colour);

    // Writes the image as PNG; false with a one-line reason in error.
    bool write_png(const std::string& path, std::string& error);

private:
    int width_, height_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// A rectangle of the canvas with an x and a y axis. Drawing in data
// coordinates is clipped to the rectangle; points outside it are not shown.
class panel {
public:
    panel(canvas& c, double x, double y, double w, double h, axis xa, axis ya, std::string title);

    // Pixel position of a data value; values a log10 axis cannot show (<= 0)
    // map to its low edge.
    double px(double x) const;
    double py(double y) const;
    bool inside(double x, double y) const;

    // Tick label size in pixels (axis labels 2 more, title 3 more); 12 by default.
    void set_font(double size);
    // Background, grid, frame, ticks with their labels, axis labels, title.
    void draw_frame();
    void polyline(const std::vector<double>& xs, const std::vector<double>& ys, const line_style& st);
    // Steps: each value held from its x to the next one's.
    void steps(const std::vector<double>& xs, const std::vector<double>& ys, const line_style& st);
    void hline(double y, const line_style& st);
    void circle(double x, double y, double radius, rgb fill, double alpha = 1.0);
    void error_bar(double x, double ylo, double yhi, const line_style& st, double cap = 4);
    void text(double x, double y, const std::string& s, double size, align a = align::left,
              rgb colour = rgb());
    // A message in the middle of the rectangle (an empty panel).
    void message(const std::string& s);
    // A second y axis on the right edge, in other units: a value v of the
    // panel's y axis is v / per_unit there (linear axes only).
    void right_axis(double per_unit, const std::string& label);

    double left() const { return x_; }
    double top() const { return y_; }
    double right() const { return x_ + w_; }
    double bottom() const { return y_ + h_; }

private:
    void clip_begin();
    void clip_end();
    canvas& c_;
    double x_, y_, w_, h_;
    axis xa_, ya_;
    std::string title_;
    double font_ = 12;
};

struct legend_entry {
    rgb colour;
    double marker_radius = 0;  // > 0: a filled circle of this radius
    bool line = false;         // a short line in `style` (instead of or under the marker)
    line_style style;
    std::string text;
};

// A boxed legend with its top left corner at (x, y); returns its height.
double legend(canvas& c, double x, double y, const std::vector<legend_entry>& entries,
              const std::string& title = "", double size = 13);
// The width that legend would take.
double legend_width(canvas& c, const std::vector<legend_entry>& entries, const std::string& title = "",
                    double size = 13);

// A vertical colour bar of the colour map for values lo..hi on a linear or
// log10 axis, ticks and label on its right.
void colour_bar(canvas& c, double x, double y, double w, double h, const axis& values);
// Where value v falls on the colour map for that axis, 0..1.
double colour_position(const axis& values, double v);

}  // namespace plotkit

#endif
