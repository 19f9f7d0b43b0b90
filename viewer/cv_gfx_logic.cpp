// Preferences, texts, graph clock and camera arithmetic of the viewer.
#include "cv_gfx_logic.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "parse.h"
#include "str_util.h"

#include "cv_constants.h"

namespace {

// Texts are printf-formatted; the values come from another process and from
// the init data, so the length is taken from the formatting itself.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    // The return value is the full length even when the text was cut, so it tells whether the
    // stack buffer was enough.
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // One byte more than the text, because vsnprintf also writes a terminator; the resize below
    // drops it again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started afresh for the second.
    va_start(ap, fmt);
    std::vsnprintf(&out[0], out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// A fixed-size text field of the shared record, which nothing guarantees to
// be terminated.
std::string field_text(const char* field, size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

// Angles come from a record that may be torn; keep the conversions to int
// defined whatever the bytes hold.
float bounded_angle(double x) {
    if (!std::isfinite(x)) return 0.0f;
    if (x > 1e6) return 1e6f;
    if (x < -1e6) return -1e6f;
    return static_cast<float>(x);
}

// Whole units, minutes and seconds of a sexagesimal value, each step in
// single precision.
void sexagesimal(float v, int& whole, int& min, int& sec) {
    // Casts truncate toward zero, so a negative value gives parts that are all negative or zero:
    // -12.5 becomes -12, -30 and 0. dec_text relies on this and prints absolute values.
    whole = static_cast<int>(v);
    float m = (v - static_cast<float>(whole)) * 60.0f;
    min = static_cast<int>(m);
    sec = static_cast<int>((m - static_cast<float>(min)) * 60.0f);
}

// On success after points just past the first occurrence of the tag; on failure it is left unset,
// so callers must test the result before reading it.
bool find_number(const char* prefs, const char* start_tag, const char*& after) {
    const char* p = std::strstr(prefs, start_tag);
    if (!p) return false;
    after = p + std::strlen(start_tag);
    return true;
}

void read_double_pref(const char* prefs, const char* start_tag, double& value) {
    const char* after;
    if (!find_number(prefs, start_tag, after)) return;
    // atof gives 0 when no number follows the tag, so an empty element sets the preference to 0,
    // whereas a missing tag or a non-finite number leaves it alone.
    double v = std::atof(after);
    if (std::isfinite(v)) value = v;
}

} // namespace

// Overwrites only what the text names. Absent tags and unknown style names leave the field as it
// was, so defaults have to be in prefs before the call. Style names must match exactly, including
// case.
void parse_viewer_prefs(const char* p, viewer_prefs& prefs) {
    if (!p) return;
    char buf[1024];
    if (parse_str(p, "<text_style>", buf, sizeof buf)) {
        static const struct { const char* name; int value; } styles[] = {
            {"Pillars", TEXT_STYLE_PILLARS}, {"Panels", TEXT_STYLE_PANELS},
            {"Heads-up", TEXT_STYLE_HEADS_UP}};
        for (const auto& s : styles)
            if (std::strcmp(buf, s.name) == 0) prefs.text_style = s.value;
    }
    if (parse_str(p, "<graph_style>", buf, sizeof buf)) {
        static const struct { const char* name; int value; } styles[] = {
            {"Rectangles", 0}, {"Wireframe", 2}, {"Surface", 3}, {"Planes", 1}};
        for (const auto& s : styles)
            if (std::strcmp(buf, s.name) == 0) prefs.graph_style = s.value;
    }
    // Pairs each tag with a pointer to its member, so a further double preference needs only
    // another row here.
    static const struct { const char* tag; double viewer_prefs::*field; } doubles[] = {
        {"<max_fps>", &viewer_prefs::max_fps},
        {"<max_cpu>", &viewer_prefs::max_cpu},
        {"<grow_time>", &viewer_prefs::grow_time},
        {"<hold_time>", &viewer_prefs::hold_time},
        {"<graph_alpha>", &viewer_prefs::graph_alpha},
        {"<roll_period>", &viewer_prefs::roll_period},
        {"<roll_range>", &viewer_prefs::roll_range},
        {"<pitch_period>", &viewer_prefs::pitch_period},
        {"<pitch_range>", &viewer_prefs::pitch_range},
        {"<starfield_speed>", &viewer_prefs::starfield_speed},
        {"<start_hue>", &viewer_prefs::start_hue},
        {"<hue_change>", &viewer_prefs::hue_change},
    };
    for (const auto& d : doubles) read_double_pref(p, d.tag, prefs.*(d.field));
    const char* after;
    if (find_number(p, "<starfield_size>", after)) {
        // Base 0 accepts prefixes: "0x10" reads as 16 and "010" as 8. strtol saturates at the
        // limits of long, which can be wider than int, hence the clamps before the cast.
        long n = std::strtol(after, nullptr, 0);
        if (n > INT_MAX) n = INT_MAX;
        if (n < INT_MIN) n = INT_MIN;
        prefs.starfield_size = static_cast<int>(n);
    }
}

// Parsing stores whatever int the text held, negative ones included, so the range is enforced here
// and callers should use this count instead of the raw field.
int star_count(const viewer_prefs& prefs) {
    if (prefs.starfield_size <= 0) return 0;
    return prefs.starfield_size > MAX_STARS ? MAX_STARS : prefs.starfield_size;
}

std::string ra_text(double ra_hours) {
    int h, m, s;
    sexagesimal(bounded_angle(ra_hours), h, m, s);
    return format("%2d hr %2d' %2d\" RA", h, m, s);
}

std::string dec_text(double dec_degrees) {
    float dec = bounded_angle(dec_degrees);
    int d, m, s;
    sexagesimal(dec, d, m, s);
    // The sign comes from the angle itself and not from d: -0.5 has 0 whole degrees, and its minus
    // would otherwise be lost. It prints as -0 deg 30'.
    return format("%s%d deg %2d' %2d\" Dec", dec < 0 ? "-" : "+", std::abs(d), std::abs(m),
                  std::abs(s));
}

std::string recording_time_text(double jd) {
    // 2440587.5 is the Julian date of the Unix epoch, so 2440588.5 gives 86400 seconds. The text
    // then shows the viewer's local time zone.
    double secs = (jd - 2440587.5) * 86400.0;
    // Beyond this the conversion to a 64-bit count is undefined; such a date
    // is as unknown as one before 1970.
    if (!(secs > 0.0 && secs < 9.0e18)) return "Unknown";
    int64_t u = static_cast<int64_t>(secs);
    // A fraction of a second passes the test above but truncates to 0.
    if (u <= 0) return "Unknown";
    time_t t = static_cast<time_t>(u);
    struct tm local;
    if (!localtime_r(&t, &local)) return "Unknown";
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%b %d %H:%M:%S %Y", &local);
    if (n == 0) return "Unknown";
    return std::string(buf, n);
}

std::string data_text(const cv_shmem& shm) {
    const state_t& st = shm.state;
    // An unprintable first character, such as the NUL of an empty name, suppresses the whole text.
    // The cast is needed because isprint is undefined for negative char values.
    if (!std::isprint(static_cast<unsigned char>(st.wuname[0]))) return std::string();
    return format("From: %s, %s\nRecorded on: %s\nRecorded at: %s\n", ra_text(st.ra0).c_str(),
                  dec_text(st.dec0).c_str(), recording_time_text(st.jd0).c_str(),
                  field_text(st.recvname, sizeof st.recvname).c_str());
}

std::string user_text(const char* user_name, const char* team_name, double total_credit) {
    return format("Name: %s\nTeam: %s\nTotal credit: %.2f\n", user_name ? user_name : "",
                  team_name ? team_name : "", total_credit);
}

std::string telescope_text(const cv_shmem& shm) {
    const state_t& st = shm.state;
    // The three loop positions add up to one dispersion index, scaled to the printed unit below.
    // The leading cast makes the whole sum double.
    double dm = static_cast<double>(st.dm_chunk_large_now) + st.dm_chunk_small_now + st.dm_now;
    return format("Telescope time: %.2f sec\nDispersion: %.1f pc/ccm\n%s", st.data_chunk_now / BYTE_RATE,
                  dm / DM_INDEX_PER_PC, field_text(shm.status_text, sizeof shm.status_text).c_str());
}

std::string cpu_time_text(double cpu_seconds, int smallest_unit) {
    // The value may be torn; keep it where ndays_to_string's integer
    // conversions are defined.
    if (!std::isfinite(cpu_seconds) || cpu_seconds < 0) cpu_seconds = 0;
    if (cpu_seconds > 1e15) cpu_seconds = 1e15;
    // Starts out empty, and the length is bounded when it is read back below.
    char buf[256] = "";
    ndays_to_string(cpu_seconds / 86400.0, smallest_unit, buf);
    return std::string(buf, strnlen(buf, sizeof buf));
}

std::string overall_text(double frac_done, double cpu_seconds, int smallest_unit) {
    return format("Overall %.3f%% done    CPU time: %s", frac_done * 100.0,
                  cpu_time_text(cpu_seconds, smallest_unit).c_str());
}

double wrapped_hue(double h) {
    if (h > 1) h -= 1;
    if (h < 1) h += 1;
    return h;
}

// Returns the visible height when the width counts as 1. A 1600x900 window gives 0.75, an 800x800
// one gives 1.0, and a window without a size falls back to 0.75.
double overlay_top(int w, int h) {
    if (w <= 0 || h <= 0) return 0.75;
    // Taller than 4:3: BOINC scales y by w/h, so h/w of it shows.
    if (h * 4.0 / 3.0 > w) return static_cast<double>(h) / w;
    return 0.75;
}

// One cycle grows the graph for grow_time, holds it for hold_time, then asks for new data. With 10
// and 5, an age of 4 gives a fraction of 0.4, 12 gives 1, and 15 sets refresh. A refresh_time of 0
// means the clock has not started.
graph_step graph_frame(graph_clock& clock, double t, double grow_time, double hold_time) {
    if (clock.refresh_time == 0) clock.refresh_time = t;
    double d = t - clock.refresh_time;
    // The clock was set back: start the cycle again rather than wait for
    // the old refresh time to come round.
    if (d < 0) {
        clock.refresh_time = t;
        d = 0;
    }
    graph_step step;
    // A grow_time of 0 takes the first branch, since d is not negative here, so there is no
    // division by zero.
    step.fraction = d >= grow_time ? 1.0 : d / grow_time;
    // The negated test also turns a NaN into 0.
    if (!(step.fraction >= 0)) step.fraction = 0;
    if (step.fraction > 1) step.fraction = 1;
    step.refresh = d >= grow_time + hold_time;
    // Restarts from t and not from the scheduled end, so a late frame does not trigger a run of
    // catch-up refreshes. The step returned now still carries the full fraction.
    if (step.refresh) clock.refresh_time = t;
    return step;
}

// Copies first and checks the copy, because the source can change between a check and its use.
// Dimensions that do not fit rdata are both set to 0, so a reader looping over them visits no
// cells.
void copy_graph_data(const graph_data_t& src, graph_data_t& dst) {
    std::memcpy(&dst, &src, sizeof dst);
    // Widened before multiplying, so two large dimensions cannot overflow the product and pass as
    // a small one.
    int64_t cells = static_cast<int64_t>(dst.rdimx) * dst.rdimy;
    bool fits = dst.rdimx > 0 && dst.rdimy > 0 && dst.rdimx <= 1024 &&
                cells <= static_cast<int64_t>(sizeof dst.rdata / sizeof dst.rdata[0]);
    if (!fits) {
        dst.rdimx = 0;
        dst.rdimy = 0;
    }
}

// Clamps the count in the copy, not in the source, so it stays within PULSE_SNAPSHOT_LEN whatever
// is written to the source later.
void copy_pulse_snapshot(const pulse_snapshot_t& src, pulse_snapshot_t& dst) {
    std::memcpy(&dst, &src, sizeof dst);
    if (dst.count < 0) dst.count = 0;
    if (dst.count > PULSE_SNAPSHOT_LEN) dst.count = PULSE_SNAPSHOT_LEN;
}

std::string shared_record_path(int slot) {
    return format("boinc_%s_%d", CV_SHMEM_NAME, slot);
}

bool shared_record_complete(const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return false;
    // A file shorter than the record could be mapped, but touching pages past its end would raise
    // a bus error. A longer file is accepted.
    return S_ISREG(sb.st_mode) && static_cast<uint64_t>(sb.st_size) >= sizeof(cv_shmem);
}

// The first frame has no predecessor and gets 0. The result is negative if the clock was set back,
// which advance_phase copes with.
double frame_dt(view_state& v, double t) {
    double dt = v.have_frame ? t - v.last_frame_time : 0.0;
    v.have_frame = true;
    v.last_frame_time = t;
    return dt;
}

void mouse_button(view_state& v, int x, int y, bool is_down) {
    if (is_down) {
        v.mouse_down = true;
        // Remembers where the press happened, so the first mouse_move measures from there and the
        // view does not jump.
        v.last_mouse_x = x;
        v.last_mouse_y = y;
    } else {
        v.mouse_down = false;
    }
}

// Far enough either way for any view, near enough that the camera can always
// be dragged back (a zoom of 0 or infinity could never be undone).
constexpr double MIN_ZOOM = 0.05;
constexpr double MAX_ZOOM = 50.0;

// The left button takes precedence when both are held. Each move is measured from the previous
// event, so the stored position must be updated after every drag step.
void mouse_move(view_state& v, int x, int y, bool left, bool right) {
    if (left) {
        v.pitch_offset += 0.1 * (y - v.last_mouse_y);
        v.roll_offset += 0.1 * (x - v.last_mouse_x);
    } else if (right) {
        // Exponential, so equal drags up and down cancel out unless a limit is hit: 100 pixels
        // multiply the zoom by e, and 100 back divide by it.
        v.zoom *= std::exp((y - v.last_mouse_y) / 100.0);
        if (v.zoom < MIN_ZOOM) v.zoom = MIN_ZOOM;
        if (v.zoom > MAX_ZOOM) v.zoom = MAX_ZOOM;
    } else {
        // Moving with no button held means a release was missed; clearing the flag lets the swing
        // resume.
        v.mouse_down = false;
        return;
    }
    v.last_mouse_x = x;
    v.last_mouse_y = y;
}

namespace {
// Adds the share of a turn that dt covers, so a quarter of the period adds a quarter turn. One
// subtraction handles ordinary frames. A period of 0 freezes the phase, which also avoids the
// division.
void advance_phase(double& phase, double period, double dt) {
    if (period == 0) return;
    phase += dt / period * TWO_PI_DESIGN;
    if (phase > TWO_PI_DESIGN) phase -= TWO_PI_DESIGN;
    // A long pause or a negative period: fold back into one turn.
    if (!(std::fabs(phase) <= TWO_PI_DESIGN))
        phase = std::isfinite(phase) ? std::fmod(phase, TWO_PI_DESIGN) : 0;
}
} // namespace

// Holding a button freezes both phases, so the swing continues where it stopped. frame_dt should
// still be called during a drag, or the whole pause would arrive as one step afterwards.
void advance_swing(view_state& v, const viewer_prefs& prefs, double dt) {
    if (v.mouse_down) return;
    advance_phase(v.pitch_phase, prefs.pitch_period, dt);
    advance_phase(v.roll_phase, prefs.roll_period, dt);
}

// The swing moves within pitch_range either side of the dragged offset: a range of 10 and an
// offset of 5 give 15 at a quarter turn.
double pitch_angle(const view_state& v, const viewer_prefs& prefs) {
    return std::sin(v.pitch_phase) * prefs.pitch_range + v.pitch_offset;
}

double roll_angle(const view_state& v, const viewer_prefs& prefs) {
    return std::sin(v.roll_phase) * prefs.roll_range + v.roll_offset;
}

// An empty result means app_name is set and no title is supplied here, so callers must handle that
// case.
std::string window_title(const char* app_name, const char* wu_name) {
    if (app_name && app_name[0]) return std::string();
    if (wu_name && wu_name[0]) return std::string("Corvane [workunit: ") + wu_name + "]";
    return "Corvane";
}

bool wants_fullscreen(int argc, const char* const* argv) {
    // Starts at 1 to skip the program name. The match is exact, so "--fullscreen=1" does not
    // count.
    for (int i = 1; i < argc; i++)
        if (argv[i] && std::strcmp(argv[i], "--fullscreen") == 0) return true;
    return false;
}
