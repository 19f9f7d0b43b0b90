// cv_graphics: entry point and the callbacks of BOINC's graphics loop.
#include <cstdlib>
#include <ctime>
#include <string>

#include <GL/glut.h>

#include "boinc_api.h"
#include "boinc_gl.h"
#include "cv_graphics.h"
#include "cv_version.h"
#include "graphics2.h"

viewer_prefs prefs;
view_state view;
cv_shmem* shmem = nullptr;
APP_INIT_DATA init_data;
int viewport_width = 0, viewport_height = 0;
pulse_snapshot_t viewer_snapshot;

namespace {

void read_preferences() {
    boinc_get_init_data(init_data);
    if (init_data.project_preferences) parse_viewer_prefs(init_data.project_preferences, prefs);
}

void setup_opengl() {
    glShadeModel(GL_SMOOTH);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);

    GLfloat ambient[] = {1, 1, 1, 1};
    GLfloat position[] = {-13, 6, 20, 1};
    GLfloat direction[] = {-1, -0.5f, -3};
    glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glLightfv(GL_LIGHT0, GL_SPOT_DIRECTION, direction);

    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    viewport_width = vp[2];
    viewport_height = vp[3];
    glViewport(0, 0, viewport_width, viewport_height);
}

// Windows mappings have the creator's size from the start; elsewhere BOINC
// maps a file, which must be complete before it is mapped.
bool record_ready() {
#ifdef _WIN32
    return true;
#else
    return shared_record_complete(shared_record_path(init_data.slot));
#endif
}

bool fullscreen = false;

// The window BOINC's graphics loop made: a title that says what it is, and
// for --fullscreen a start from the screen's corner. The loop switches to
// full screen after this callback; without a window manager's full-screen
// state GLUT then moves the window by minus its position, which from the
// loop's +100+100 put it 100 pixels above and left of the screen, cutting
// off the texts there.
void place_window() {
    const std::string title = window_title(init_data.app_name, init_data.wu_name);
    if (!title.empty()) glutSetWindowTitle(title.c_str());
    if (!fullscreen) return;
    glutPositionWindow(0, 0);
    glutReshapeWindow(glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT));
}

} // namespace

static const char usage_text[] =
    "Usage: cv_graphics [options]\n"
    "The viewer of a running search. The BOINC manager starts it in the task's folder, where\n"
    "it shows the search's shared record \"corvane\" (waiting until the search has made it)\n"
    "with the images \"velm_logo\", \"user_logo\" and \"background\"; by hand, start it in\n"
    "the folder of a running search.\n"
    "Options:\n"
    "  --fullscreen               full screen, as the screensaver shows it; else a window\n"
    "As the first argument only:\n"
    "  --version                  print the version\n"
    "  -h, --help                 print this text\n"
    "Exit status: 0 when the window is closed or the program that started it has ended;\n"
    "1 when no X display can be opened.\n";

void app_graphics_init() {
    read_preferences();
    place_window();
    setup_opengl();
    scene_build();
}

void app_graphics_render(int, int, double time_of_day) {
    // The search may start after the viewer: look for its record every
    // frame until it is there, then keep it.
    if (!shmem && record_ready())
        shmem = static_cast<cv_shmem*>(boinc_graphics_get_shmem(CV_SHMEM_NAME));
    double dt = frame_dt(view, time_of_day);
    scene_frame(time_of_day, dt);
}

void app_graphics_resize(int width, int height) {
    viewport_width = width;
    viewport_height = height;
    glViewport(0, 0, width, height);
}

void boinc_app_mouse_button(int x, int y, int, int is_down) {
    mouse_button(view, x, y, is_down != 0);
}

void boinc_app_mouse_move(int x, int y, int left, int, int right) {
    mouse_move(view, x, y, left != 0, right != 0);
}

void boinc_app_key_press(int, int) {}
void boinc_app_key_release(int, int) {}

int main(int argc, char** argv) {
    // A person asking, not the manager (which passes at most --fullscreen).
    if (argc > 1 && cv_about_option(argv[1], "cv_graphics", usage_text)) return 0;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    boinc_parse_init_data_file();
    read_preferences();
    fullscreen = wants_fullscreen(argc, argv);
    boinc_graphics_loop(argc, argv);
    return 0;
}
