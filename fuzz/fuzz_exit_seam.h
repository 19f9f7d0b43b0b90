// The fuzz targets that drive the client's readers link fuzz_platform.cpp
// in place of the real platform, so that a reader's orderly failure
// (cv_exit) returns to the fuzzer as this exception instead of ending the
// process. Each target works in a private folder of its own.
#ifndef CV_FUZZ_EXIT_SEAM_H
#define CV_FUZZ_EXIT_SEAM_H

struct cv_exit_called {
    int status;
};

#include <unistd.h>

#include <cstdlib>
#include <string>

// Each target works in a private folder that holds its one input file,
// removed again when the fuzzer ends.
inline std::string& fuzz_folder() {
    static std::string dir;
    return dir;
}

inline void fuzz_leave_folder() {
    if (fuzz_folder().empty()) return;
    for (const char* f : {"in.dat", "pulse.out", "stderr.txt"}) unlink((fuzz_folder() + "/" + f).c_str());
    rmdir(fuzz_folder().c_str());
}

inline void fuzz_enter_folder(const char* tag) {
    if (!fuzz_folder().empty()) return;
    std::string tmpl = std::string("/tmp/cv_fuzz_") + tag + "_XXXXXX";
    if (!mkdtemp(&tmpl[0]) || chdir(tmpl.c_str()) != 0) abort();
    fuzz_folder() = tmpl;
    atexit(fuzz_leave_folder);
}

#endif
