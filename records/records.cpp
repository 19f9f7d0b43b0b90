#include "records.h"

#define CV_PLACEHOLDER(T)                                                   \
    std::string T::print_xml(bool, bool, bool, const char*) const { return std::string(); } \
    void T::parse_xml(const std::string&, const char*) {}

CV_PLACEHOLDER(coordinate_t)
CV_PLACEHOLDER(threshold_t)
CV_PLACEHOLDER(data_desc_t)
CV_PLACEHOLDER(tape_info)
CV_PLACEHOLDER(receiver_cfg)
CV_PLACEHOLDER(recorder_cfg)
CV_PLACEHOLDER(splitter_cfg)
CV_PLACEHOLDER(analysis_cfg)
CV_PLACEHOLDER(workunit_header)
CV_PLACEHOLDER(boinc_result)
CV_PLACEHOLDER(cv_signal)
