// The fold buffers' checkpoint file "fold.dat".
#include <cerrno>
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
    // One replacement of both buffers, so that a kill leaves either the old
    // or the new file whole.
    const file_part parts[2] = {{lo.data(), lo.size() * sizeof(float)},
                                {sh.data(), sh.size() * sizeof(float)}};
    std::size_t failed = 0;
    const exit_status rc = replace_file_parts(FOLD_FILE, parts, 2, &failed);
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

void Foldfile::remove() { ::remove(FOLD_FILE); }
