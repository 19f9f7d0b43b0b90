#include "cv_fileio.h"
#include "cv_client.h"

void Wufile::init() {}
void Wufile::read_raw_data() {}
void Wufile::finish() {}

template <class Record>
void read_xml_record(std::istream& in, Record& rec, const char* name) {
    (void)in; (void)rec; (void)name;
}
template void read_xml_record<workunit_header>(std::istream&, workunit_header&, const char*);
template void read_xml_record<cv_signal>(std::istream&, cv_signal&, const char*);
