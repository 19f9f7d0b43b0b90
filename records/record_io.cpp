#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include "record_fields.h"
#include "records.h"
#include "xml_scan.h"
#include "xml_text.h"

namespace {

void put_line(std::string& out, const char* name, const char* value) {
    out += xml_indent(0);
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += ">\n";
}

std::string number_text(field_kind kind, const void* p) {
    char buf[40];
    switch (kind) {
    case field_kind::integer: std::snprintf(buf, sizeof buf, "%d", *static_cast<const int*>(p)); break;
    case field_kind::long_id:
        std::snprintf(buf, sizeof buf, "%" PRId64, *static_cast<const std::int64_t*>(p));
        break;
    default: std::snprintf(buf, sizeof buf, "%.14g", *static_cast<const double*>(p)); break;
    }
    return buf;
}

template <class T>
void put_array(std::string& out, const char* name, const encoded_array<T>& a) {
    if (a.data.empty()) return;
    std::string line = xml_indent(0);  // before the encoder moves the level
    std::string text = xml_encode(a.data.data(), a.data.size(), a.encoding);
    line += '<';
    line += name;
    line += " length=";
    line += std::to_string(text.size());
    line += " encoding=\"";
    line += encoding_name(a.encoding);
    line += "\">";
    out += line;
    out += text;
    out += "</";
    out += name;
    out += ">\n";
}

// ---- reading ----------------------------------------------------------------

struct span {
    std::size_t begin, end;
};

// The record element called name: up to the first end tag, as
// extract_element finds it; but when the record holds a field named like
// the element (a boinc_result written as "boinc_result"), nested elements of
// that name are paired, so the record is read whole.
bool find_record_element(std::string_view text, std::string_view name, bool pair_nested,
                         std::string_view& out) {
    std::string start = tag_pattern(name);
    if (start.size() < 2 || start[1] == '/') return false;
    if (!pair_nested) return find_element(text, name, out);
    std::string end = "</" + start.substr(1);
    std::size_t s = find_pattern(text, start);
    if (s == std::string_view::npos) return false;
    std::size_t pos = s + start.size();
    // The next nested start tag is kept between steps, so the text is
    // scanned once however deep the nesting.
    std::size_t next_start = find_pattern(text, start, pos);
    for (int depth = 1;;) {
        std::size_t e = find_pattern(text, end, pos);
        if (e == std::string_view::npos) return false;
        if (next_start < e) {
            depth++;
            pos = next_start + start.size();
            next_start = find_pattern(text, start, pos);
            continue;
        }
        if (--depth == 0) {
            out = text.substr(s, e + end.size() - s);
            return true;
        }
        pos = e + end.size();
    }
}

// The first element called name in the record's element text, outside the
// record's own start tag and outside the given elements of its other fields.
bool find_field(std::string_view record, std::size_t from, const char* name,
                const std::vector<span>& skip, std::string_view& out) {
    std::string start = tag_pattern(name);
    if (start.size() < 2) return false;
    std::string end = "</" + start.substr(1);
    std::size_t pos = from;
    for (;;) {
        std::size_t s = find_pattern(record, start, pos);
        if (s == std::string_view::npos) return false;
        auto inside = std::find_if(skip.begin(), skip.end(),
                                   [s](const span& r) { return s >= r.begin && s < r.end; });
        if (inside != skip.end()) {
            pos = inside->end;
            continue;
        }
        std::size_t e = find_pattern(record, end, s);
        if (e == std::string_view::npos) return false;
        out = record.substr(s, e + end.size() - s);
        return true;
    }
}

std::istringstream& number_stream(std::string_view text) {
    static std::istringstream in = [] {
        std::istringstream s;
        s.imbue(std::locale::classic());
        return s;
    }();
    in.clear();
    in.str(std::string(text));
    return in;
}

// The content of a field element: after the first '>', LFs skipped.
bool field_content(std::string_view element, std::string_view& out) {
    std::size_t gt = element.find('>');
    if (gt == std::string_view::npos) return false;
    std::size_t p = gt + 1;
    while (p < element.size() && element[p] == '\n') p++;
    out = element.substr(p);
    return true;
}

// The listing of unread numbers, and the path of the record being read.
thread_local std::vector<unread_number>* unread_list = nullptr;
thread_local std::string unread_path;

// Extends unread_path by one step for the life of the object.
class path_step {
public:
    explicit path_step(std::string_view step) : size_(unread_path.size()) {
        if (!unread_list) return;
        if (!unread_path.empty()) unread_path += '.';
        unread_path += step;
    }
    ~path_step() { unread_path.resize(size_); }
    path_step(const path_step&) = delete;
    path_step& operator=(const path_step&) = delete;

private:
    std::size_t size_;
};

void note_unread(const char* name, std::string_view content) {
    std::size_t end = content.find('<');
    if (end != std::string_view::npos) content = content.substr(0, end);
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!content.empty() && blank(content.front())) content.remove_prefix(1);
    while (!content.empty() && blank(content.back())) content.remove_suffix(1);
    path_step step(name);
    unread_list->push_back({unread_path, std::string(content)});
}

template <class T>
void read_number(std::string_view element, void* field, const char* name) {
    std::string_view content;
    if (!field_content(element, content)) return;
    std::istringstream& in = number_stream(content);
    T value;
    const bool ok = static_cast<bool>(in >> value);
    if (ok) *static_cast<T*>(field) = value;
    if (!unread_list) return;
    // Only the end tag (or nothing) may follow the number.
    char next;
    if (!ok || (in >> next && next != '<')) note_unread(name, content);
}

void read_text(std::string_view element, char* field, std::size_t capacity) {
    std::string_view content;
    if (!field_content(element, content) || capacity == 0) return;
    std::size_t stop = content.find('<');
    if (stop == std::string_view::npos) stop = content.find('\n');
    if (stop != std::string_view::npos) content = content.substr(0, stop);
    std::vector<unsigned char> bytes;
    decode_entity_text(content.data(), content.data() + content.size(), bytes);
    std::size_t n = std::min(bytes.size(), capacity - 1);
    std::memset(field, 0, capacity);
    if (n) std::memcpy(field, bytes.data(), n);
}

// Comma-separated floats, whatever the attributes say. A value never holds a
// ',', so each is read from the text up to the next one.
void read_floats(std::string_view element, encoded_array<float>& a) {
    std::size_t p = element.find('>');
    if (p == std::string_view::npos) return;
    for (;;) {
        p++;
        while (p < element.size() && (element[p] == '\n' || element[p] == ',')) p++;
        p = std::min(p, element.size());
        std::size_t comma = element.find(',', p);
        std::size_t n = comma == std::string_view::npos ? element.npos : comma - p;
        std::istringstream& in = number_stream(element.substr(p, n));
        float v;
        if (in >> v) a.data.push_back(v);
        if (comma == std::string_view::npos) return;
        p = comma;
    }
}

// Bytes of an encoded element: the content between the start tag and the
// end tag, decoded with the encoding the start tag names. The content keeps
// its line breaks: joining the lines with spaces would put a space into the
// groups of x-velmaroc, x-base85 and the soft breaks of quoted-printable.
void read_bytes(std::string_view element, encoded_array<unsigned char>& a) {
    std::size_t lt = element.find('<');
    if (lt == std::string_view::npos) return;
    std::size_t name_end = element.find_first_of(" \t\n\r>", lt);
    std::size_t gt = element.find('>', lt);
    if (name_end == std::string_view::npos || gt == std::string_view::npos) return;
    std::string end_tag = "</";
    end_tag.append(element.substr(lt + 1, std::min(name_end, gt) - lt - 1));
    std::string encoding = "x-xml-entity";
    std::size_t attr = element.find("encoding=", lt);
    if (attr != std::string_view::npos && attr < gt) encoding.assign(element.substr(attr + 9, gt + 1 - attr - 9));
    std::size_t begin = gt + 1;
    std::size_t end = element.find(end_tag, begin);
    if (end == std::string_view::npos) return;
    a.encoding = encoding_from_name(encoding.c_str());
    // A copy, so the decoder sees the NUL-terminated text it expects; an
    // empty content is no bytes (for x-xml-entity a length of 0 would mean
    // "up to the NUL").
    std::string content(element.substr(begin, end - begin));
    if (content.empty()) {
        a.data.clear();
    } else {
        a.data = xml_decode(content.c_str(), content.size(), encoding.c_str());
    }
}

// Splits a database row literal into its top-level values: quoted strings
// (a doubled quote inside stands for itself) and parenthesised groups such
// as ROW(...) and LIST(...) are single values; one pair of enclosing
// parentheses is removed.
std::vector<std::string> row_values(std::string_view row) {
    while (!row.empty() && (row.front() == ' ' || row.front() == '\t')) row.remove_prefix(1);
    if (!row.empty() && row.front() == '(') {
        row.remove_prefix(1);
        std::size_t close = row.rfind(')');
        if (close != std::string_view::npos) row = row.substr(0, close);
    }
    std::vector<std::string> values;
    std::string cur;
    int depth = 0;
    for (std::size_t i = 0; i < row.size(); i++) {
        char c = row[i];
        if (depth == 0 && (c == '"' || c == '\'')) {
            // A quoted string; a doubled quote stands for the quote itself.
            for (i++; i < row.size(); i++) {
                if (row[i] == c) {
                    if (i + 1 < row.size() && row[i + 1] == c) {
                        cur += c;
                        i++;
                        continue;
                    }
                    break;
                }
                cur += row[i];
            }
        } else if (c == '(') {
            depth++;
            cur += c;
        } else if (c == ')') {
            if (depth > 0) depth--;
            cur += c;
        } else if (c == ',' && depth == 0) {
            values.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    values.push_back(cur);
    return values;
}

void read_row(std::string_view row, threshold_t& t) {
    std::vector<std::string> v = row_values(row);
    if (v.size() > 0) read_number<int>("x>" + v[0], &t.coadds, "coadds");
    if (v.size() > 1) read_number<double>("x>" + v[1], &t.threshold, "threshold");
}

void read_thresholds(std::string_view element, encoded_array<threshold_t>& a) {
    static const std::string start = "<threshold_t";
    static const std::string end = "</threshold_t";
    std::size_t at = element.find(start);
    while (at != std::string_view::npos) {
        threshold_t t;
        path_step step("threshold_t[" + std::to_string(a.data.size()) + "]");
        std::string_view rest = element.substr(at);
        std::size_t after = at + start.size();
        if (after >= element.size() || is_tag_delimiter(element[after])) {
            std::size_t close = rest.find(end);
            std::size_t n = close == std::string_view::npos ? rest.size() : close + end.size();
            t.parse_xml(std::string(rest.substr(0, n)), "threshold_t");
        } else {
            // Not a tag: the rest of the entry is a row literal.
            std::string_view row = element.substr(after);
            std::size_t stop = row.find('>');
            if (stop != std::string_view::npos) row = row.substr(0, stop);
            read_row(row, t);
        }
        a.data.push_back(t);
        std::size_t close = element.find(end, at);
        if (close == std::string_view::npos) break;
        std::size_t gt = element.find('>', close);
        if (gt == std::string_view::npos) break;
        at = element.find(start, gt);
    }
}

bool is_compound(field_kind k) {
    return k == field_kind::nested || k == field_kind::reference || k == field_kind::floats ||
           k == field_kind::bytes || k == field_kind::thresholds;
}

}  // namespace

void write_record(std::string& out, const record_desc& desc, const void* record, bool full_refs,
                  bool with_id, bool skip_refs, std::string_view name) {
    void* rec = const_cast<void*>(record);  // the accessors only locate members
    out += xml_indent(0);
    out += '<';
    out += name;
    out += ">\n";
    xml_indent(2);
    for (std::size_t i = 0; i < desc.count; i++) {
        const field_desc& f = desc.fields[i];
        const void* p = f.at(rec);
        if (i == 0 && desc.has_id && !with_id) continue;
        switch (f.kind) {
        case field_kind::integer:
        case field_kind::long_id:
        case field_kind::real: put_line(out, f.name, number_text(f.kind, p).c_str()); break;
        case field_kind::text: {
            const unsigned char* s = static_cast<const unsigned char*>(p);
            std::size_t n = strnlen(static_cast<const char*>(p), f.capacity);
            put_line(out, f.name, n ? xml_encode(s, n, x_xml_entity).c_str() : "");
            break;
        }
        case field_kind::nested:
            write_record(out, *f.sub, p, full_refs, with_id, skip_refs, f.name);
            break;
        case field_kind::reference:
            if (skip_refs) break;
            if (full_refs) {
                write_record(out, *f.sub, p, full_refs, with_id, false, f.name);
            } else {
                const field_desc& id = f.sub->fields[0];
                std::string line = "<id>" + number_text(id.kind, id.at(const_cast<void*>(p))) + "</id>";
                put_line(out, f.name, line.c_str());
            }
            break;
        case field_kind::floats: put_array(out, f.name, *static_cast<const encoded_array<float>*>(p)); break;
        case field_kind::bytes:
            put_array(out, f.name, *static_cast<const encoded_array<unsigned char>*>(p));
            break;
        case field_kind::thresholds: {
            const auto& a = *static_cast<const encoded_array<threshold_t>*>(p);
            if (a.data.empty()) break;
            out += xml_indent(0);
            out += '<';
            out += f.name;
            out += ">\n";
            out += xml_encode(a.data.data(), a.data.size(), a.encoding);
            out += xml_indent(0);
            out += "</";
            out += f.name;
            out += ">\n";
            break;
        }
        }
    }
    xml_indent(-2);
    out += xml_indent(0);
    out += "</";
    out += name;
    out += ">\n";
}

void list_unread_numbers(std::vector<unread_number>* out) {
    unread_list = out;
    unread_path.clear();
}

void read_record(const record_desc& desc, void* record, std::string_view text, std::string_view name) {
    std::string pattern = tag_pattern(name);
    std::string_view bare = std::string_view(pattern).substr(pattern.empty() ? 0 : 1);
    bool self_named = std::any_of(desc.fields, desc.fields + desc.count,
                                  [&](const field_desc& f) { return bare == f.name; });
    std::string_view el;
    if (!find_record_element(text, name, self_named, el)) return;
    std::size_t from = pattern.size();

    // Fields are looked up outside the elements of the record's other
    // compound fields, so an identifier or time inside a referenced record
    // never stands in for the record's own.
    std::vector<std::string_view> found(desc.count);
    std::vector<bool> present(desc.count, false);
    std::vector<span> taken;
    for (int pass = 0; pass < 2; pass++) {
        for (std::size_t i = 0; i < desc.count; i++) {
            if (is_compound(desc.fields[i].kind) != (pass == 0)) continue;
            present[i] = find_field(el, from, desc.fields[i].name, taken, found[i]);
            if (present[i] && pass == 0) {
                std::size_t b = static_cast<std::size_t>(found[i].data() - el.data());
                taken.push_back({b, b + found[i].size()});
            }
        }
    }

    for (std::size_t i = 0; i < desc.count; i++) {
        const field_desc& f = desc.fields[i];
        void* p = f.at(record);
        if (f.kind == field_kind::floats) static_cast<encoded_array<float>*>(p)->data.clear();
        if (f.kind == field_kind::thresholds) static_cast<encoded_array<threshold_t>*>(p)->data.clear();
        if (!present[i]) continue;
        std::string_view e = found[i];
        switch (f.kind) {
        case field_kind::integer: read_number<int>(e, p, f.name); break;
        case field_kind::long_id: read_number<std::int64_t>(e, p, f.name); break;
        case field_kind::real: read_number<double>(e, p, f.name); break;
        case field_kind::text: read_text(e, static_cast<char*>(p), f.capacity); break;
        case field_kind::nested:
        case field_kind::reference: {
            path_step step(f.name);
            read_record(*f.sub, p, e, f.name);
            break;
        }
        case field_kind::floats: read_floats(e, *static_cast<encoded_array<float>*>(p)); break;
        case field_kind::bytes: read_bytes(e, *static_cast<encoded_array<unsigned char>*>(p)); break;
        case field_kind::thresholds: {
            path_step step(f.name);
            read_thresholds(e, *static_cast<encoded_array<threshold_t>*>(p));
            break;
        }
        }
    }
}
