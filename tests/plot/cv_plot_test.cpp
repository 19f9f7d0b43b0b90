// cv_plot as a program: the picture of a small known result file (size,
// where the strongest and the weakest pulse are drawn, same bytes twice),
// empty and cut files, hostile field values, and every error path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "cv_plotkit.h"
#include "cv_test_util.h"
#include "plot_fixture.h"

using namespace plot_test;
using cvtest::read_file;
using cvtest::write_file;

namespace {

constexpr int kWidth = 1600, kHeight = 1200;

// Where the program draws its single-pulse panel: the upper left, left of
// the colour bar (right of x = 1285) and above the repeating panel.
constexpr int kPanelLeft = 100, kPanelRight = 1260, kPanelTop = 95, kPanelBottom = 475;
// Its repeating-pulse panel.
constexpr int kRepTop = 565, kRepBottom = 805;

struct image {
    int width = 0, height = 0;
    std::vector<unsigned> pixels;  // 0xRRGGBB, row by row
    unsigned at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

bool load_png(const std::string& path, image& out) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        cairo_surface_flush(s);
        out.width = cairo_image_surface_get_width(s);
        out.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
        for (int y = 0; y < out.height; y++)
            for (int x = 0; x < out.width; x++)
                out.pixels[static_cast<std::size_t>(y) * out.width + x] =
                    *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff;
    }
    cairo_surface_destroy(s);
    return ok;
}

bool near_colour(unsigned px, plotkit::rgb c, int tol = 3) {
    const int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    return std::abs(r - static_cast<int>(std::lround(c.r * 255))) <= tol &&
           std::abs(g - static_cast<int>(std::lround(c.g * 255))) <= tol &&
           std::abs(b - static_cast<int>(std::lround(c.b * 255))) <= tol;
}

struct spot {
    long count = 0;
    double x = 0, y = 0;  // centroid
};

// Pixels of one colour inside a rectangle of the image.
spot find_colour(const image& im, plotkit::rgb c, int x0, int y0, int x1, int y1) {
    spot s;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (near_colour(im.at(x, y), c)) {
                s.count++;
                s.x += x;
                s.y += y;
            }
    if (s.count) s.x /= s.count, s.y /= s.count;
    return s;
}

// Pixels in a rectangle that are not grey (text, grid and frame are grey).
long coloured_pixels(const image& im, int x0, int y0, int x1, int y1) {
    long n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const unsigned p = im.at(x, y);
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (std::max({r, g, b}) - std::min({r, g, b}) > 24) n++;
        }
    return n;
}

// Strongest single pulse late and at a positive DM, the weakest early and at
// a negative one, a middling one between; two repeating pulses.
std::vector<cv_signal> known_list() {
    return {make_pulse(-150, 250000, 25, 3), make_pulse(50, 1125000, 100, 0), make_pulse(200, 2000000, 500, 3),
            make_pulse(64, 0, 3790, 2, 83.3, 11.6), make_pulse(-64, 0, 2000, 4, 31.25, 6.5)};
}

class PlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace("plot");
        ASSERT_FALSE(dir_->path().empty());
        ASSERT_TRUE(dir_->enter());
    }
    void TearDown() override {
        if (dir_) (void)dir_->leave();
        dir_.reset();
    }
    static int plot(const std::string& args) {
        return cvtest::run_shell(cvtest::bin_path("cv_plot") + " " + args + " > out.txt 2> err.txt");
    }
    // Renders a result text and reads the picture back.
    static void render(const std::string& text, image& im, const std::string& png = "plot.png") {
        ASSERT_TRUE(write_file("pulse.out", text));
        ASSERT_EQ(plot("pulse.out -o " + png), 0) << read_file("err.txt");
        EXPECT_EQ(read_file("err.txt"), "");
        ASSERT_TRUE(load_png(png, im));
        EXPECT_EQ(im.width, kWidth);
        EXPECT_EQ(im.height, kHeight);
    }

private:
    std::optional<cvtest::TempDir> dir_;
};

TEST_F(PlotTest, KnownFileShowsItsPulsesWhereTheyBelong) {
    image im;
    const std::vector<cv_signal> best = {make_pulse(-150, 250000, 25, 0)};
    ASSERT_NO_FATAL_FAILURE(render(result_text("wu_plot", known_list(), best, true), im));
    std::vector<unsigned> distinct(im.pixels);
    std::sort(distinct.begin(), distinct.end());
    EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 50);

    // The colour scale runs from the weakest pulse (low end) to the strongest.
    const spot strong = find_colour(im, plotkit::colour_map(1), kPanelLeft, kPanelTop, kPanelRight, kPanelBottom);
    const spot weak = find_colour(im, plotkit::colour_map(0), kPanelLeft, kPanelTop, kPanelRight, kPanelBottom);
    ASSERT_GT(strong.count, 20);
    ASSERT_GT(weak.count, 20);
    // Later and at a higher DM: right of and above; 0.8 s against 0.1 s takes
    // most of the panel's width.
    EXPECT_GT(strong.x - weak.x, 0.6 * (kPanelRight - kPanelLeft));
    EXPECT_LT(strong.y, weak.y - 100);
    // The repeating pulses are drawn in their own panel.
    EXPECT_GT(coloured_pixels(im, kPanelLeft, kRepTop, kPanelRight, kRepBottom), 100);

    // Same input, same bytes; the default output name is plot.png.
    ASSERT_EQ(plot("pulse.out -o again.png"), 0);
    ASSERT_EQ(plot("--out=third.png pulse.out"), 0);
    EXPECT_EQ(read_file("again.png"), read_file("plot.png"));
    EXPECT_EQ(read_file("third.png"), read_file("plot.png"));
    std::remove("plot.png");
    ASSERT_EQ(plot("pulse.out"), 0);
    EXPECT_EQ(read_file("plot.png"), read_file("again.png"));
}

TEST_F(PlotTest, EmptyListLeavesBothPanelsEmpty) {
    for (bool finished : {true, false}) {
        image im;
        ASSERT_NO_FATAL_FAILURE(render(result_text("wu_empty", {}, {}, finished), im));
        EXPECT_EQ(coloured_pixels(im, kPanelLeft, kPanelTop, kPanelRight, kPanelBottom), 0) << finished;
        EXPECT_EQ(coloured_pixels(im, kPanelLeft, kRepTop, kPanelRight, kRepBottom), 0) << finished;
        // Title and panel frames are still there.
        EXPECT_GT(std::count(im.pixels.begin(), im.pixels.end(), 0xffffffu), 0);
        EXPECT_LT(std::count(im.pixels.begin(), im.pixels.end(), 0xffffffu),
                  static_cast<long>(im.pixels.size()) - 10000);
    }
}

// An empty result still says what was searched: its panels span the header's
// DM range and the work unit's time, not a unit square.
TEST_F(PlotTest, EmptyListIsDrawnOverTheSearchedRange) {
    image plain, ranged, other;
    const std::string text = result_text("wu_empty", {}, {}, true);
    ASSERT_NO_FATAL_FAILURE(render(text, plain, "plain.png"));
    std::string with_range = text;
    with_range.replace(with_range.find("</workunit_header>"), 0,
                       "  <analysis_cfg>\n    <dm_low>100</dm_low>\n    <dm_high>300</dm_high>\n  </analysis_cfg>\n");
    ASSERT_NO_FATAL_FAILURE(render(with_range, ranged, "ranged.png"));
    std::string longer = with_range;
    longer.replace(longer.find("4194304"), 7, "8388608");
    ASSERT_NO_FATAL_FAILURE(render(longer, other, "longer.png"));
    // The DM axis (left and right) and the time axis change with the header.
    EXPECT_NE(plain.pixels, ranged.pixels);
    EXPECT_NE(ranged.pixels, other.pixels);
    EXPECT_EQ(coloured_pixels(ranged, kPanelLeft, kPanelTop, kPanelRight, kPanelBottom), 0);
}

TEST_F(PlotTest, CutFileShowsThePulsesBeforeTheCut) {
    const std::string whole = result_text("wu_cut", known_list(), {}, true);
    image full;
    ASSERT_NO_FATAL_FAILURE(render(whole, full, "full.png"));
    // Cut inside the fourth signal (the first repeating pulse): the three
    // single pulses are whole, the repeating ones are gone.
    std::size_t at = 0;
    for (int i = 0; i < 3; i++) at = whole.find("</cv_signal>", at) + 1;
    const std::size_t cut = whole.find("<dm>", at);
    image im;
    ASSERT_NO_FATAL_FAILURE(render(whole.substr(0, cut), im));
    EXPECT_NE(read_file("plot.png"), read_file("full.png"));
    EXPECT_GT(find_colour(im, plotkit::colour_map(1), kPanelLeft, kPanelTop, kPanelRight, kPanelBottom).count, 20);
    EXPECT_GT(find_colour(im, plotkit::colour_map(0), kPanelLeft, kPanelTop, kPanelRight, kPanelBottom).count, 20);
    EXPECT_EQ(coloured_pixels(im, kPanelLeft, kRepTop, kPanelRight, kRepBottom), 0);
}

// Values no search writes still give a picture: lengths that promise more
// bytes than there are, long series, huge scales and periods, infinities.
TEST_F(PlotTest, HostileFieldValuesStillDraw) {
    std::vector<cv_signal> list = known_list();
    list[0].time_series_len = 100000;
    list[0].time_series.data.resize(5);
    list[1].time_series.data.assign(5000, 200);
    list[1].time_series_len = 5000;
    list[2].time_series.data.clear();
    list[3].scale = 100000;
    list[3].period = 1e300;
    list[4].period = -5;
    list.push_back(make_pulse(2147483647, -2147483647 - 1, HUGE_VAL, -7));
    list.push_back(make_pulse(-2147483647 - 1, 2147483647, -HUGE_VAL, 99, 0, NAN));
    list.push_back(make_pulse(3, 77, NAN, 2, NAN, HUGE_VAL));
    image im;
    ASSERT_NO_FATAL_FAILURE(render(result_text("wu_hostile", list, list, true), im));
}

TEST_F(PlotTest, ErrorsNameTheProblemAndExit) {
    ASSERT_TRUE(write_file("pulse.out", result_text("wu_err", known_list(), {}, true)));
    ASSERT_TRUE(write_file("other.txt", "hello\n"));
    ASSERT_TRUE(write_file("empty.out", ""));
    ASSERT_EQ(mkdir("folder.out", 0755), 0);
    const struct {
        const char* args;
        int status;
        const char* message;  // the whole line, or its start when it ends in "..."
    } cases[] = {
        {"", 2, "cv_plot: no result file given (see --help)"},
        {"--bogus pulse.out", 2, "cv_plot: unknown option --bogus (see --help)"},
        {"pulse.out -o", 2, "cv_plot: --out needs a value (FILE) (see --help)"},
        {"pulse.out --out", 2, "cv_plot: --out needs a value (FILE) (see --help)"},
        {"pulse.out other.txt", 2, "cv_plot: more than one result file given (see --help)"},
        {"pulse.out --out=", 2, "cv_plot: empty output file name (see --help)"},
        {"pulse.out -o a.png --out b.png", 2, "cv_plot: --out given twice (see --help)"},
        {"missing.out", 1, "cv_plot: cannot open missing.out: No such file or directory"},
        {"other.txt", 1, "cv_plot: other.txt is not a result file (no corvane_output and pulses elements)"},
        {"empty.out", 1, "cv_plot: empty.out is empty, not a result file"},
        {"folder.out", 1, "cv_plot: folder.out is a folder, not a result file"},
        {"pulse.out -o no-folder/p.png", 1, "cv_plot: cannot write no-folder/p.png: No such file or directory"},
        {"pulse.out -o .", 1, "cv_plot: cannot write .: Is a directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plot(c.args), c.status) << c.args;
        const std::string err = read_file("err.txt"), want = c.message;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.args << ": " << err;
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(err.rfind(want.substr(0, want.size() - 3), 0), 0u) << c.args << ": " << err;
        else
            EXPECT_EQ(err, want + "\n") << c.args;
        EXPECT_EQ(read_file("out.txt"), "") << c.args;
        EXPECT_FALSE(cvtest::exists("plot.png")) << c.args;
    }
}

TEST_F(PlotTest, HelpNamesOptionsAndDefault) {
    ASSERT_EQ(plot("--help"), 0);
    const std::string help = read_file("out.txt");
    for (const char* s : {"-o, --out FILE", "default plot.png", "--version", "peak_bin / sample rate", "2^scale",
                          "recorder_cfg sample_rate", "receiver_cfg center_freq", "-h, --help", "Exit status"})
        EXPECT_NE(help.find(s), std::string::npos) << s;
    EXPECT_EQ(read_file("err.txt"), "");
}

}  // namespace
