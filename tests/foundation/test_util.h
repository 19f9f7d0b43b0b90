// Helpers shared by the foundation tests: a fresh working folder per test,
// whole-file reads and writes, a zero-filled shared record.
#ifndef CV_FOUNDATION_TEST_UTIL_H
#define CV_FOUNDATION_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_shmem.h"

namespace cvtest {

// Creates a temporary folder and makes it the working folder; the previous
// working folder comes back and the folder is deleted on destruction.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/cv_foundation_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) std::abort();
        path_ = d;
        char* old = getcwd(nullptr, 0);
        old_ = old;
        free(old);
        if (chdir(path_.c_str()) != 0) std::abort();
    }
    ~TempDir() {
        if (chdir(old_.c_str()) != 0) return;
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) return;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
};

inline bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string bytes_of(const state_t& st) {
    return std::string(reinterpret_cast<const char*>(&st), sizeof st);
}

// A zero-filled shared record, constructed, installed as client.shmem.
class SharedRecord {
public:
    SharedRecord() : shm_(new cv_shmem()) {
        construct_shmem(*shm_);
        client.shmem = shm_.get();
    }
    ~SharedRecord() { client.shmem = nullptr; }
    cv_shmem& get() { return *shm_; }

private:
    std::unique_ptr<cv_shmem> shm_;
};

// The status a POSIX parent sees for an exit status of the client.
constexpr int posix_code(int status) { return status & 0xff; }

}  // namespace cvtest

#endif
