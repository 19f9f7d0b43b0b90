// The splitter on arbitrary bytes as a GUPPI RAW recording: the header
// reader and its checks, the block scan, the quantiser and the work unit
// writer. It never crashes; it either writes work units and their manifest
// or refuses with a reason and leaves nothing in the output folder (the
// staging folder removed again).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dirent.h>

#include "guppi.h"
#include "splitter.h"

namespace {

std::string out_dir() {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/fuzz_guppi_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
    }
    return dir;
}

// Removes what a run left and counts it.
int clear(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            unlink((dir + "/" + name).c_str());
            n++;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The header reader alone, on memory.
    guppi::header h;
    std::string error;
    const int r = guppi::parse_header(reinterpret_cast<const char*>(data), size, h, error);
    if (r < 0 && error.empty()) abort();
    if (r > 0) {
        if (h.bytes > size || (h.bytes % guppi::kCardBytes != 0 && h.bytes % 512 != 0)) abort();
        guppi::block_info info;
        if (guppi::interpret(h, info, error) && (info.ntime < 1 || info.overlap >= info.ntime)) abort();
    }

    // The whole splitter, on the bytes as a file.
    const int fd = memfd_create("guppi", 0);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    split_options opt;
    opt.files.push_back("/proc/self/fd/" + std::to_string(fd));
    opt.out_dir = out_dir();
    opt.name = "f";
    opt.chan = 0;
    opt.pol = 0;
    opt.datasize = 64;
    opt.analysis.fft_len = 64;
    opt.piece_bytes = 64;  // blocks of more than 16 samples are read in pieces
    split_report rep;
    const bool ok = split_recording(opt, rep, error);
    close(fd);
    const int left = clear(opt.out_dir);
    if (!ok && (error.empty() || left != 0)) abort();
    if (ok && left != rep.work_units + 1) abort();
    return 0;
}
