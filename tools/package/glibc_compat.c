// Linked into the bundles' viewer, which carries libstdc++ and libgcc in it:
// two functions those archives take from glibc although an older glibc can
// serve them, defined here on older interfaces so the viewer starts on any
// glibc from 2.34 on (the start code of Debian 12's toolchain needs 2.34).
//
// - _dl_find_object (glibc 2.35): libgcc's unwinder asks it for the unwind
//   tables of the object holding a code address; dl_iterate_phdr (2.2.5)
//   finds them as libgcc did before it.
// - arc4random (glibc 2.36): std::random_device's default source; getrandom
//   (2.25) is the same kernel source.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

struct cv_find {
    uintptr_t pc;
    struct dl_find_object* out;
    int found;
};

static int cv_find_in(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct cv_find* f = data;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    const ElfW(Phdr)* eh = NULL;
    int inside = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* p = &info->dlpi_phdr[i];
        if (p->p_type == PT_LOAD) {
            const uintptr_t start = info->dlpi_addr + p->p_vaddr, end = start + p->p_memsz;
            if (f->pc >= start && f->pc < end) inside = 1;
            if (start < lo) lo = start;
            if (end > hi) hi = end;
        } else if (p->p_type == PT_GNU_EH_FRAME) {
            eh = p;
        }
    }
    if (!inside) return 0;
    memset(f->out, 0, sizeof *f->out);
    f->out->dlfo_map_start = (void*)lo;
    f->out->dlfo_map_end = (void*)hi;
    f->out->dlfo_eh_frame = eh ? (void*)(info->dlpi_addr + eh->p_vaddr) : NULL;
    f->found = 1;
    return 1;
}

__attribute__((visibility("hidden"))) int _dl_find_object(void* address, struct dl_find_object* result) {
    struct cv_find f = {(uintptr_t)address, result, 0};
    dl_iterate_phdr(cv_find_in, &f);
    return f.found ? 0 : -1;
}

__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
    uint32_t v;
    size_t got = 0;
    while (got < sizeof v) {
        const ssize_t n = getrandom((char*)&v + got, sizeof v - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            abort();  // as glibc's own: no randomness is no safe answer
    }
    return v;
}
