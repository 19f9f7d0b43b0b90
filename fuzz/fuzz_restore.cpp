// The signal restore on arbitrary result files: read_signal_vector through
// the logical name "pulse.out" in a private folder. It never stops the
// process; every restored record keeps its time series within bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cv_client.h"
#include "cv_restore.h"
#include "fuzz_exit_seam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_folder("restore");
    FILE* f = std::fopen(RESULT_FILE, "wb");
    if (!f) abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    clear_xml_pending<cv_signal>();
    std::vector<cv_signal> list;
    try {
        read_signal_vector(list);
    } catch (const cv_exit_called&) {
        abort();  // the restore has no failure that ends the run
    }
    // Each element holds at least its start tag, so the list cannot
    // outgrow the file.
    if (list.size() > size / 11 + 1) abort();
    return 0;
}
