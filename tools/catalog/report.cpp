/*
 * Writes the candidate list as a folder of static HTML: a sortable index, plus a page with two PNG
 * charts for each of the leading candidates. write_report builds everything in a sibling folder
 * named after the process, then renames it into place or exchanges it with the folder already
 * there. The candidates are queried once and drive both the index rows, gathered in memory, and
 * the pages, written as the loop goes; the index file comes last. A failed chart or page sends
 * false up to write_report, which clears away the unfinished folder.
 */
#include "report.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "catalog.h"
#include "cv_constants.h"
#include "cv_output.h"
#include "cv_plotkit.h"
#include "frame.h"

namespace catalog {

namespace {

using namespace plotkit;

const rgb kInk = hex(0x222222);
const rgb kSeries = hex(0x1f4e9a);

// v with digits after the point ('f') or significant digits ('g'); "-" when not finite.
std::string num(char conv, int digits, double v) {
    if (!std::isfinite(v)) return "-";
    return conv == 'g' ? format("%.*g", digits, v) : format("%.*f", digits, v);
}

// The last step of every write: the finished temporary file takes its name.
bool settle(const std::string& tmp, const std::string& path, std::string& error) {
    // The message is built before the remove, which may overwrite errno. The temporary file sits
    // beside its target, so rename replaces path in one step and a reader finds either the old
    // file or the new one.
    if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    error = "cannot rename " + tmp + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
}

// A report is made again from the database, so its pages are not flushed
// one by one.
bool write_atomic(const std::string& path, const std::string& data, std::string& error) {
    return write_file_atomic(path, data, error, false);
}

bool write_png_atomic(canvas& c, const std::string& path, std::string& error) {
    const std::string tmp = path + ".tmp";
    if (!c.write_png(tmp, error)) {
        std::remove(tmp.c_str());
        return false;
    }
    return settle(tmp, path, error);
}

// Both flags can hold at once and are then joined by a comma; an empty result means neither. The
// reason text is passed through raw, so callers escape it.
std::string flags_text(const candidate_row& c) {
    std::string s;
    if (c.repeats > 0) s += "repeats (" + std::to_string(c.repeats) + ")";
    if (c.rfi) s += std::string(s.empty() ? "" : ", ") + "interference-like: " + c.rfi_why;
    return s;
}

// Samples per second of a candidate, from its own stored pair of units.
double rate_of(const candidate_row& c) {
    // Dividing the stored pair gives the rate this candidate was measured at: 500 samples in 0.002
    // s is 250000 per second. A train without a positive period falls through to the width, and
    // SAMPLE_RATE is the last resort.
    if (c.kind == "train" && c.period_s > 0) return c.period_samples / c.period_s;
    if (c.width_s > 0) return c.width_samples / c.width_s;
    return SAMPLE_RATE;
}

// The strongest member's excerpt: around the peak for a single pulse (in
// milliseconds from it), the folded profile for a train (in bins).
void draw_series(const candidate_row& c, const member_row* m, const std::string& path, std::string& error, bool& ok) {
    canvas cv(760, 320);
    const bool train = c.kind == "train";
    std::vector<double> xs, ys;
    if (m && !m->time_series.empty()) {
        const auto peak = std::max_element(m->time_series.begin(), m->time_series.end()) - m->time_series.begin();
        // Each stored value is taken to span 2^scale samples: at level 3 and a million samples per
        // second a step is 0.008 ms. The clamp keeps the exponent within 0 to 14, the range of the
        // level colour bar in draw_dm.
        const double step_ms = std::ldexp(1.0, std::clamp(m->scale, 0, 14)) / rate_of(c) * 1e3;
        for (size_t k = 0; k < m->time_series.size(); k++) {
            // With the peak at index 2 and a step of 0.5 ms, four values are drawn from -1, -0.5,
            // 0 and 0.5, and the closing point lies at 1. Of equal maxima the first is the peak.
            xs.push_back(train ? static_cast<double>(k) : (static_cast<double>(k) - static_cast<double>(peak)) * step_ms);
            ys.push_back(m->time_series[k]);
        }
        // Steps hold each value to the next x: the last one needs an end.
        xs.push_back(xs.back() + (train ? 1 : step_ms));
        ys.push_back(ys.back());
    }
    axis xa, ya;
    xa.label = train ? "profile bin (of the fold level)" : "time from the peak (ms)";
    ya.label = "power (window byte)";
    ya.lo = 0;
    ya.hi = 260;
    if (xs.size() >= 2) {
        xa.lo = xs.front();
        xa.hi = xs.back();
    }
    panel p(cv, 80, 40, 650, 220, xa, ya, train ? "Profile of the strongest fold" : "Time series around the peak");
    p.draw_frame();
    if (xs.size() >= 2)
        p.steps(xs, ys, line_style{kSeries, 1.5, false});
    else
        p.message("no time series stored");
    ok = write_png_atomic(cv, path, error);
}

// Strength of every member against its DM, coloured by level.
void draw_dm(const candidate_row& c, const std::vector<member_row>& ms, double dm_per_pc, const std::string& path,
             std::string& error, bool& ok) {
    canvas cv(760, 320);
    // The bounds start inverted. If no member has both a finite DM and a finite strength they stay
    // so, and the test xlo <= xhi below then leaves the axes at their defaults.
    double xlo = HUGE_VAL, xhi = -HUGE_VAL, ylo = HUGE_VAL, yhi = -HUGE_VAL;
    for (const member_row& m : ms) {
        const double x = m.dm / dm_per_pc;
        if (!std::isfinite(x) || !std::isfinite(m.sigma)) continue;
        xlo = std::min(xlo, x);
        xhi = std::max(xhi, x);
        ylo = std::min(ylo, m.sigma);
        yhi = std::max(yhi, m.sigma);
    }
    axis xa, ya;
    xa.label = "DM (pc/cm^3)";
    ya.label = "strength (sigma)";
    if (xlo <= xhi) {
        xa.lo = xlo;
        xa.hi = xhi;
        pad_range(xa.lo, xa.hi, scale_kind::linear);
        // Zero stays on the strength axis so that heights show true proportions; a negative
        // strength extends it downwards.
        ya.lo = std::min(0.0, ylo);
        ya.hi = yhi;
        pad_range(ya.lo, ya.hi, scale_kind::linear);
    }
    panel p(cv, 80, 40, 560, 220, xa, ya, c.kind == "train" ? "Strength against DM (every fold)" : "Strength against DM");
    p.draw_frame();
    for (const member_row& m : ms) {
        const double x = m.dm / dm_per_pc;
        if (!std::isfinite(x) || !std::isfinite(m.sigma)) continue;
        p.circle(x, m.sigma, m.strongest ? 6 : 4, colour_map(std::clamp(m.scale, 0, 14) / 14.0), 0.85);
    }
    if (ms.empty()) p.message("no members");
    axis levels;
    levels.lo = 0;
    levels.hi = 14;
    levels.label = "level";
    colour_bar(cv, 680, 40, 16, 220, levels);
    ok = write_png_atomic(cv, path, error);
}

// The row and cell classes used here are set by build_report, sorted-asc and sorted-desc by
// kScript; a class renamed in one place must be renamed in the other.
const char* kStyle =
    "body{font-family:sans-serif;margin:24px;color:#222}table{border-collapse:collapse;font-size:13px}"
    "th,td{border:1px solid #ccc;padding:3px 7px;text-align:right}td.t,th.t{text-align:left}"
    "th{background:#eef;cursor:pointer;user-select:none}th.sorted-asc::after{content:' \\25B2'}"
    "th.sorted-desc::after{content:' \\25BC'}tr.rfi{color:#888}tr.repeat{background:#fff6d8}"
    "img{border:1px solid #ccc;margin:6px 0;display:block}";

// Sorting in the page itself: a click on a header sorts by its column (again:
// reversed); "#sort=COLUMN" or "#sort=COLUMN:desc" in the address clicks it
// once or twice on load. Numeric columns sort by their data-v values.
const char* kScript = R"JS(
(function(){
  var table=document.getElementById('candidates');
  var body=table.tBodies[0];
  var heads=table.tHead.rows[0].cells;
  function value(row,i){var c=row.cells[i];var v=c.getAttribute('data-v');
    return v===null?c.textContent:parseFloat(v);}
  function sortBy(i,desc){
    var rows=Array.prototype.slice.call(body.rows);
    rows.sort(function(a,b){var x=value(a,i),y=value(b,i);
      var r=(typeof x==='number'&&typeof y==='number')?x-y:String(x).localeCompare(String(y));
      if(r!==r)r=0;return desc?-r:r;});
    rows.forEach(function(r){body.appendChild(r);});
    for(var k=0;k<heads.length;k++)heads[k].className=heads[k].className.replace(/ ?sorted-(asc|desc)/,'');
    heads[i].className+=(desc?' sorted-desc':' sorted-asc');
    table.setAttribute('data-sorted',heads[i].getAttribute('data-key')+(desc?':desc':':asc'));
  }
  for(var i=0;i<heads.length;i++)(function(i){heads[i].addEventListener('click',function(){
    sortBy(i,/sorted-asc/.test(heads[i].className));});})(i);
  var m=/^#sort=([a-z_]+)(:desc)?$/.exec(location.hash);
  if(m)for(var k=0;k<heads.length;k++)if(heads[k].getAttribute('data-key')===m[1]){
    heads[k].click();if(m[2])heads[k].click();}
})();
)JS";

// The text flag only left-aligns the header. Whether a column sorts as numbers depends on its
// cells carrying data-v, as cell_num writes it.
struct column {
    const char* key;
    const char* title;
    bool text;
};
// Order matters: the script sorts by cell position, so build_report must add its cells in exactly
// this order. A key may hold only lower-case letters and underscores to be reachable through
// "#sort=", and titles go into the page unescaped, which lets them carry HTML entities.
const column kColumns[] = {
    {"id", "#", false},
    {"where", "recording, channel", true},
    {"kind", "kind", true},
    {"utc", "UTC", true},
    {"time_s", "recording time (s)", false},
    {"dm", "DM index", false},
    {"dm_pc", "DM (pc/cm&sup3;)", false},
    {"extent_ms", "width / period (ms)", false},
    {"sigma", "sigma", false},
    {"ra", "RA", true},
    {"dec", "Dec", true},
    {"source", "source", true},
    {"seen", "seen in", true},
    {"flags", "flags", true},
};

std::string cell_num(double v, char conv, int digits) {
    // The visible text is rounded, but data-v carries 17 significant digits, so 1.001 and 1.002
    // still sort apart when both show 1.00. A value that is not finite shows as "-" and sorts as
    // 0.
    return "<td data-v=\"" + (std::isfinite(v) ? format("%.17g", v) : std::string("0")) + "\">" +
           num(conv, digits, v) + "</td>";
}

}  // namespace

std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 16);
    // unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be blanked. Here they pass unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Control characters would only garble the page.
            if (c < 0x20 && c != '\t') out += ' ';
            else out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// Removes the files a report consists of (and nothing else), then the folder
// when that leaves it empty.
void remove_report(const std::string& dir) {
    // Names are gathered first and removed after closedir, so the folder does not change while it
    // is being read. A folder that cannot be opened goes straight to rmdir.
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> ours;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            const bool page = n == "index.html" || n == "index.html.part" || n == "index.html.tmp" || n.rfind("cand-", 0) == 0;
            if (page) ours.push_back(n);
        }
        closedir(d);
        for (const std::string& n : ours) std::remove((dir + "/" + n).c_str());
    }
    // rmdir fails on a folder that still holds something, so foreign files survive together with
    // it.
    rmdir(dir.c_str());
}

bool build_report(database& db, const std::string& dir, long max_pages, std::string& error, long* count);

}  // namespace

bool write_report(database& db, const std::string& dir, long max_pages, std::string& error, long* count) {
    // Built aside and swapped in whole: a failure half-way leaves the earlier
    // report as it was, never pages of two runs.
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes have been stripped by now; otherwise "out/" would put the building folder
    // inside the report. As a sibling it shares the parent folder, and rename works only within
    // one file system.
    const std::string aside = base + ".building-" + std::to_string(getpid());
    // An interrupted run with the same process number may have left this folder, and mkdir refuses
    // an existing one.
    remove_report(aside);
    if (mkdir(aside.c_str(), 0755) != 0) {
        error = "cannot make " + aside + ": " + std::strerror(errno);
        return false;
    }
    if (!build_report(db, aside, max_pages, error, count)) {
        remove_report(aside);
        return false;
    }
    struct stat sb;
    // Without an earlier report a plain rename is enough. With one, RENAME_EXCHANGE swaps the two
    // names in one step, because a plain rename cannot replace a folder that is not empty. A path
    // that exists but is not a folder is refused.
    if (stat(base.c_str(), &sb) != 0) {
        if (std::rename(aside.c_str(), base.c_str()) == 0) return true;
    } else if (S_ISDIR(sb.st_mode) &&
               syscall(SYS_renameat2, AT_FDCWD, aside.c_str(), AT_FDCWD, base.c_str(), RENAME_EXCHANGE) == 0) {
        remove_report(aside);  // now the earlier report
        return true;
    }
    error = "cannot put the report in place at " + base + ": " + std::strerror(errno);
    remove_report(aside);
    return false;
}

namespace {

bool build_report(database& db, const std::string& dir, long max_pages, std::string& error, long* count) {
    // One query feeds the counts, the index and the pages, so they agree with each other. Its
    // order is the order of the rows and decides which candidates get pages.
    const std::vector<candidate_row> all = list_candidates(db, list_filter());
    if (count) *count = static_cast<long>(all.size());
    long n_rfi = 0, n_rep = 0;
    for (const candidate_row& c : all) {
        n_rfi += c.rfi;
        n_rep += c.repeats > 0;
    }

    std::string idx;
    idx += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane candidates</title>"
           "<style>";
    idx += kStyle;
    idx += "</style></head><body>\n<h1>Corvane candidates</h1>\n<p id=\"summary\">" +
           std::to_string(count_rows(db, "results")) + " results, " + std::to_string(count_rows(db, "signals")) +
           " signals, " + std::to_string(all.size()) + " candidates (" + std::to_string(n_rep) + " repeating, " +
           std::to_string(n_rfi) +
           " interference-like). Click a column to sort; repeats first and interference-like last by default.</p>\n"
           "<table id=\"candidates\"><thead><tr>";
    for (const column& col : kColumns)
        idx += std::string("<th data-key=\"") + col.key + "\"" + (col.text ? " class=\"t\"" : "") + ">" + col.title + "</th>";
    idx += "</tr></thead><tbody>\n";

    for (size_t i = 0; i < all.size(); i++) {
        const candidate_row& c = all[i];
        // Past max_pages a candidate keeps its row but gets no link, page or charts; with zero or
        // less only the index is written.
        const bool page = static_cast<long>(i) < max_pages;
        const std::string id = std::to_string(c.id);
        const bool train = c.kind == "train";
        // Interference wins over repetition in the row's class, so a candidate with both flags is
        // greyed, not highlighted.
        idx += std::string("<tr class=\"") + (c.rfi ? "rfi" : c.repeats > 0 ? "repeat" : "plain") + "\">";
        idx += "<td data-v=\"" + id + "\">" + (page ? "<a href=\"cand-" + id + ".html\">" + id + "</a>" : id) + "</td>";
        const std::string where = c.in_recording ? c.recording + " ch " + std::to_string(c.channel)
                                                 : c.wu_name + " (header time)";
        idx += "<td class=\"t\">" + html_escape(where) + "</td>";
        idx += "<td class=\"t\">" + c.kind + "</td>";
        idx += "<td class=\"t\">" + format_utc(c.t) + "</td>";
        idx += cell_num(c.t_rec_s, 'f', 6);
        idx += cell_num(c.dm, 'f', 0);
        idx += cell_num(c.dm_pc, 'f', 3);
        idx += cell_num((train ? c.period_s : c.width_s) * 1e3, 'g', 6);
        idx += cell_num(c.sigma, 'f', 2);
        idx += "<td class=\"t\">" + format_ra(c.ra, c.pos_known) + "</td>";
        idx += "<td class=\"t\">" + format_dec(c.decl, c.pos_known) + "</td>";
        idx += "<td class=\"t\">" + html_escape(c.src_name) + "</td>";
        idx += "<td class=\"t\">" + html_escape(c.seen) + "</td>";
        idx += "<td class=\"t\">" + html_escape(flags_text(c)) + "</td></tr>\n";
        if (!page) continue;

        const std::vector<member_row> ms = candidate_members(db, c);
        // Points into ms, so ms must stay unchanged while it is used. It stays null when no member
        // is marked, and draw_series then shows its message instead of a curve.
        const member_row* strongest = nullptr;
        for (const member_row& m : ms)
            if (m.strongest) strongest = &m;
        // The candidate's own two DM values give the scale, so the chart agrees with the table:
        // index 200 at 50 pc/cm^3 means 4 per unit, and a member at 220 lands on 55. A zero,
        // negative or non-finite ratio falls back to DM_INDEX_PER_PC.
        const double per_pc = c.dm_pc != 0 ? c.dm / c.dm_pc : DM_INDEX_PER_PC;
        bool ok = true;
        draw_series(c, strongest, dir + "/cand-" + id + "-series.png", error, ok);
        if (!ok) return false;
        draw_dm(c, ms, std::isfinite(per_pc) && per_pc > 0 ? per_pc : DM_INDEX_PER_PC, dir + "/cand-" + id + "-dm.png", error, ok);
        if (!ok) return false;

        std::string pg = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Candidate " + id +
                         "</title><style>" + kStyle + "</style></head><body>\n<p><a href=\"index.html\">all candidates</a></p>\n";
        pg += "<h1>Candidate " + id + ": " + (train ? "pulse train" : "single pulse") + "</h1>\n<table class=\"facts\">";
        // Both strings are inserted as they are, because some values contain entities; free text
        // has to go through html_escape at the call.
        auto fact = [&](const std::string& k, const std::string& v) {
            pg += "<tr><th class=\"t\">" + k + "</th><td class=\"t\">" + v + "</td></tr>";
        };
        fact("work unit", html_escape(c.wu_name));
        fact("seen in", html_escape(c.seen));
        if (!c.notes.empty()) fact("notes", html_escape(c.notes));
        fact("recording", c.in_recording ? html_escape(c.recording) + ", channel " + std::to_string(c.channel)
                                         : "none (times from the work unit header)");
        fact("source", html_escape(c.src_name.empty() ? "-" : c.src_name));
        fact("UTC", format_utc(c.t) + " (MJD " + format_mjd(c.t) + ")");
        fact("DM", std::to_string(c.dm) + " (" + num('f', 3, c.dm_pc) + " pc/cm&sup3;), members " +
                       std::to_string(c.dm_min) + " to " + std::to_string(c.dm_max));
        if (train)
            fact("fundamental period", num('f', 4, c.period_samples) + " samples (" + num('g', 6, c.period_s) + " s)");
        else
            fact("width", num('f', 0, c.width_samples) + " samples (" + num('g', 6, c.width_s) + " s), level " +
                              std::to_string(c.scale));
        fact(train ? "first seen" : "peak", "sample " + std::to_string(c.sample) + " (" + num('f', 6, c.t_rec_s) +
                                                   (c.in_recording ? " s into the recording)" : " s into the work unit)"));
        fact("sky position", "RA " + format_ra(c.ra, c.pos_known) + ", Dec " + format_dec(c.decl, c.pos_known));
        if (!c.dm_rule.empty()) fact("DM named by", html_escape(c.dm_rule));
        fact("strength", num('f', 2, c.sigma) + " sigma");
        fact("signals", std::to_string(c.n_signals));
        fact("flags", html_escape(flags_text(c).empty() ? "none" : flags_text(c)));
        pg += "</table>\n<img src=\"cand-" + id + "-series.png\" alt=\"time series\">\n<img src=\"cand-" + id +
              "-dm.png\" alt=\"strength against DM\">\n<h2>Signals</h2>\n<table><thead><tr><th class=\"t\">list</th>"
              "<th class=\"t\">work unit</th><th>DM</th><th>level</th><th>ffa level</th><th>peak</th><th>period</th><th>power</th><th>sigma</th>"
              "</tr></thead><tbody>\n";
        for (const member_row& m : ms)
            pg += std::string("<tr") + (m.strongest ? " class=\"repeat\"" : "") + "><td class=\"t\">" + m.list +
                  "</td><td class=\"t\">" + html_escape(m.wu_name) + "</td><td>" + std::to_string(m.dm) + "</td><td>" + std::to_string(m.scale) + "</td><td>" +
                  std::to_string(m.ffa_scale) + "</td><td>" + std::to_string(m.peak_bin) + "</td><td>" +
                  num('f', 5, m.period) + "</td><td>" + num('f', 4, m.peak_power) + "</td><td>" +
                  num('f', 2, m.sigma) + "</td></tr>\n";
        pg += "</tbody></table>\n</body></html>\n";
        // A failure here leaves the earlier pages in dir; write_report removes them with the
        // folder.
        if (!write_atomic(dir + "/cand-" + id + ".html", pg, error)) return false;
    }
    // The script goes after the table, since it looks the table up as soon as it runs.
    idx += "</tbody></table>\n<script>";
    idx += kScript;
    idx += "</script>\n</body></html>\n";
    return write_atomic(dir + "/index.html", idx, error);
}

}  // namespace

}  // namespace catalog
