/*
 * Writes a file under a temporary name and renames it once the data is complete, and quotes CSV
 * fields. A failure up to and including the rename leaves the old target in place.
 */
#include "cv_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void sync_folder(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool write_file_atomic(const std::string& path, const std::string& data, std::string& error, bool sync) {
    // A device or a pipe would be replaced by a file of that name.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "cannot write " + path + ": not a regular file";
        return false;
    }
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // The chain stops at the first failure, so errno still belongs to it below. fflush has to
    // precede fsync, which knows nothing of the stdio buffer.
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0 &&
              (!sync || fsync(fileno(f)) == 0);
    int saved = ok ? 0 : errno;
    // Closes after a failed write too, but then keeps the earlier error.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        error = "cannot write " + path + ": " + std::strerror(saved ? saved : EIO);
        return false;
    }
    if (sync) {
        const std::size_t slash = path.rfind('/');
        // The slash is kept so that "/a" gives the folder "/" and not an empty name.
        sync_folder(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    }
    return true;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
