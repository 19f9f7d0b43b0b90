// The element reader of the record files: the work unit's header, the
// result file's signals and the checkpoint's restored signals are all read
// one element at a time from a line stream with it.
#ifndef CV_XML_RECORD_H
#define CV_XML_RECORD_H

#include <istream>
#include <string>

// Reads lines until one whole element of that name is gathered and parses
// it into rec; per record type, text after the end tag is kept for the next
// call. Success is judged by the stream's state afterwards. element, when
// given, receives the text gathered (the lines joined by spaces).
template <class Record>
void read_xml_record(std::istream& in, Record& rec, const char* name,
                     std::string* element = nullptr);
// Forgets the text kept after the last element of that record type, so a
// new stream starts clean.
template <class Record>
void clear_xml_pending();

#endif
