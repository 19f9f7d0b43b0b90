// One field table per record type, walked by one writer and one reader.
#ifndef CV_RECORD_FIELDS_H
#define CV_RECORD_FIELDS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class field_kind {
    integer,     // int
    long_id,     // int64_t
    real,        // double, written with 14 significant digits
    text,        // char[capacity], x-xml-entity
    nested,      // record of type sub, always written whole
    reference,   // record of type sub: whole, identifier only, or skipped
    floats,      // encoded_array<float>
    bytes,       // encoded_array<unsigned char>
    thresholds,  // encoded_array<threshold_t>
};

struct record_desc;

struct field_desc {
    const char* name;              // element name of the field
    field_kind kind;
    void* (*at)(void* record);     // the member inside a record
    std::size_t capacity;          // text fields
    const record_desc* sub;        // nested and reference fields
};

struct record_desc {
    const field_desc* fields;
    std::size_t count;
    bool has_id;                   // fields[0] is the identifier
};

void write_record(std::string& out, const record_desc& desc, const void* record,
                  bool full_refs, bool with_id, bool skip_refs, std::string_view name);
void read_record(const record_desc& desc, void* record, std::string_view text, std::string_view name);

struct unread_number;
// While set, read_record also lists the numeric fields it cannot read
// (paths below the outermost record); nullptr stops the listing.
void list_unread_numbers(std::vector<unread_number>* out);

#endif
