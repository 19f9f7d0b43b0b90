// The x86-64 bundle installed as a volunteer installs it: its files and
// app_info.xml in the project folder of a real BOINC client's data
// directory (anonymous platform, through tests/package/boinc-harness/, the
// project's extended copy of ../shared/boinc-harness/). The task completes
// through a suspend and a client restart with the standalone result, and
// the packaged viewer, started in the task's slot as the BOINC manager
// starts a graphics app, shows the running search.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cv_harness.h"
#include "cv_xvfb.h"
#include "package_util.h"

namespace {

using namespace cvtest;

constexpr const char* kProject = "projects/127.0.0.1_38080_harness";
// BOINC's window on the root window.
constexpr int WIN_X = 100, WIN_Y = 100;

// The slot folder in which the task's search has made its shared record.
std::string running_slot(const std::string& workdir) {
    for (const auto& slot : list_dir(workdir + "/slots"))
        if (exists(workdir + "/slots/" + slot + "/boinc_corvane_" + slot)) return workdir + "/slots/" + slot;
    return "";
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

class AnonymousPlatform : public testing::Test {
protected:
    void SetUp() override {
        setenv("CV_BOINC_HARNESS", CV_SOURCE_DIR "/tests/package/boinc-harness", 1);
        std::string why = bundle_missing(kX86);
        if (why.empty()) why = harness_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        // Long enough to outlive the suspend and the client's restart at 14 s
        // on an idle core: with --dm-high 2816 the faster DM trials ended it
        // before the restart.
        wu_ = make_workunit(dir_ / "wu.xml", {"--dm-low", "256", "--dm-high", "5376", "--seed", "7", "--pulse",
                                              "pos=30000", "--pulse", "pos=80000,sign=-1,amp=4"}, &why);
        ASSERT_FALSE(wu_.empty()) << why;
    }

    // The packaged viewer in the slot, as the manager starts it: the client's
    // graphics_exec_path (the project folder's file) in the slot folder.
    // Screenshots once it has loaded its images, until one shows the whole
    // scene (the graph grows over its first frames, and slower under load)
    // or a minute has passed; the last one is kept.
    void show_viewer(const std::string& slot) {
        const std::string viewer = std::string(job_) + "/" + kProject + "/cv_graphics_" CV_VERSION "_" + kX86;
        const pid_t pid = spawn({viewer}, slot, dir_ / "viewer.log", dir_ / "viewer.log", {"DISPLAY=" + xvfb_.display()});
        ASSERT_GT(pid, 0);
        // What the test's main loop keeps up with meanwhile.
        const auto running = [&] {
            capture_wisdom(job_, dir_ / "wisdom.dat");
            capture_slot_stderr(job_);
            return waitpid(pid, nullptr, WNOHANG) == 0;
        };
        const bool loaded = wait_until([&] {
            return read_file(slot + "/stderrgfx.txt").find("/background'.") != std::string::npos || !running();
        }, 60) && running();
        if (loaded) {
            std::filesystem::create_directories(CV_ARTIFACT_DIR);
            wait_until([&] {
                if (!running()) return true;
                picture_ = xvfb_.screenshot(dir_.path(), CV_ARTIFACT_DIR "/anonymous_platform_viewer.png");
                return scene_shown(picture_);
            }, 60);
        }
        viewer_messages_ = read_file(slot + "/stderrgfx.txt") + read_file(dir_ / "viewer.log");
        kill(pid, SIGTERM);
        wait_for(pid, 10);
    }

    // The graph rows of the running search, both logos and the Pillars
    // texts from its record (regions of the 600 x 400 window for the
    // unswung camera, as the viewer's own tests take them).
    static int graph_rows(const Picture& p) { return p.coloured(WIN_X + 90, WIN_Y + 180, 400, 130); }
    static int project_logo(const Picture& p) { return p.coloured(WIN_X + 50, WIN_Y + 325, 260, 60); }
    static int user_logo(const Picture& p) { return p.coloured(WIN_X + 410, WIN_Y + 240, 140, 160); }
    static int texts(const Picture& p) { return p.white(WIN_X + 365, WIN_Y + 125, 120, 35); }
    static bool scene_shown(const Picture& p) {
        return p.ok() && graph_rows(p) > 10000 && project_logo(p) > 1000 && user_logo(p) > 1000 && texts(p) > 150;
    }

    TempDir dir_{"anonymous"};
    std::string job_ = dir_ / "job";
    std::string wu_, viewer_messages_;
    Xvfb xvfb_;
    Picture picture_;
};

TEST_F(AnonymousPlatform, BundleCompletesThroughSuspendAndRestartAndItsViewerShowsTheSearch) {
    const std::string console = dir_ / "console.txt";
    // The volunteer's project preferences: a steady camera and a graph that
    // is fully grown within two seconds.
    write_file(dir_ / "prefs.xml", "<text_style>Pillars</text_style>\n<roll_period>0</roll_period>"
                                   "<pitch_period>0</pitch_period>\n<grow_time>0.5</grow_time><hold_time>1</hold_time>\n");
    const pid_t harness = start_harness(bundle_dir(kX86), dir_ / "wu.xml", job_,
                                        {"--checkpoint-period", "1", "--suspend-after", "8", "--resume-after", "3",
                                         "--kill-client-after", "14", "--kill-signal", "TERM", "--timeout", "400",
                                         "--project-prefs", dir_ / "prefs.xml"},
                                        console);
    ASSERT_GT(harness, 0);
    bool viewer_tried = false;
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(480);
    for (;;) {
        int ws = 0;
        if (waitpid(harness, &ws, WNOHANG) == harness) {
            o = decode_wait_status(ws);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            o = stop_harness(harness);
            break;
        }
        capture_wisdom(job_, dir_ / "wisdom.dat");
        capture_slot_stderr(job_);
        const std::string slot = running_slot(job_);
        if (!viewer_tried && !slot.empty() && xvfb_.available()) {
            viewer_tried = true;
            show_viewer(slot);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const HarnessRun r = collect_harness(job_, o, console);

    // Installed from app_info.xml, run as the app version it describes.
    EXPECT_NE(r.client_messages.find("Found app_info.xml; using anonymous platform"), std::string::npos)
        << r.client_messages.substr(0, 3000);
    EXPECT_NE(r.client_messages.find("using corvane version " + std::to_string(CV_VERSION_NUM)), std::string::npos)
        << r.client_messages.substr(0, 3000);
    EXPECT_TRUE(o.exited && o.status == 0) << r.describe();
    EXPECT_EQ(r.keys.count("result_state") ? r.keys.at("result_state") : "", "5") << r.describe();
    EXPECT_EQ(r.keys.count("exit_status") ? r.keys.at("exit_status") : "", "0") << r.describe();
    EXPECT_EQ(r.keys.count("suspend_requested") ? r.keys.at("suspend_requested") : "", "1") << r.describe();
    EXPECT_EQ(r.keys.count("client_starts") ? r.keys.at("client_starts") : "", "2") << r.describe();
    EXPECT_NE(r.keys.count("suspend_seen") ? r.keys.at("suspend_seen") : "no", "no") << r.describe();
    EXPECT_EQ(r.keys.count("client_killed") ? r.keys.at("client_killed") : "", "1") << r.describe();
    // The app quit at the suspend (it had checkpointed) and was started again;
    // after the client's restart the rest may end between two looks.
    EXPECT_GE(count_words(r.keys.count("app_pids") ? r.keys.at("app_pids") : ""), 2) << r.describe();

    // The result is the one the development build writes standalone from the
    // same FFT plans.
    mkdir((dir_ / "ref").c_str(), 0755);
    std::string why;
    const std::string reference = standalone_result(dir_ / "ref", wu_, &why, read_file(dir_ / "wisdom.dat"));
    ASSERT_FALSE(reference.empty()) << why;
    EXPECT_TRUE(r.output == reference) << "result differs from the standalone run (" << r.output.size() << " against "
                                       << reference.size() << " bytes)\n" << r.describe();

    if (!xvfb_.available()) GTEST_SKIP() << "no Xvfb, xwd or convert: the viewer was not shown";
    ASSERT_TRUE(viewer_tried) << "the task's slot never held the search's record\n" << r.describe();
    for (const char* image : {"velm_logo", "user_logo", "background"})
        EXPECT_NE(viewer_messages_.find(std::string("Successfully loaded '../../") + kProject + "/" + image + "'."),
                  std::string::npos)
            << "through the slot's link to the project folder\n" << viewer_messages_;
    ASSERT_TRUE(picture_.ok()) << "no screenshot of the viewer\n" << viewer_messages_;
    EXPECT_GT(graph_rows(picture_), 10000) << "graph rows";
    EXPECT_GT(project_logo(picture_), 1000) << "project logo";
    EXPECT_GT(user_logo(picture_), 1000) << "user logo";
    EXPECT_GT(texts(picture_), 150) << "the volunteer's texts from the record";
}

}  // namespace
