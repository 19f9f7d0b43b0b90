// The viewer's scene: starfield, logos, background, camera swing and the 3D
// graph of the search's power data.
#include <cstdio>
#include <cstring>

#include "boinc_api.h"
#include "boinc_gl.h"
#include "cv_graphics.h"
#include "filesys.h"
#include "graphics2.h"
#include "gutil.h"
#include "reduce.h"

// Sets up the scene once in scene_build, then redraws it in scene_frame: stars and logos first,
// then the camera, then the background, panels and graph under one shared swing rotation. The
// graph is drawn from a private copy of the shared-memory data, renewed when graph_frame asks for
// a refresh. That copy is raw bytes from graph_data_t into REDUCED_ARRAY_DATA, so these checks
// stop the build if size or the tested offsets drift apart.
static_assert(sizeof(REDUCED_ARRAY_DATA) == sizeof(graph_data_t), "graph_data mirrors REDUCED_ARRAY_DATA");
static_assert(offsetof(REDUCED_ARRAY_DATA, rdimx) == offsetof(graph_data_t, rdimx), "graph_data layout");
static_assert(offsetof(REDUCED_ARRAY_DATA, rdata_min) == offsetof(graph_data_t, rdata_min), "graph_data layout");

namespace {

STARFIELD starfield;
TEXTURE_DESC project_logo, user_logo, background;
REDUCED_ARRAY_RENDER graph;
graph_clock graph_time;

char label_x[] = "Time (sec)";
char label_y[] = "Power";
char label_z[] = "Dispersion";

// Smaller files are placeholders rather than a logo.
constexpr double MIN_LOGO_BYTES = 4096;

// With size_test set, a failed size query counts as 0 bytes and the load is skipped with a
// warning. The limit itself is rejected too: 4096 bytes is skipped, 4097 is loaded.
void load_texture(TEXTURE_DESC& tex, const char* logical_name, bool size_test) {
    char path[256];
    boinc_resolve_filename(logical_name, path, sizeof path);
    if (size_test) {
        double size = 0;
        if (file_size(path, size) != 0) size = 0;
        if (size <= MIN_LOGO_BYTES) {
            std::fprintf(stderr, "Warning: unable to load JPEG file. File size=%d\n",
                         static_cast<int>(size));
            return;
        }
    }
    tex.load_image_file(path);
}

void draw_logos() {
    if (!project_logo.present && !user_logo.present) return;
    mode_ortho();
    mode_unshaded();
    if (project_logo.present) {
        float pos[3] = {0.03f, 0.03f, 0};
        float size[2] = {0.5f, 0.14f};
        project_logo.draw(pos, size, ALIGN_BOTTOM, ALIGN_BOTTOM);
    }
    if (user_logo.present) {
        float pos[3] = {0.7f, 0.03f, 0};
        float size[2] = {0.27f, 0.3f};
        user_logo.draw(pos, size, ALIGN_TOP, ALIGN_BOTTOM);
    }
    ortho_done();
}

// Zoom scales the eye's height and distance together, so the viewing direction barely changes:
// zoom 1 puts the eye at (0, 3, 11), zoom 2 at (0, 6, 22).
void set_camera() {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, 1.0, 1.0, 1000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0, 3 * view.zoom, 11 * view.zoom, 0, -0.8, 0, 0, 1, 0);
    scale_screen(viewport_width, viewport_height);
}

void draw_background() {
    if (!background.present) return;
    mode_texture();
    float pos[3] = {-3, -3, -2};
    float size[2] = {6, 6};
    background.draw(pos, size, ALIGN_CENTER, ALIGN_CENTER);
}

void draw_graph(double t) {
    graph_step step = graph_frame(graph_time, t, prefs.grow_time, prefs.hold_time);
    graph.draw_axes();
    graph.draw_labels();
    graph.draw_part(step.fraction);
    // Refreshing after draw_part means new data first shows on the next frame. Without shared
    // memory the graph keeps what it has.
    if (step.refresh && shmem) {
        static graph_data_t staged;
        copy_graph_data(shmem->graph_data, staged);
        // The cast limits the overwrite to the base-class data, leaving the renderer's own display
        // settings from init_display intact.
        std::memcpy(static_cast<REDUCED_ARRAY_DATA*>(&graph), &staged, sizeof staged);
        graph.new_array();
        copy_pulse_snapshot(shmem->pulse_snapshot, viewer_snapshot);
    }
}

} // namespace

void scene_build() {
    boinc_max_fps = prefs.max_fps;
    // The preference is a percentage and BOINC takes a fraction: 20 becomes 0.2.
    boinc_max_gfx_cpu_frac = prefs.max_cpu / 100.0;
    if (star_count(prefs) != 0)
        starfield.build_stars(star_count(prefs), static_cast<float>(prefs.starfield_speed));

    // Cleared before loading, so a logo skipped by the size test stays undrawn.
    project_logo.present = user_logo.present = background.present = false;
    load_texture(project_logo, "velm_logo", true);
    load_texture(user_logo, "user_logo", false);
    load_texture(background, "background", false);

    panels_build();

    // The box spans -3.5 to 3.5 in x and -2 to 2 in z, centred on the vertical axis that roll
    // turns about.
    float pos[3] = {-3.5f, -2.5f, -2.0f};
    float size[3] = {7.0f, 2.0f, 4.0f};
    graph.init_display(static_cast<GRAPH_STYLE>(prefs.graph_style), pos, size, prefs.start_hue,
                       prefs.hue_change, static_cast<float>(prefs.graph_alpha), label_x, label_y,
                       label_z);
}

void scene_frame(double t, double dt) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (star_count(prefs) != 0) starfield.update_stars(static_cast<float>(dt));
    draw_logos();
    // Must follow the logos, which switch to an orthographic projection, and precede the swing,
    // since it resets the modelview matrix.
    set_camera();

    bool swing = prefs.pitch_period != 0 || prefs.roll_period != 0;
    if (swing) {
        glPushMatrix();
        if (prefs.pitch_period != 0) glRotated(pitch_angle(view, prefs), 1, 0, 0);
        if (prefs.roll_period != 0) glRotated(roll_angle(view, prefs), 0, 1, 0);
    }
    // Advanced after the angles are read, so dt affects the next frame's rotation.
    advance_swing(view, prefs, dt);

    draw_background();
    // Before the search has made its record there is nothing to tell; the
    // stars, logos, background and the graph's empty axes still show.
    if (shmem) panels_draw(dt);
    draw_graph(t);

    if (swing) glPopMatrix();
    glFlush();
}
