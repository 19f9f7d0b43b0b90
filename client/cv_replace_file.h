// Crash-safe replacement of a checkpoint or result file.
#ifndef CV_REPLACE_FILE_H
#define CV_REPLACE_FILE_H

#include <cstddef>
#include <string>

#include "cv_exit.h"

// Replaces path with the given bytes so that a kill at any instant leaves
// either the old file or the complete new one: temporary file beside it,
// flushed and synced, then renamed over. Returns exit_status::ok, or
// cannot_open (the temporary file cannot be created) or incomplete_write,
// with errno set.
exit_status replace_file(const std::string& path, const void* data, std::size_t len);

// The same with the content given in parts, written in order; on
// incomplete_write, *failed_part (when given) is the part whose write failed.
struct file_part {
    const void* data;
    std::size_t len;
};
exit_status replace_file_parts(const std::string& path, const file_part* parts, std::size_t n,
                               std::size_t* failed_part);

#endif
