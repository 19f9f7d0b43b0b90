// What the tools write: a file replaced whole, and a CSV field.
#ifndef CV_OUTPUT_H
#define CV_OUTPUT_H

#include <string>

// Replaces path with data whole: writes "PATH.part" beside it, flushes it to
// the disk and renames it over path (then flushes the folder), so a reader,
// a kill or a power cut finds the old file or the new one, never a part of
// it. A path that is there but no regular file (a device, a pipe) is
// refused. On failure removes the temporary file and gives a one-line
// reason ("cannot write PATH: WHY"). With sync false nothing is flushed:
// for a caller that writes many files into a folder of its own and makes
// them durable at once (the splitter's staging folder).
bool write_file_atomic(const std::string& path, const std::string& data, std::string& error, bool sync = true);

// Makes the renames into folder dir durable. A failure loses only that
// guarantee across a power cut, so it is not reported.
void sync_folder(const std::string& dir);

// A CSV field as RFC 4180 has it: quoted, with quotes doubled, when it holds
// a comma, a quote, CR or LF; else as it is.
std::string csv_field(const std::string& text);

#endif
