// The information layer in its three styles: Pillars (texts standing in the
// scene between rods), Panels (two circling text panels) and Heads-up (texts
// in the screen corners).
#include <string>

#include "boinc_gl.h"
#include "cv_graphics.h"
#include "gutil.h"

namespace {

// Builds and draws one of three information layers, chosen by prefs.text_style. panels_build sets
// up the file-level graph, bar and panel objects for that style, and panels_draw then reuses them
// each frame, so it has to run first and the style must stay the same in between. Texts and
// progress are read live from the shared record, while the pulse graph draws viewer_snapshot,
// which changes only at a graph refresh. Drawing dereferences shmem without a test, so the record
// must be attached before panels_draw is called.
float bar_color[4] = {1, 0, 0.2f, 0.4f};
float bar_color_70[4] = {1, 0, 0.2f, 0.7f};
float bar_inner_color[4] = {0.2f, 0, 0.7f, 0.9f};
float graph_line_color[4] = {1, 0, 0, 1};
float graph_tick_color[4] = {0, 1, 0, 1};

PROGRESS progress;
PROGRESS_2D progress_2d;
RIBBON_GRAPH pulse_graph;
MOVING_TEXT_PANEL panels[2];

struct texts {
    std::string data, user, telescope;
};

// Rebuilt on every draw: the data and telescope texts follow the running search, while the user
// text comes from init_data.
texts current_texts() {
    texts t;
    t.data = data_text(*shmem);
    t.user = user_text(init_data.user_name, init_data.team_name, init_data.user_total_credit);
    t.telescope = telescope_text(*shmem);
    return t;
}

// An empty snapshot draws nothing, so the graph's place stays blank until pulses have been copied.
// Callers set the drawing mode, and the position where it moves, beforehand.
void draw_pulse_graph() {
    if (viewer_snapshot.count != 0)
        pulse_graph.draw(viewer_snapshot.samples, viewer_snapshot.count, false);
}

void white() { glColor4f(1, 1, 1, 1); }

void draw_pillars() {
    COLOR c;
    // Half the hue span puts the rods between the graph's end colours: with the defaults 0.2 + 0.7
    // / 2 = 0.55, passed on as 1.55.
    HLStoRGB(wrapped_hue(prefs.start_hue + prefs.hue_change / 2), 0.5, 0.5, c);
    float rod_color[4] = {c.r, c.g, c.b, 1};
    mode_shaded(rod_color);
    const float r = 0.1f;
    float bottom[3] = {-3.5f, 0, 0}, bottom_end[3] = {3.5f, 0, 0};
    float top[3] = {-3.5f, 2.5f, 0}, top_end[3] = {3.5f, 2.5f, 0};
    float middle[3] = {1.0f, 1.25f, 0}, middle_end[3] = {3.5f, 1.25f, 0};
    float post[3] = {1.0f, 0, 0};
    drawCylinder(false, bottom, 7, r);
    drawSphere(bottom, r);
    drawSphere(bottom_end, r);
    drawCylinder(false, top, 7, r);
    drawSphere(top, r);
    drawSphere(top_end, r);
    drawCylinder(false, middle, 2.5f, r);
    drawSphere(middle_end, r);
    drawCylinder(true, post, 2.5f, r);

    mode_lines();
    white();
    texts t = current_texts();
    // The post at x = 1 and the middle rod at y = 1.25 make three bays: telescope text on the
    // left, data at the upper right, user at the lower right. Moving a rod means moving these
    // positions too.
    float data_title[3] = {2.0f, 2.15f, 0}, data_pos[3] = {1.2f, 1.95f, 0};
    float user_title[3] = {2.0f, 0.8f, 0}, user_pos[3] = {1.2f, 0.6f, 0};
    float title[3] = {-2.0f, 2.15f, 0}, telescope_pos[3] = {-3.5f, 1.9f, 0};
    float overall_pos[3] = {-3.5f, 0.3f, 0};
    draw_text_line(data_title, 0.2f, 2, "Data info", TEXT_LEFT);
    draw_text(data_pos, 0.1f, 1, 0.15f, t.data.c_str());
    draw_text_line(user_title, 0.2f, 2, "User info", TEXT_LEFT);
    draw_text(user_pos, 0.1f, 1, 0.15f, t.user.c_str());
    draw_text_line(title, 0.2f, 2, "Corvane", TEXT_LEFT);
    draw_text(telescope_pos, 0.1f, 1, 0.15f, t.telescope.c_str());
    std::string overall = overall_text(shmem->state.frac_done, shmem->cpu_time, -1);
    draw_text_line(overall_pos, 0.1f, 1, overall.c_str(), TEXT_LEFT);

    mode_unshaded();
    progress.draw(static_cast<float>(shmem->state.frac_done));
    draw_pulse_graph();
}

void draw_panels(double dt) {
    texts t = current_texts();
    panels[0].set_text(0, (t.user + t.data).c_str());
    panels[1].set_text(0, t.telescope.c_str());
    panels[1].set_text(6, overall_text(shmem->state.frac_done, shmem->cpu_time, 0).c_str());

    float pos[3];
    panels[1].get_pos(7, pos);
    pos[2] += 0.01f;
    progress_2d.set_pos(pos);
    mode_unshaded();
    progress_2d.draw(static_cast<float>(shmem->state.frac_done));

    white();
    // The panels are translucent (alpha 0.7), so drawing order affects blending. Copies are sorted
    // because texts, bar and graph address the originals by index; they are taken after set_text
    // so that they carry this frame's texts.
    MOVING_TEXT_PANEL ordered[2] = {panels[0], panels[1]};
    MOVING_TEXT_PANEL::sort(ordered, 2);
    ordered[0].draw();
    ordered[1].draw();
    // Motion goes to the originals, since the sorted copies are gone on return.
    panels[0].move(dt);
    panels[1].move(dt);

    panels[1].get_pos(5, pos);
    pos[1] -= 0.15f;
    pulse_graph.set_pos(pos);
    draw_pulse_graph();
}

// Positions are for a screen 0 to 1 up; BOINC's overlay shows 0 to
// overlay_top, so heights are scaled by it and the glyphs keep their shape.
void draw_heads_up() {
    // Paired with ortho_done at the end; returning in between would leave the flat projection on
    // for later drawing.
    mode_ortho();
    white();
    texts t = current_texts();
    const float top = static_cast<float>(overlay_top(viewport_width, viewport_height));
    // With top = 0.75 the texts start at 0.705 and step by 0.0225, the graph sits at 0.5925, the
    // overall text at 0.57 and the bar at 0.55875.
    const float spacing = 0.03f * top;
    float left[3] = {0.03f, 0.94f * top, 1}, right[3] = {0.97f, 0.94f * top, 1};
    float overall_pos[3] = {0.03f, 0.76f * top, 1};
    draw_text(left, 0.015f, 0.25f, spacing, t.telescope.c_str());
    draw_text_right(right, 0.015f, 0.25f, spacing, (t.user + t.data).c_str());
    // Read once, so that the text and the bar show the same fraction even if the search updates
    // the record meanwhile.
    float frac = static_cast<float>(shmem->state.frac_done);
    draw_text(overall_pos, 0.015f, 0.25f, spacing, overall_text(frac, shmem->cpu_time, 0).c_str());
    float graph_pos[3] = {0.03f, 0.79f * top, 1.0f};
    pulse_graph.set_pos(graph_pos);
    mode_unshaded();
    draw_pulse_graph();
    float bar_pos[3] = {0.03f, 0.745f * top, 0};
    progress_2d.set_pos(bar_pos);
    mode_unshaded();
    progress_2d.draw(frac);
    ortho_done();
}

} // namespace

// A text_style outside the three cases builds nothing, and panels_draw likewise draws nothing for
// it.
void panels_build() {
    switch (prefs.text_style) {
    case TEXT_STYLE_PILLARS: {
        // Pillars positions are final, as draw_pillars never moves these objects. Bar and graph
        // run from x = -3.5 to 0.5, ending short of the post at x = 1.
        float bar_pos[3] = {-3.5f, 0.6f, 0};
        progress.init(bar_pos, 4.0f, 0.1f, 0.08f, bar_color, bar_inner_color);
        float graph_pos[3] = {-3.5f, 0.8f, -0.4f};
        float graph_size[3] = {4.0f, 0.5f, 0.4f};
        pulse_graph.init(graph_pos, graph_size, graph_line_color, graph_tick_color, 0.2f);
        break;
    }
    case TEXT_STYLE_PANELS: {
        COLOR c0, c1;
        HLStoRGB(prefs.start_hue, 0.6, 0.9, c0);
        c0.a = 0.7f;
        HLStoRGB(wrapped_hue(prefs.start_hue + prefs.hue_change), 0.6, 0.9, c1);
        c1.a = 0.7f;
        float size[3] = {4.5f, 2.6f, 0};
        float base0[3] = {-1.0f, -1.0f, -2.0f}, base1[3] = {-3.0f, 0.0f, -1.8f};
        panels[0].init(base0, size, c0, 0.3, 0.15, 2.0, 0.3, 0.2);
        panels[1].init(base1, size, c1, -0.6, 0.15, 2.0, 0.3, 0.2);
        // Only a placeholder: draw_panels positions the bar and the graph from panel 1 before
        // drawing them.
        float origin[3] = {0, 0, 0};
        float graph_size[3] = {3.5f, 0.8f, 0.1f};
        pulse_graph.init(origin, graph_size, graph_line_color, graph_tick_color, 0.2f);
        progress_2d.init(origin, 3.0f, 0.2f, 0.15f, bar_color_70, bar_inner_color);
        break;
    }
    case TEXT_STYLE_HEADS_UP: {
        // Heights in the landscape overlay; draw_heads_up places them.
        const float top = 0.75f;
        float graph_pos[3] = {0.03f, 0.79f * top, 1.0f};
        // Sizes are fixed here, at 0.08 * 0.75 = 0.06 for the graph's height; later frames
        // recompute positions only, so a viewport with another overlay_top keeps these sizes.
        float graph_size[3] = {0.3f, 0.08f * top, 0};
        pulse_graph.init(graph_pos, graph_size, graph_line_color, graph_tick_color, 0.2f);
        float bar_pos[3] = {0.03f, 0.745f * top, 0};
        progress_2d.init(bar_pos, 0.35f, 0.02f * top, 0.015f * top, bar_color, bar_inner_color);
        break;
    }
    }
}

// Only the Panels style uses dt, to move its panels; the other two stand still.
void panels_draw(double dt) {
    switch (prefs.text_style) {
    case TEXT_STYLE_PILLARS: draw_pillars(); break;
    case TEXT_STYLE_PANELS: draw_panels(dt); break;
    case TEXT_STYLE_HEADS_UP: draw_heads_up(); break;
    }
}
