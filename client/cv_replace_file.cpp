// Crash-safe replacement of a checkpoint file.
#include "cv_replace_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "filesys.h"

#include "cv_platform.h"

namespace {

// Makes the rename itself durable; a failure here loses nothing but the
// guarantee across a power cut, so it is not reported.
void sync_folder(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

exit_status replace_file_parts(const std::string& path, const file_part* parts, std::size_t n,
                               std::size_t* failed_part) {
    // The temporary file lies beside the target so the rename stays within
    // one file system and is atomic. A stale one from a killed run is
    // simply truncated here.
    const std::string tmp = path + ".tmp";
    FILE* f = platform.open_file(tmp.c_str(), "wb");
    if (!f) return exit_status::cannot_open;

    bool ok = true;
    std::size_t failed = n ? n - 1 : 0;  // flushing or renaming counts as the last part
    for (std::size_t k = 0; ok && k < n; ++k) {
        if (parts[k].len != 0 && fwrite(parts[k].data, parts[k].len, 1, f) != 1) {
            ok = false;
            failed = k;
        }
    }
    ok = ok && fflush(f) == 0;
    ok = ok && fsync(fileno(f)) == 0;
    int saved = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::remove(tmp.c_str());
        errno = saved ? saved : EIO;
        if (failed_part) *failed_part = failed;
        return exit_status::incomplete_write;
    }
    sync_folder(path);
    return exit_status::ok;
}

exit_status replace_file(const std::string& path, const void* data, std::size_t len) {
    const file_part part{data, len};
    return replace_file_parts(path, &part, 1, nullptr);
}
