/*
 * Holds the field tables of the science records and gives each record type its XML methods from
 * them. A table row pairs an element name with a kind, an accessor and, where needed, a text
 * capacity or the table of a contained record. print_xml and parse_xml pass a record's table to
 * write_record and read_record, which walk it and recurse through contained tables. Tables stand
 * in dependency order, contained records first, because a row takes the address of a descriptor
 * already declared.
 */
#include "records.h"

#include "record_fields.h"

#include <cstdint>
#include <type_traits>
#include <utility>

// Field tables, in the order the fields are written and read.

namespace {

// encoded_array is itself a class, so without this trait an array member would pass as a nested
// record in kind_fits.
template <class M>
struct is_encoded_array : std::false_type {};
template <class T>
struct is_encoded_array<encoded_array<T>> : std::true_type {};

// The kind a member of type M is read and written as; nested and
// reference fields are records of their own.
template <class M>
constexpr bool kind_fits(field_kind k) {
    switch (k) {
    case field_kind::integer: return std::is_same_v<M, int>;
    case field_kind::long_id: return std::is_same_v<M, std::int64_t>;
    case field_kind::real: return std::is_same_v<M, double>;
    // Both tests are needed: remove_extent_t leaves a plain char unchanged, so the second alone
    // would accept a single character as text.
    case field_kind::text: return std::is_array_v<M> && std::is_same_v<std::remove_extent_t<M>, char>;
    case field_kind::floats: return std::is_same_v<M, encoded_array<float>>;
    case field_kind::bytes: return std::is_same_v<M, encoded_array<unsigned char>>;
    case field_kind::thresholds: return std::is_same_v<M, encoded_array<threshold_t>>;
    case field_kind::nested:
    // This accepts a record class without tying it to the sub table in the same row. The row must
    // name the table of that very class, since the accessors cast the pointer blindly.
    case field_kind::reference: return std::is_class_v<M> && !is_encoded_array<M>::value;
    }
    // Reached for a kind that has no case above, so a newly added kind is refused in tables until
    // it gets a case here.
    return false;
}

// k, when it fits M; otherwise the table is no constant and does not compile.
template <class M>
constexpr field_kind checked(field_kind k) {
    // The reader writes through a void pointer, so a wrong kind would corrupt memory: coadds is an
    // int, and marking it real would have read_number store a double there.
    return kind_fits<M>(k) ? k : throw "a field's kind does not match its member's type";
}

}  // namespace

// decltype keeps the array extent, so char[20] is still seen as an array. The member argument may
// also be a path such as wuid.rec.
#define CV_KIND(R, member, kind) \
    checked<std::remove_reference_t<decltype(std::declval<R&>().member)>>(field_kind::kind)
// A lambda without captures converts to the plain function pointer that field_desc holds. The
// pointer it returns points into the record passed in.
#define CV_AT(R, member) [](void* r) -> void* { return &static_cast<R*>(r)->member; }
// Sets capacity 0 and no sub table, so it suits numbers and encoded arrays but not text or
// contained records.
#define CV_FIELD(name, R, member, kind) \
    { name, CV_KIND(R, member, kind), CV_AT(R, member), 0, nullptr }
#define CV_NUM(R, member, kind) CV_FIELD(#member, R, member, kind)
// The capacity counts the terminating NUL: for tape_info's name it is 20, so read_text keeps at
// most 19 bytes and zeroes the rest.
#define CV_TEXT(R, member) \
    { #member, CV_KIND(R, member, text), CV_AT(R, member), sizeof(R::member), nullptr }
#define CV_SUB(R, member, kind, desc) \
    { #member, CV_KIND(R, member, kind), CV_AT(R, member), 0, &desc }
// The accessor steps into rec, so the reader and writer get the record itself, while the element
// name stays that of the member.
#define CV_REF(R, member, desc) \
    { #member, CV_KIND(R, member.rec, reference), CV_AT(R, member.rec), 0, &desc }
// The count comes from sizeof, so fields must be the array itself, not a pointer. Pass true for
// has_id only when the identifier is the first row, because write_record drops row 0 when with_id
// is false.
#define CV_DESC(fields, has_id) {fields, sizeof(fields) / sizeof(fields[0]), has_id}

namespace {

constexpr field_desc coordinate_fields[] = {
    CV_NUM(coordinate_t, time, real),
    CV_NUM(coordinate_t, ra, real),
    CV_NUM(coordinate_t, dec, real),
};
// With has_id false, time in row 0 is still written when identifiers are left out.
constexpr record_desc coordinate_desc = CV_DESC(coordinate_fields, false);

constexpr field_desc threshold_fields[] = {
    CV_NUM(threshold_t, coadds, integer),
    CV_NUM(threshold_t, threshold, real),
};
constexpr record_desc threshold_desc = CV_DESC(threshold_fields, false);

constexpr field_desc data_desc_fields[] = {
    CV_SUB(data_desc_t, start, nested, coordinate_desc),
    CV_SUB(data_desc_t, end, nested, coordinate_desc),
    CV_NUM(data_desc_t, block_num, integer),
    CV_NUM(data_desc_t, nsamples, integer),
};
constexpr record_desc data_desc_desc = CV_DESC(data_desc_fields, false);

constexpr field_desc tape_info_fields[] = {
    CV_NUM(tape_info, id, integer),
    CV_TEXT(tape_info, name),
    CV_NUM(tape_info, start_time, real),
    CV_NUM(tape_info, last_block_time, real),
    CV_NUM(tape_info, last_block_done, integer),
    CV_NUM(tape_info, wu_count, integer),
    CV_NUM(tape_info, beam, integer),
    CV_NUM(tape_info, polarization, integer),
};
constexpr record_desc tape_info_desc = CV_DESC(tape_info_fields, true);

// read_record empties both coefficient arrays before it checks for their elements, so they end up
// empty when absent, unlike the numbers. An empty array is written as no element.
constexpr field_desc receiver_cfg_fields[] = {
    CV_NUM(receiver_cfg, id, integer),
    CV_NUM(receiver_cfg, s4_id, integer),
    CV_TEXT(receiver_cfg, name),
    CV_NUM(receiver_cfg, beam_width, real),
    CV_NUM(receiver_cfg, center_freq, real),
    CV_NUM(receiver_cfg, latitude, real),
    CV_NUM(receiver_cfg, longitude, real),
    CV_NUM(receiver_cfg, elevation, real),
    CV_NUM(receiver_cfg, diameter, real),
    CV_NUM(receiver_cfg, az_orientation, real),
    CV_NUM(receiver_cfg, az_corr_coeff, floats),
    CV_NUM(receiver_cfg, zen_corr_coeff, floats),
    CV_NUM(receiver_cfg, array_az_ellipse, real),
    CV_NUM(receiver_cfg, array_za_ellipse, real),
    CV_NUM(receiver_cfg, array_angle, real),
};
constexpr record_desc receiver_cfg_desc = CV_DESC(receiver_cfg_fields, true);

constexpr field_desc recorder_cfg_fields[] = {
    CV_NUM(recorder_cfg, id, integer),
    CV_TEXT(recorder_cfg, name),
    CV_NUM(recorder_cfg, bits_per_sample, integer),
    CV_NUM(recorder_cfg, sample_rate, real),
    CV_NUM(recorder_cfg, beams, integer),
    CV_NUM(recorder_cfg, version, real),
};
constexpr record_desc recorder_cfg_desc = CV_DESC(recorder_cfg_fields, true);

constexpr field_desc splitter_cfg_fields[] = {
    CV_NUM(splitter_cfg, id, integer),
    CV_NUM(splitter_cfg, version, integer),
    CV_NUM(splitter_cfg, blocks_per_wu, integer),
};
constexpr record_desc splitter_cfg_desc = CV_DESC(splitter_cfg_fields, true);

// Unread numbers inside the list get an indexed path, such as
// analysis_cfg.thresholds.threshold_t[0].coadds for the first entry.
constexpr field_desc analysis_cfg_fields[] = {
    CV_NUM(analysis_cfg, id, integer),
    CV_NUM(analysis_cfg, dm_low, integer),
    CV_NUM(analysis_cfg, dm_high, integer),
    CV_NUM(analysis_cfg, dm_chunk_small, integer),
    CV_NUM(analysis_cfg, dm_chunk_large, integer),
    CV_NUM(analysis_cfg, fold_buf_bytes_short, integer),
    CV_NUM(analysis_cfg, max_coadd, integer),
    CV_NUM(analysis_cfg, fft_len, integer),
    CV_NUM(analysis_cfg, high_pass, real),
    CV_NUM(analysis_cfg, ffa_threshold, real),
    CV_NUM(analysis_cfg, thresholds, thresholds),
};
constexpr record_desc analysis_cfg_desc = CV_DESC(analysis_cfg_fields, true);

// The referenced records have id fields too, so read_record locates those elements first and looks
// for the header's own id outside them. Without full_refs a reference is written with its
// identifier alone, and reading that back sets just the id.
constexpr field_desc workunit_header_fields[] = {
    CV_NUM(workunit_header, id, long_id),
    CV_TEXT(workunit_header, name),
    CV_REF(workunit_header, tape_info, tape_info_desc),
    CV_REF(workunit_header, receiver_cfg, receiver_cfg_desc),
    CV_REF(workunit_header, recorder_cfg, recorder_cfg_desc),
    CV_REF(workunit_header, splitter_cfg, splitter_cfg_desc),
    CV_REF(workunit_header, analysis_cfg, analysis_cfg_desc),
    CV_SUB(workunit_header, data_desc, nested, data_desc_desc),
};
constexpr record_desc workunit_header_desc = CV_DESC(workunit_header_fields, true);

// The second row has the same element name as the record, which makes read_record pair nested tags
// instead of stopping at the first end tag. Inside a signal the record is called resultid, so no
// pairing is needed there.
constexpr field_desc boinc_result_fields[] = {
    CV_NUM(boinc_result, id, long_id),
    CV_FIELD("boinc_result", boinc_result, boinc_result_id, long_id),
    CV_REF(boinc_result, wuid, workunit_header_desc),
    CV_NUM(boinc_result, received, real),
    CV_NUM(boinc_result, hostid, integer),
    CV_NUM(boinc_result, versionid, integer),
    CV_NUM(boinc_result, return_code, integer),
    CV_NUM(boinc_result, overflow, integer),
    CV_NUM(boinc_result, reserved, integer),
};
constexpr record_desc boinc_result_desc = CV_DESC(boinc_result_fields, true);

// time_series_len is an ordinary number: neither reading nor writing compares it with the size of
// time_series. An absent time_series element leaves the old bytes in place.
constexpr field_desc cv_signal_fields[] = {
    CV_NUM(cv_signal, id, long_id),
    CV_REF(cv_signal, resultid, boinc_result_desc),
    CV_NUM(cv_signal, fft_num, integer),
    CV_NUM(cv_signal, peak_bin, integer),
    CV_NUM(cv_signal, peak_power, real),
    CV_NUM(cv_signal, scale, integer),
    CV_NUM(cv_signal, dm, integer),
    CV_NUM(cv_signal, period, real),
    CV_NUM(cv_signal, ffa_scale, integer),
    CV_NUM(cv_signal, num_std_devs, real),
    CV_NUM(cv_signal, ra, real),
    CV_NUM(cv_signal, decl, real),
    CV_NUM(cv_signal, time, real),
    CV_NUM(cv_signal, qpix, integer),
    CV_NUM(cv_signal, rfi_found, integer),
    CV_NUM(cv_signal, reserved, integer),
    CV_NUM(cv_signal, time_series_len, integer),
    CV_NUM(cv_signal, time_series, bytes),
};
constexpr record_desc cv_signal_desc = CV_DESC(cv_signal_fields, true);

}  // namespace

// A null element name falls back to the type's own name. When the text lacks the named element,
// parse_xml leaves the record unchanged.
#define CV_RECORD_IO(T, desc)                                                                           \
    std::string T::print_xml(bool full_refs, bool with_id, bool skip_refs, const char* element) const { \
        std::string out;                                                                                \
        write_record(out, desc, this, full_refs, with_id, skip_refs, element ? element : #T);           \
        return out;                                                                                     \
    }                                                                                                   \
    void T::parse_xml(const std::string& text, const char* element) {                                   \
        read_record(desc, this, text, element ? element : #T);                                          \
    }

// Each type must be paired with its own table; the record travels as a void pointer, so the
// compiler cannot notice a mix-up.
CV_RECORD_IO(coordinate_t, coordinate_desc)
CV_RECORD_IO(threshold_t, threshold_desc)
CV_RECORD_IO(data_desc_t, data_desc_desc)
CV_RECORD_IO(tape_info, tape_info_desc)
CV_RECORD_IO(receiver_cfg, receiver_cfg_desc)
CV_RECORD_IO(recorder_cfg, recorder_cfg_desc)
CV_RECORD_IO(splitter_cfg, splitter_cfg_desc)
CV_RECORD_IO(analysis_cfg, analysis_cfg_desc)
CV_RECORD_IO(workunit_header, workunit_header_desc)
CV_RECORD_IO(boinc_result, boinc_result_desc)
CV_RECORD_IO(cv_signal, cv_signal_desc)

std::vector<unread_number> unread_header_numbers(const std::string& text) {
    std::vector<unread_number> out;
    // The parsed values are discarded; the record just gives read_record somewhere to store them.
    workunit_header scratch;
    list_unread_numbers(&out);
    // For fft_len, both "abc" and "12x" are listed, though 12 is stored for the latter. An absent
    // field is not listed, and a text without the header element gives an empty list.
    read_record(workunit_header_desc, &scratch, text, "workunit_header");
    // The listing pointer outlives this call, so it must be reset before out goes away, or later
    // reads on this thread would append to a dead vector.
    list_unread_numbers(nullptr);
    return out;
}
