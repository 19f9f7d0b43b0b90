// The static HTML report of a catalogue: an index page with the candidate
// table (sortable in the browser, no network needed) and one page per
// candidate with its pictures.
#ifndef CV_CATALOG_REPORT_H
#define CV_CATALOG_REPORT_H

#include <string>

#include "catalog_db.h"

namespace catalog {

// Text for HTML element content and attribute values.
std::string html_escape(const std::string& s);

// Writes DIR/index.html and, for the first max_pages candidates in list
// order, DIR/cand-ID.html with DIR/cand-ID-series.png and DIR/cand-ID-dm.png.
// Every file is written under a temporary name and renamed. False with a
// one-line reason on failure.
bool write_report(database& db, const std::string& dir, long max_pages, std::string& error, long* candidates = nullptr);

}  // namespace catalog

#endif
