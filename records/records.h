// Science records of the work unit header and of signals, with their XML
// forms. Every record writes itself with print_xml and fills itself from an
// element text with parse_xml; fields absent from the text keep their values.
#ifndef CV_RECORDS_H
#define CV_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "encodings.h"

// A referenced record: written whole, as its identifier only, or skipped.
template <class T>
struct reference {
    T rec;
};

#define CV_RECORD_METHODS                                                           \
    std::string print_xml(bool full_refs, bool with_id, bool skip_refs,             \
                          const char* element) const;                               \
    void parse_xml(const std::string& text, const char* element);

struct coordinate_t {
    double time = 0;
    double ra = 0;
    double dec = 0;
    CV_RECORD_METHODS
};

struct threshold_t {
    int coadds = 0;
    double threshold = 0;
    CV_RECORD_METHODS
};

struct data_desc_t {
    coordinate_t start;
    coordinate_t end;
    int block_num = 0;
    int nsamples = 0;
    CV_RECORD_METHODS
};

struct tape_info {
    int id = 0;
    char name[20] = {};
    double start_time = 0;
    double last_block_time = 0;
    int last_block_done = 0;
    int wu_count = 0;
    int beam = 0;
    int polarization = 0;
    CV_RECORD_METHODS
};

struct receiver_cfg {
    int id = 0;
    int s4_id = 0;
    char name[255] = {};
    double beam_width = 0;
    double center_freq = 0;
    double latitude = 0;
    double longitude = 0;
    double elevation = 0;
    double diameter = 0;
    double az_orientation = 0;
    encoded_array<float> az_corr_coeff{x_csv};
    encoded_array<float> zen_corr_coeff{x_csv};
    double array_az_ellipse = 0;
    double array_za_ellipse = 0;
    double array_angle = 0;
    CV_RECORD_METHODS
};

struct recorder_cfg {
    int id = 0;
    char name[64] = {};
    int bits_per_sample = 0;
    double sample_rate = 0;
    int beams = 0;
    double version = 0;
    CV_RECORD_METHODS
};

struct splitter_cfg {
    int id = 0;
    int version = 0;
    int blocks_per_wu = 0;
    CV_RECORD_METHODS
};

struct analysis_cfg {
    int id = 0;
    int dm_low = 0;
    int dm_high = 0;
    int dm_chunk_small = 0;
    int dm_chunk_large = 0;
    int fold_buf_bytes_short = 0;
    int max_coadd = 0;
    int fft_len = 0;
    double high_pass = 0;
    double ffa_threshold = 0;
    encoded_array<threshold_t> thresholds{x_xml_values};
    CV_RECORD_METHODS
};

struct workunit_header {
    int64_t id = 0;
    char name[128] = {};
    reference<::tape_info> tape_info;
    reference<::receiver_cfg> receiver_cfg;
    reference<::recorder_cfg> recorder_cfg;
    reference<::splitter_cfg> splitter_cfg;
    reference<::analysis_cfg> analysis_cfg;
    data_desc_t data_desc;
    CV_RECORD_METHODS
};

struct boinc_result {
    int64_t id = 0;
    int64_t boinc_result_id = 0;  // written as <boinc_result>
    reference<workunit_header> wuid;
    double received = 0;
    int hostid = 0;
    int versionid = 0;
    int return_code = 0;
    int overflow = 0;
    int reserved = 0;
    CV_RECORD_METHODS
};

struct cv_signal {
    int64_t id = 0;
    reference<boinc_result> resultid;
    int fft_num = 0;
    int peak_bin = 0;
    double peak_power = 0;
    int scale = 0;
    int dm = 0;
    double period = 0;
    int ffa_scale = 0;
    double num_std_devs = 0;
    double ra = 0;
    double decl = 0;
    double time = 0;
    int qpix = 0;
    int rfi_found = 0;
    int reserved = 0;
    int time_series_len = 0;
    encoded_array<unsigned char> time_series{x_csv};
    CV_RECORD_METHODS
};

#undef CV_RECORD_METHODS

// A numeric field whose element does not hold one number of the field's
// type, in full: words, an empty text, trailing characters, a value out of
// range, "nan" or "inf". parse_xml leaves such a field as it was (or takes
// the number before the trailing characters), which would let a mistyped
// value pass for 0.
struct unread_number {
    std::string field;  // path below the header, such as "analysis_cfg.fft_len"
    std::string text;   // the element's content before its end tag, as read
};

// The unread numbers of the workunit_header element in text, in field order.
std::vector<unread_number> unread_header_numbers(const std::string& text);

#endif
