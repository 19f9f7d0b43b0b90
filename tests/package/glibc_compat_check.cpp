// Linked as the bundles' viewer is (libstdc++ and libgcc static) with
// tools/package/glibc_compat.c: exceptions unwind through the program's own
// frames and through glibc's, the unwinder's lookup answers as glibc's does,
// and std::random_device draws. One line per failure on standard error;
// exit status 0 when all hold, 1 otherwise.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace {

int failures = 0;
void fail(const char* what) {
    std::fprintf(stderr, "glibc_compat_check: %s\n", what);
    ++failures;
}

[[gnu::noinline]] int descend(int n) {
    if (n == 0) throw std::runtime_error("bottom");
    return descend(n - 1) + 1;
}

int compare_and_throw(const void*, const void*) { throw std::logic_error("from the comparison"); }

// The lookup of the unwind tables for an address inside an object.
void find_object(void* address, const char* what) {
    dl_find_object o;
    if (_dl_find_object(address, &o) != 0) return fail(what);
    if (o.dlfo_eh_frame == nullptr || address < o.dlfo_map_start || address >= o.dlfo_map_end) fail(what);
}

}  // namespace

int main() {
    try {
        descend(8);
        fail("no exception from the program's own frames");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "bottom") fail("the wrong exception from the program's own frames");
    }
    try {
        int a[4] = {3, 1, 2, 0};
        std::qsort(a, 4, sizeof a[0], compare_and_throw);
        fail("no exception through glibc's qsort");
    } catch (const std::logic_error&) {
    }
    find_object(reinterpret_cast<void*>(&main), "no unwind tables found for the program");
    find_object(dlsym(RTLD_DEFAULT, "qsort"), "no unwind tables found for glibc");
    int on_stack = 0;
    dl_find_object o;
    if (_dl_find_object(&on_stack, &o) != -1) fail("the stack is taken for an object");

    std::random_device rd;
    const unsigned first = rd();
    bool varied = false;
    for (int i = 0; i < 8 && !varied; ++i) varied = rd() != first;
    if (!varied) fail("std::random_device gives the same number nine times");
    return failures ? 1 : 0;
}
