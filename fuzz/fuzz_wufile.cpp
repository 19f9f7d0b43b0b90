// The whole work unit reader on arbitrary files: Wufile::init (header),
// read_raw_data (data element, length= and encoding= handling, size check)
// and finish, through the logical name "in.dat" in a private folder. An
// orderly failure (message and exit status) is fine; a sanitizer report,
// a crash or raw data of the wrong size is not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cv_client.h"
#include "fuzz_exit_seam.h"

namespace {

cv_shmem* shared_record() {
    static std::unique_ptr<cv_shmem> shm = [] {
        auto p = std::make_unique<cv_shmem>();
        std::memset(p.get(), 0, sizeof(cv_shmem));
        construct_shmem(*p);
        return p;
    }();
    return shm.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_folder("wufile");
    client.shmem = shared_record();
    FILE* f = std::fopen(WU_FILE, "wb");
    if (!f) abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    Wufile wu;
    try {
        wu.init();
        // The size the start-up derives from the header, kept to what a
        // test input can fill.
        const int64_t ds = static_cast<int64_t>(client.header.recorder_cfg.rec.bits_per_sample) *
                           client.header.data_desc.nsamples / 8;
        cv_state().datasize = (ds >= 0 && ds <= (1 << 20)) ? static_cast<int32_t>(ds) : 3000;
        wu.read_raw_data();
        if (client.raw_data.size() != static_cast<size_t>(cv_state().datasize)) abort();
        wu.finish();
    } catch (const cv_exit_called& e) {
        if (e.status != -3 && e.status != -4 && e.status != -5) abort();
    }
    client.raw_data.clear();
    client.raw_data.shrink_to_fit();
    return 0;
}
