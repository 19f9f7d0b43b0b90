// Work unit reader: the header element through the line reader, then the
// encoded data element into the raw data array.
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_wufile.h"
#include "cv_platform.h"
#include "encodings.h"
#include "xml_text.h"

namespace {

// A header text in a message: printable characters only, at most 40.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 40)) out += (c >= ' ' && c <= '~') ? c : '?';
    if (text.size() > 40) out += "...";
    return out;
}

// Numeric header fields that reach the search state (or pick the receiver
// name); the others are only repeated in the result file.
bool search_uses(const std::string& field) {
    static const char* const used[] = {"receiver_cfg.s4_id", "recorder_cfg.bits_per_sample",
                                       "data_desc.nsamples", "data_desc.start.", "data_desc.end.",
                                       "analysis_cfg."};
    if (field == "analysis_cfg.id") return false;
    for (const char* u : used)
        if (field.compare(0, std::strlen(u), u) == 0) return true;
    return false;
}

[[noreturn]] void header_error(const std::string& detail) {
    cv_fatal(exit_status::bad_header, "Error parsing WU header.\n%s\n", detail.c_str());
}

[[noreturn]] void raw_data_error(const char* what) {
    cv_fatal(exit_status::bad_header, "Error reading raw data: %s.\n", what);
}

}  // namespace

void Wufile::init() {
    std::string path;
    boinc_resolve_filename_s(WU_FILE, path);
    if (in_.is_open()) in_.close();
    in_.clear();
    in_.open(path, std::ios::in | std::ios::binary);
    if (in_.fail()) {
        cv_fatal(exit_status::cannot_open, "Error opening wufile %s: %s\n", path.c_str(),
                 std::strerror(errno));
    }
    in_.seekg(0);
    clear_xml_pending<workunit_header>();
    client.header = workunit_header();
    std::string text;
    read_xml_record(in_, client.header, "workunit_header", &text);
    if (in_.fail() || in_.bad()) {
        if (text.empty())
            header_error("workunit_header: no <workunit_header> start tag in the file\n" +
                         what_instead(path));
        const std::size_t tail = text.size() > 41 ? text.size() - 41 : 0;
        header_error("workunit_header: no </workunit_header> end tag; the file ends with \"" +
                     shown(text.substr(tail, 40)) + "\"");
    }
    for (const unread_number& u : unread_header_numbers(text)) {
        if (search_uses(u.field))
            header_error(u.field + "=" + shown(u.text) + " is not a valid number for this field");
    }
}

void Wufile::read_raw_data() {
    const long datasize = cv_state().datasize;
    std::string text;
    // Only a hint: a header cannot make the reader claim memory the file
    // does not fill.
    if (datasize > 0) text.reserve(std::min<std::size_t>(static_cast<std::size_t>(datasize) + 1024, 1u << 26));
    in_.unsetf(std::ios::skipws);
    char block[4096];
    while (in_.good()) {
        in_.read(block, sizeof block);
        if (in_.gcount() <= 0) break;
        text.append(block, static_cast<std::size_t>(in_.gcount()));
    }

    const std::size_t ds = text.find("<data ");
    if (ds == std::string::npos) raw_data_error("no data element");
    // The attributes belong to the start tag: nothing past its '>' counts.
    const std::size_t gt = text.find('>', ds);
    if (gt == std::string::npos) raw_data_error("data start tag not closed");
    const std::size_t begin = gt + 1;
    const std::size_t enc = text.find("encoding=\"", ds);
    if (enc == std::string::npos || enc > gt) raw_data_error("data element has no encoding");
    const std::size_t end = text.find("</data", begin);
    if (end == std::string::npos) raw_data_error("data element has no end tag");

    std::size_t count = end - begin;
    const std::size_t len = text.find("length=", ds);
    if (len != std::string::npos && len < gt) {
        long n = std::strtol(text.c_str() + len + 7, nullptr, 10);
        // The count never reaches past the text read from the file.
        if (n > 0) count = std::min(static_cast<std::size_t>(n), text.size() - begin);
    }
    const char* enc_name = text.c_str() + enc + 10;
    std::vector<unsigned char> bytes = xml_decode(text.c_str() + begin, count, enc_name);

    // x-velmaroc carries whole three-byte groups, so a size that is not a
    // multiple of 3 arrives with one or two padding bytes.
    if (encoding_from_name(enc_name) == x_velmaroc && datasize >= 0 &&
        bytes.size() > static_cast<std::size_t>(datasize) &&
        bytes.size() - static_cast<std::size_t>(datasize) <= 2)
        bytes.resize(static_cast<std::size_t>(datasize));
    if (datasize < 0 || bytes.size() != static_cast<std::size_t>(datasize)) {
        cv_fatal(exit_status::short_read, "Error reading raw data: Expected %ld bytes, read %ld.\n", datasize,
                 static_cast<long>(bytes.size()));
    }
    client.raw_data = std::move(bytes);
}

void Wufile::finish() {
    in_.close();
}

std::string Wufile::what_instead(const std::string& path) {
    const std::string name = path == WU_FILE ? std::string(WU_FILE) : std::string(WU_FILE) + " (" + path + ")";
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return name + " is a directory, not a file";
    std::ifstream in(path, std::ios::in | std::ios::binary);
    char head[4096];
    in.read(head, sizeof head);
    const std::string text(head, static_cast<std::size_t>(in.gcount() > 0 ? in.gcount() : 0));
    if (text.empty()) return name + " is empty";
    if (is_guppi_header(text))
        return name + " is a GUPPI raw recording, not a work unit: cv_split makes work units of it";
    return name + " holds no work unit; it begins with \"" + shown(text) + "\"";
}

// A GUPPI raw recording begins with a header of 80-character cards,
// "KEYWORD = value", among them the block's size.
bool Wufile::is_guppi_header(const std::string& text) {
    constexpr std::size_t CARD = 80;
    if (text.size() < CARD || text.compare(8, 2, "= ") != 0) return false;
    for (std::size_t i = 0; i < 8; i++) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' '))
            return false;
    }
    for (std::size_t at = 0; at + CARD <= text.size(); at += CARD) {
        if (text.compare(at, 8, "BLOCSIZE") == 0 || text.compare(at, 8, "OBSNCHAN") == 0) return true;
        if (text.compare(at, 4, "END ") == 0) break;
    }
    return false;
}
