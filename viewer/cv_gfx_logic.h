// The viewer's computing, kept apart from the drawing: preferences, the four
// information texts, the graph refresh clock, the camera swing and mouse
// arithmetic, and the bounded reads of the shared record. Nothing here
// touches OpenGL, so unit tests link it without a display.
#ifndef CV_GFX_LOGIC_H
#define CV_GFX_LOGIC_H

#include <string>

#include "cv_shmem.h"

enum text_style_t { TEXT_STYLE_PILLARS = 0, TEXT_STYLE_PANELS = 1, TEXT_STYLE_HEADS_UP = 2 };

struct viewer_prefs {
    int text_style = TEXT_STYLE_PILLARS;
    int graph_style = 0;          // REDUCED_ARRAY_RENDER draw type, 0 to 3
    double max_fps = 20;          // frames per second at most
    double max_cpu = 30;          // per cent of CPU time for drawing at most
    double grow_time = 3;         // seconds for a new graph to grow to full size
    double hold_time = 2;         // seconds a full graph stays
    double graph_alpha = 0.7;     // opacity of the graph
    double roll_period = 30;      // seconds per swing about the vertical axis, 0 = off
    double roll_range = 30;       // degrees
    double pitch_period = 10;     // seconds per swing about the horizontal axis, 0 = off
    double pitch_range = 20;      // degrees
    int starfield_size = 2000;    // number of stars, 0 = no starfield
    double starfield_speed = 400;
    double start_hue = 0.2;       // base hue, 0 to 1
    double hue_change = 0.7;      // hue span of the graph, offset of the second colour
};

// Overwrites the preferences that the project preferences text holds; values
// it does not hold, or holds in an unrecognised or non-finite form, stay.
void parse_viewer_prefs(const char* project_preferences, viewer_prefs& prefs);

// The window title to set over BOINC's, or empty to keep BOINC's own
// ("name version [workunit: wu]"). Without a BOINC client the init data
// name no application and no work unit, and BOINC's title would read
// " [workunit: ]".
std::string window_title(const char* app_name, const char* wu_name);

// Whether the command line holds "--fullscreen", which BOINC's graphics
// loop looks for among all the arguments.
bool wants_fullscreen(int argc, const char* const* argv);

// The star count actually built: the preference bounded to what can be
// allocated (a negative count builds none).
constexpr int MAX_STARS = 100000;
int star_count(const viewer_prefs& prefs);

// Information texts.
std::string ra_text(double ra_hours);
std::string dec_text(double dec_degrees);
std::string recording_time_text(double jd);
// Empty until the search has loaded a work unit (wuname starts printable).
std::string data_text(const cv_shmem& shm);
std::string user_text(const char* user_name, const char* team_name, double total_credit);
std::string telescope_text(const cv_shmem& shm);
// smallest_unit as for ndays_to_string: -1 whole seconds, 0 seconds with decimals.
std::string cpu_time_text(double cpu_seconds, int smallest_unit);
std::string overall_text(double frac_done, double cpu_seconds, int smallest_unit);

// Hue for a second decoration colour: h minus 1 when above 1, then plus 1
// when below 1, which is the form HLStoRGB is given.
double wrapped_hue(double h);

// BOINC's 2D overlay keeps a 4:3 picture by stretching its y axis, so only
// y from 0 up to this value is on screen for a viewport of w x h (0.75 for
// any landscape window). Heads-up positions, given for a 0 to 1 screen, are
// scaled by it.
double overlay_top(int w, int h);

// Graph refresh: the graph grows for grow_time, holds for hold_time, then
// takes a fresh copy of the shared graph data.
struct graph_clock {
    double refresh_time = 0; // time of the last copy (or of the first frame), s
};
struct graph_step {
    double fraction;  // part of the rows to draw, 0 to 1
    bool refresh;     // copy the shared graph data after drawing
};
graph_step graph_frame(graph_clock& clock, double t, double grow_time, double hold_time);

// Copies the shared graph block into dst (a REDUCED_ARRAY_DATA image) and
// makes its dimensions safe to draw: a torn or corrupt block whose cells
// would not fit the array becomes an empty graph.
void copy_graph_data(const graph_data_t& src, graph_data_t& dst);
void copy_pulse_snapshot(const pulse_snapshot_t& src, pulse_snapshot_t& dst);

// BOINC maps the shared record's file at the size it has when the viewer
// attaches; a file caught while the search is still creating it would be
// mapped short and read past its end. The record is taken only once its
// file ("boinc_corvane_<slot>" in the working folder) is complete.
std::string shared_record_path(int slot);
bool shared_record_complete(const std::string& path);

// Camera state moved by time and by the mouse.
struct view_state {
    double zoom = 1.0;         // camera distance factor
    double roll_phase = 0;     // radians
    double pitch_phase = 0;    // radians
    double roll_offset = 0;    // degrees added by dragging
    double pitch_offset = 0;   // degrees added by dragging
    bool mouse_down = false;
    int last_mouse_x = 0;
    int last_mouse_y = 0;
    bool have_frame = false;   // a frame has been rendered
    double last_frame_time = 0; // time argument of the previous frame, s
};

// Seconds since the previous frame; 0 at the first.
double frame_dt(view_state& v, double t);
void mouse_button(view_state& v, int x, int y, bool is_down);
void mouse_move(view_state& v, int x, int y, bool left, bool right);
// Advances both swing phases by dt unless a mouse button is held.
void advance_swing(view_state& v, const viewer_prefs& prefs, double dt);
double pitch_angle(const view_state& v, const viewer_prefs& prefs); // degrees
double roll_angle(const view_state& v, const viewer_prefs& prefs);  // degrees

#endif
