// cv_graphics under Xvfb in the folder of a search: the pictures of the three
// text styles, the viewer started before the search, and the logo size test.
// Screenshots are kept in the build folder's artifacts/viewer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cv_test_util.h"

#ifdef CV_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace {

const std::string bin_dir = CV_BIN_DIR;
const std::string art_dir = CV_ART_DIR;
const std::string artifact_dir = CV_ARTIFACT_DIR;

// BOINC's window on the root window.
constexpr int SCREEN_W = 1024, SCREEN_H = 768;
constexpr int WIN_X = 100, WIN_Y = 100, WIN_W = 600, WIN_H = 400;

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
}

using cvtest::exists;
using cvtest::read_file;
using cvtest::write_file;

// Starts a program in `dir` with its output appended to `log`.
pid_t spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& log,
            const std::string& display = std::string()) {
    cvtest::SpawnOptions o;
    o.cwd = dir;
    o.out_file = o.err_file = log;
    o.own_group = false;
    if (!display.empty()) o.env.push_back("DISPLAY=" + display);
    return cvtest::spawn(args, o);
}

int run(const std::vector<std::string>& args, const std::string& dir, const std::string& log,
        const std::string& display = std::string()) {
    pid_t pid = spawn(args, dir, log, display);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for a condition of the outside world (a socket, a file), giving up
// after `limit` seconds.
bool eventually(const std::function<bool()>& cond, double limit) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

void pause_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool running(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// SIGTERM, then the signal that ended it (0 for a normal exit).
int terminate(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Waits up to `limit` seconds for the process to end; its wait status.
bool wait_exit(pid_t pid, double limit, int& status) {
    bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return done;
}

#ifdef CV_HAVE_X11
// Closes every top-level window that accepts it, as a window manager does
// when the user closes it; the number of windows asked.
int close_windows(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return 0;
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Window root = DefaultRootWindow(d), root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    int asked = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            Atom* protos = nullptr;
            int count = 0;
            if (!XGetWMProtocols(d, children[i], &protos, &count)) continue;
            for (int k = 0; k < count; ++k) {
                if (protos[k] != del) continue;
                XEvent ev;
                std::memset(&ev, 0, sizeof ev);
                ev.xclient.type = ClientMessage;
                ev.xclient.window = children[i];
                ev.xclient.message_type = protocols;
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = static_cast<long>(del);
                ev.xclient.data.l[1] = CurrentTime;
                XSendEvent(d, children[i], False, NoEventMask, &ev);
                ++asked;
            }
            XFree(protos);
        }
        if (children) XFree(children);
    }
    XFlush(d);
    XCloseDisplay(d);
    return asked;
}
#endif

struct picture {
    std::vector<unsigned char> rgb; // SCREEN_W x SCREEN_H, 3 bytes a pixel
    bool ok() const { return rgb.size() == size_t(SCREEN_W) * SCREEN_H * 3; }
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * SCREEN_W + x) * 3]; }
};

// Pixel counts over a rectangle in window coordinates.
struct counts {
    int lit = 0;      // not black
    int white = 0;    // bright and grey: text, axes, stars
    int coloured = 0; // clearly saturated: logos, graph, panels
};

counts count_region(const picture& p, int x0, int y0, int w, int h) {
    counts c;
    for (int y = WIN_Y + y0; y < WIN_Y + y0 + h; ++y)
        for (int x = WIN_X + x0; x < WIN_X + x0 + w; ++x) {
            const unsigned char* q = p.at(x, y);
            int mx = std::max({q[0], q[1], q[2]}), mn = std::min({q[0], q[1], q[2]});
            if (mx > 40) ++c.lit;
            if (mn > 170 && mx - mn < 40) ++c.white;
            if (mx > 90 && mx - mn > 80) ++c.coloured;
        }
    return c;
}

// White pixels with coloured pixels close around them: text on a panel or
// bar. Stars are drawn first, so they never stand on a coloured surface.
int text_on_colour(const picture& p, int x0, int y0, int w, int h) {
    auto coloured = [&](int x, int y) {
        const unsigned char* q = p.at(x, y);
        int mx = std::max({q[0], q[1], q[2]}), mn = std::min({q[0], q[1], q[2]});
        return mx > 90 && mx - mn > 80;
    };
    int n = 0;
    for (int y = WIN_Y + y0 + 3; y < WIN_Y + y0 + h - 3; ++y)
        for (int x = WIN_X + x0 + 3; x < WIN_X + x0 + w - 3; ++x) {
            const unsigned char* q = p.at(x, y);
            int mx = std::max({q[0], q[1], q[2]}), mn = std::min({q[0], q[1], q[2]});
            if (!(mn > 170 && mx - mn < 40)) continue;
            int around = 0;
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) around += coloured(x + dx, y + dy);
            if (around >= 12) ++n;
        }
    return n;
}

class ViewerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_path_ = find_program("Xvfb");
        xwd_path_ = find_program("xwd");
        convert_path_ = find_program("convert");
        if (xvfb_path_.empty() || xwd_path_.empty() || convert_path_.empty()) return;
        // Xvfb picks a free display itself and reports it, so test programs
        // running side by side never share a screen.
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (fds[1] != 3) {
                dup2(fds[1], 3);
                close(fds[1]);
            }
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execl(xvfb_path_.c_str(), xvfb_path_.c_str(), "-displayfd", "3", "-screen", "0",
                  "1024x768x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return;
        }
        xvfb_ = pid;
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
            char buf[16];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        int display = std::atoi(number.c_str());
        if (number.empty() || !running(xvfb_)) {
            if (running(xvfb_)) terminate(xvfb_);
            xvfb_ = -1;
            return;
        }
        display_ = ":" + std::to_string(display);
#ifdef CV_HAVE_X11
        // Ready when a client gets in.
        bool ready = eventually([&] {
            Display* d = XOpenDisplay(display_.c_str());
            if (d) XCloseDisplay(d);
            return d != nullptr || !running(xvfb_);
        }, 15);
        if (!ready || !running(xvfb_)) {
            if (running(xvfb_)) terminate(xvfb_);
            xvfb_ = -1;
        }
#endif
    }
    static void TearDownTestSuite() {
        if (xvfb_ > 0) terminate(xvfb_);
        xvfb_ = -1;
    }

    void SetUp() override {
        if (xvfb_ <= 0) GTEST_SKIP() << "no Xvfb, xwd or convert: the viewer cannot be shown";
        char tmpl[] = "/tmp/cv_viewer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* name : {"velm_logo", "user_logo", "background"})
            write_file(dir_ + "/" + name, read_file(art_dir + "/" + name));
        std::filesystem::create_directories(artifact_dir);
    }

    void TearDown() override {
        if (viewer_ > 0 && running(viewer_)) terminate(viewer_);
        if (search_ > 0 && running(search_)) terminate(search_);
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // A small work unit from the project's maker (when it is built) and the
    // search started on it; returns once the search has made its record.
    void start_search() {
        std::string mkwu = bin_dir + "/cv_mkwu";
        if (exists(mkwu)) {
            ASSERT_EQ(run({mkwu, "--out", "in.dat"}, dir_, dir_ + "/mkwu.log"), 0);
        }
        search_ = spawn({bin_dir + "/corvane", "-standalone"}, dir_, dir_ + "/corvane.log");
        ASSERT_TRUE(eventually([&] { return exists(dir_ + "/boinc_corvane_0"); }, 30))
            << read_file(dir_ + "/corvane.log");
    }

    // Preferences for a steady picture: no swing, a graph that is copied
    // and fully grown within two seconds.
    void write_init_data(const std::string& text_style) {
        write_file(dir_ + "/init_data.xml",
                   "<app_init_data>\n<slot>0</slot>\n<user_name>Ada Volunteer</user_name>\n"
                   "<team_name>Night Sky</team_name>\n<user_total_credit>1234.5</user_total_credit>\n"
                   "<project_preferences>\n<text_style>" + text_style + "</text_style>\n"
                   "<roll_period>0</roll_period><pitch_period>0</pitch_period>\n"
                   "<grow_time>0.5</grow_time><hold_time>1</hold_time>\n"
                   "</project_preferences>\n</app_init_data>\n");
    }

    void start_viewer() {
        viewer_ = spawn({bin_dir + "/cv_graphics"}, dir_, dir_ + "/viewer.log", display_);
        ASSERT_GT(viewer_, 0);
    }

    // Screenshot of the whole screen, kept as artifacts/viewer/<name>.png.
    picture screenshot(const std::string& name) {
        picture p;
        std::string xwd = dir_ + "/" + name + ".xwd", raw = dir_ + "/" + name + ".rgb";
        if (run({xwd_path_, "-root", "-silent", "-display", display_, "-out", xwd}, dir_,
                dir_ + "/shot.log") != 0)
            return p;
        run({convert_path_, xwd, artifact_dir + "/" + name + ".png"}, dir_, dir_ + "/shot.log");
        run({convert_path_, xwd, "-depth", "8", "rgb:" + raw}, dir_, dir_ + "/shot.log");
        std::string bytes = read_file(raw);
        p.rgb.assign(bytes.begin(), bytes.end());
        return p;
    }

    std::string viewer_messages() { return read_file(dir_ + "/stderrgfx.txt") + read_file(dir_ + "/viewer.log"); }

    static std::string xvfb_path_, xwd_path_, convert_path_, display_;
    static pid_t xvfb_;
    std::string dir_;
    pid_t search_ = -1, viewer_ = -1;
};

std::string ViewerTest::xvfb_path_, ViewerTest::xwd_path_, ViewerTest::convert_path_,
    ViewerTest::display_;
pid_t ViewerTest::xvfb_ = -1;

// Regions of the 600 x 400 window, for the unswung camera.
struct region {
    int x, y, w, h;
};
const region stars_right{565, 100, 35, 130}, stars_bottom{315, 350, 90, 50};
const region graph_cells{90, 180, 400, 130}, time_label{296, 308, 52, 16};
const region box_left_edge{60, 226, 12, 104};
const region project_logo{50, 325, 260, 60}, user_logo{410, 240, 140, 160};
const region pillars_telescope{85, 40, 245, 30}, pillars_data{370, 40, 190, 35};
const region pillars_user{365, 125, 120, 35};
const region hud_left{40, 15, 190, 40}, hud_right{320, 15, 260, 75}, hud_overall{40, 85, 280, 15};
const region upper{0, 0, WIN_W, 165};

counts count_region(const picture& p, const region& r) { return count_region(p, r.x, r.y, r.w, r.h); }

// What every picture of a running search holds: stars, the graph with its
// axes and labels, and both logos.
void expect_scene(const picture& p) {
    EXPECT_GE(count_region(p, stars_right).white + count_region(p, stars_bottom).white, 3) << "stars";
    EXPECT_EQ(count_region(p, stars_right).coloured, 0);
    EXPECT_GT(count_region(p, graph_cells).coloured, 10000) << "graph rows";
    EXPECT_GT(count_region(p, time_label).white, 40) << "axis label";
    EXPECT_GT(count_region(p, box_left_edge).lit, 15) << "axes";
    EXPECT_GT(count_region(p, project_logo).coloured, 1000) << "project logo";
    EXPECT_GT(count_region(p, user_logo).coloured, 1000) << "user logo";
}

class ViewerTextStyleTest : public ViewerTest, public testing::WithParamInterface<const char*> {};

TEST_P(ViewerTextStyleTest, ShowsEveryPart) {
    const std::string style = GetParam();
    start_search();
    write_init_data(style);
    start_viewer();
    ASSERT_TRUE(eventually([&] { return viewer_messages().find("Successfully loaded 'background'") !=
                                        std::string::npos || !running(viewer_); }, 20));
    pause_seconds(3); // the graph copied and grown, the texts drawn
    ASSERT_TRUE(running(viewer_)) << viewer_messages();
    picture p = screenshot("style_" + style);
    ASSERT_TRUE(p.ok());
    std::string msgs = viewer_messages();
    for (const char* name : {"velm_logo", "user_logo", "background"})
        EXPECT_NE(msgs.find(std::string("Successfully loaded '") + name + "'."), std::string::npos) << msgs;

    expect_scene(p);
    // Stars alone light well under 60 white pixels in any of these regions.
    if (style == "Pillars") {
        EXPECT_GT(count_region(p, pillars_telescope).white, 150);
        EXPECT_GT(count_region(p, pillars_data).white, 300);
        EXPECT_GT(count_region(p, pillars_user).white, 150);
        EXPECT_LT(count_region(p, hud_overall).white, 60);
    } else if (style == "Panels") {
        EXPECT_GT(text_on_colour(p, upper.x, upper.y, upper.w, upper.h), 300);
    } else {
        EXPECT_GT(count_region(p, hud_left).white, 200);
        EXPECT_GT(count_region(p, hud_right).white, 500);
        EXPECT_GT(count_region(p, hud_overall).white, 150);
        EXPECT_LT(count_region(p, pillars_user).white, 60);
    }
    EXPECT_EQ(text_on_colour(p, upper.x, upper.y, upper.w, upper.h) > 300, style == "Panels");
    EXPECT_EQ(terminate(viewer_), SIGTERM) << "the viewer ended before it was stopped";
}

// Started before the search: stars and logos but nothing from the record,
// and once the search has made its record the texts appear.
TEST_F(ViewerTest, WaitsForTheSearchAndThenShowsIt) {
    write_init_data("Pillars");
    start_viewer();
    ASSERT_TRUE(eventually([&] { return viewer_messages().find("Successfully loaded 'background'") !=
                                        std::string::npos || !running(viewer_); }, 20));
    pause_seconds(2);
    ASSERT_TRUE(running(viewer_)) << viewer_messages();
    picture before = screenshot("no_search");
    ASSERT_TRUE(before.ok());
    EXPECT_GE(count_region(before, stars_right).white + count_region(before, stars_bottom).white, 3);
    EXPECT_GT(count_region(before, project_logo).coloured, 1000);
    EXPECT_GT(count_region(before, user_logo).coloured, 1000);
    EXPECT_GT(count_region(before, time_label).white, 40) << "the empty graph's axes";
    EXPECT_LT(count_region(before, graph_cells).coloured, 2000) << "no graph rows yet";
    EXPECT_LT(count_region(before, pillars_user).white, 60) << "no texts without the record";
    EXPECT_LT(count_region(before, pillars_data).white, 60);

    // The search wrote its record beside an init_data.xml it would read as
    // the BOINC client's; keep it out of the search's way while it starts.
    std::rename((dir_ + "/init_data.xml").c_str(), (dir_ + "/init_data.keep").c_str());
    start_search();
    std::rename((dir_ + "/init_data.keep").c_str(), (dir_ + "/init_data.xml").c_str());
    pause_seconds(3);
    ASSERT_TRUE(running(viewer_)) << viewer_messages();
    picture after = screenshot("search_started");
    ASSERT_TRUE(after.ok());
    EXPECT_GT(count_region(after, pillars_user).white, 150);
    EXPECT_GT(count_region(after, pillars_telescope).white, 150);
    EXPECT_EQ(terminate(viewer_), SIGTERM) << "the viewer ended before it was stopped";
}

#ifdef CV_HAVE_X11
TEST_F(ViewerTest, ClosingTheWindowEndsTheViewerCleanly) {
    start_search();
    write_init_data("Panels");
    start_viewer();
    ASSERT_TRUE(eventually([&] { return viewer_messages().find("Successfully loaded 'background'") !=
                                        std::string::npos || !running(viewer_); }, 20));
    pause_seconds(1);
    ASSERT_TRUE(running(viewer_)) << viewer_messages();
    ASSERT_EQ(close_windows(display_), 1);
    int status = 0;
    ASSERT_TRUE(wait_exit(viewer_, 15, status)) << "still open after its window was closed";
    viewer_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << viewer_messages();
}
#endif

#ifdef CV_HAVE_X11
struct window_info {
    std::string title;
    int x = 0, y = 0, w = 0, h = 0;
};

// The mapped top-level windows of the display, with their titles and
// their places on the screen.
std::vector<window_info> top_windows(const std::string& display) {
    std::vector<window_info> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    Window root = DefaultRootWindow(d), root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
            window_info wi;
            Window child;
            XTranslateCoordinates(d, children[i], root, 0, 0, &wi.x, &wi.y, &child);
            wi.w = a.width;
            wi.h = a.height;
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                wi.title = name;
                XFree(name);
            }
            out.push_back(wi);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

// Without a BOINC client the title names the program, not " [workunit: ]";
// --fullscreen covers the whole screen from its corner, so the texts at the
// top left are not cut off.
TEST_F(ViewerTest, WindowTitleAndFullScreenPlacement) {
    struct Case {
        std::vector<std::string> args;
        window_info want;
        const char* shot;
    } cases[] = {
        {{}, {"Corvane", WIN_X, WIN_Y, WIN_W, WIN_H}, "window"},
        {{"--fullscreen"}, {"Corvane", 0, 0, 1024, 768}, "fullscreen"},
    };
    start_search();
    write_init_data("Heads-up");
    for (const Case& c : cases) {
        std::vector<std::string> argv{bin_dir + "/cv_graphics"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        viewer_ = spawn(argv, dir_, dir_ + "/viewer.log", display_);
        ASSERT_GT(viewer_, 0);
        std::vector<window_info> wins;
        // The placement follows the window's first appearance.
        ASSERT_TRUE(eventually([&] {
            wins = top_windows(display_);
            return (wins.size() == 1 && wins[0].x == c.want.x && wins[0].y == c.want.y) || !running(viewer_);
        }, 20)) << (wins.empty() ? std::string("no window") : wins[0].title + " at " + std::to_string(wins[0].x) +
                                                                   "," + std::to_string(wins[0].y));
        ASSERT_EQ(wins.size(), 1u) << viewer_messages();
        EXPECT_EQ(wins[0].title, c.want.title);
        EXPECT_EQ(wins[0].w, c.want.w);
        EXPECT_EQ(wins[0].h, c.want.h);
        pause_seconds(2);
        screenshot(c.shot);
        EXPECT_EQ(terminate(viewer_), SIGTERM);
        viewer_ = -1;
    }
}
#endif

// The project logo is only loaded when its file is larger than 4096 bytes.
TEST_F(ViewerTest, SmallOrMissingProjectLogoIsSkippedWithAWarning) {
    const std::string logo = read_file(dir_ + "/velm_logo");
    ASSERT_GT(logo.size(), 4096u);
    struct { size_t size; const char* warning; } cases[] = {
        {4000, "Warning: unable to load JPEG file. File size=4000\n"},
        {4096, "Warning: unable to load JPEG file. File size=4096\n"},
        {0, "Warning: unable to load JPEG file. File size=0\n"},
    };
    write_init_data("Pillars");
    for (const auto& c : cases) {
        std::remove((dir_ + "/stderrgfx.txt").c_str());
        std::remove((dir_ + "/viewer.log").c_str());
        std::remove((dir_ + "/velm_logo").c_str());
        if (c.size) write_file(dir_ + "/velm_logo", logo.substr(0, c.size));
        start_viewer();
        ASSERT_TRUE(eventually([&] { return viewer_messages().find("'background'") !=
                                            std::string::npos || !running(viewer_); }, 20));
        std::string msgs = viewer_messages();
        EXPECT_NE(msgs.find(c.warning), std::string::npos) << msgs;
        EXPECT_EQ(msgs.find("'velm_logo'"), std::string::npos) << msgs;
        EXPECT_NE(msgs.find("Successfully loaded 'user_logo'."), std::string::npos) << msgs;
        EXPECT_EQ(terminate(viewer_), SIGTERM);
        viewer_ = -1;
    }
}

INSTANTIATE_TEST_SUITE_P(Styles, ViewerTextStyleTest, testing::Values("Pillars", "Panels", "Heads-up"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             std::string n = p.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

} // namespace
