// Files of the search: state file, fold file, work unit reader, result file.
#ifndef CV_FILEIO_H
#define CV_FILEIO_H

#include <cstdio>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "mfile.h"
#include "records.h"
#include "cv_state.h"
#include "xml_record.h"

constexpr const char* STATE_FILE = "cv_state.dat";
constexpr const char* FOLD_FILE = "fold.dat";
constexpr const char* ZEROED_LOG_FILE = "zeroed_statefile_log.txt";
constexpr const char* WU_FILE = "in.dat";
constexpr const char* RESULT_FILE = "pulse.out";

// Replaces path with the given bytes so that a kill at any instant leaves
// either the old file or the complete new one: temporary file beside it,
// flushed and synced, then renamed over. Returns 0, or -3 (cannot create)
// or -1 (incomplete write) with errno set.
int replace_file(const std::string& path, const void* data, std::size_t len);

// The same with the content given in parts, written in order; on -1,
// *failed_part (when given) is the part whose write failed.
struct file_part {
    const void* data;
    std::size_t len;
};
int replace_file_parts(const std::string& path, const file_part* parts, std::size_t n,
                       std::size_t* failed_part);

class Statefile {
public:
    bool resumed = false;
    void read();
    void write();
    void remove();
};

// The state record in readable form, on standard error.
void print(const state_t& st);
// The same text.
std::string state_text(const state_t& st);

// "fold.dat": the long buffer, the short buffer, then the state record of
// the same checkpoint (readers that know only the buffers stop before it).
class Foldfile {
public:
    void write();
    int read();
    // Replaces st by the record saved with the buffers when the file holds
    // one of st's work unit and buffer sizes; false (st untouched) when not,
    // as in a file written before records were saved with the buffers.
    bool read_state(state_t& st);
    void remove();
};

class Wufile {
public:
    void init();
    void read_raw_data();
    void finish();

private:
    std::ifstream in_;
};

class Outfile : public MFILE {
public:
    void open();
    void write_header();
    void write_signal(const cv_signal& s);
    void write(std::vector<cv_signal> signals);
    int complete();
};

cv_signal to_signal(const best_pulse_t& bp);

// Restores the signals of an unfinished result file into list.
void read_signal_vector(std::vector<cv_signal>& list);

#endif
