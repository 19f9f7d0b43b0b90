// The fold buffers' checkpoint file "fold.dat".
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_foldfile.h"
#include "cv_platform.h"
#include "cv_replace_file.h"

void Foldfile::write() {
    const std::vector<float>& lo = client.fold_buf_long;
    const std::vector<float>& sh = client.fold_buf_short;
    // One replacement of both buffers and the state record they belong to,
    // so that a kill leaves either the old or the new file whole. The state
    // file is replaced after this one: a kill between the two leaves it a
    // checkpoint behind these buffers, and only the record here fits them.
    const file_part parts[3] = {{lo.data(), lo.size() * sizeof(float)},
                                {sh.data(), sh.size() * sizeof(float)},
                                {&client.state(), sizeof(state_t)}};
    std::size_t failed = 0;
    const exit_status rc = replace_file_parts(FOLD_FILE, parts, 3, &failed);
    if (rc == exit_status::cannot_open) {
        cv_fatal(exit_status::cannot_open, "Error opening foldfile for write: %s.\n", strerror(errno));
    }
    if (rc != exit_status::ok) {
        cv_fatal(rc,
                 failed == 0 ? "Error writing long fold buffer to foldfile: %s.\n"
                             : "Error writing short fold buffer to foldfile: %s.\n",
                 strerror(errno));
    }
}

namespace {

// Fills buf from f; 0 when it came whole, else the message and 1.
int read_buffer(FILE* f, std::vector<float>& buf) {
    std::size_t got = buf.empty() ? 0 : fread(buf.data(), sizeof(float), buf.size(), f);
    if (got < buf.size()) {
        fprintf(stderr, "Error reading from foldfile: wanted %ld bytes, but read only %ld bytes.\n",
                static_cast<long>(buf.size() * sizeof(float)), static_cast<long>(got * sizeof(float)));
        return 1;
    }
    return 0;
}

}  // namespace

int Foldfile::read() {
    FILE* f = platform.open_file(FOLD_FILE, "rb");
    if (!f) return 1;
    int rc = read_buffer(f, client.fold_buf_long);
    if (rc == 0) rc = read_buffer(f, client.fold_buf_short);
    fclose(f);
    return rc;
}

bool Foldfile::read_state(state_t& st) {
    // Buffer sizes from a damaged record are no offset to seek to.
    if (st.fold_buf_size_long < 0 || st.fold_buf_size_short < 0) return false;
    const off_t buffers = static_cast<off_t>(sizeof(float)) *
                          (static_cast<off_t>(st.fold_buf_size_long) + st.fold_buf_size_short);
    FILE* f = platform.open_file(FOLD_FILE, "rb");
    if (!f) return false;
    state_t saved;
    const bool whole =
        fseeko(f, buffers, SEEK_SET) == 0 && fread(&saved, sizeof saved, 1, f) == 1 && fgetc(f) == EOF;
    fclose(f);
    // The same work unit and sizes: everything before the loop positions
    // is set at the start of a task and never changes in it.
    if (!whole || memcmp(&saved, &st, offsetof(state_t, data_chunk_now)) != 0) return false;
    st = saved;
    return true;
}

void Foldfile::remove() { ::remove(FOLD_FILE); }
