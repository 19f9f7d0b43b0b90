# Shared by make_bundle.sh and check_bundle.sh (sourced): what a bundle for
# a platform holds and which shared libraries the volunteer's system gives.

# ELF machine name (readelf -h) of a BOINC platform.
platform_machine() {
    case $1 in
        x86_64-pc-linux-gnu) echo "Advanced Micro Devices X86-64" ;;
        aarch64-unknown-linux-gnu) echo "AArch64" ;;
        *) return 1 ;;
    esac
}

# Libraries every glibc system has, and the viewer's OpenGL and X family,
# which belong to the volunteer's driver and desktop.
system_library() {
    case $1 in
        libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux*.so.*) return 0 ;;
    esac
    return 1
}
desktop_library() {
    case $1 in
        libGL.so.1 | libGLX.so.0 | libOpenGL.so.0 | libX11.so.6 | libXi.so.6 | libXxf86vm.so.1 | libXext.so.6 | libxcb.so.1) return 0 ;;
    esac
    return 1
}

needed_libs() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
elf_machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
# The loader a dynamic program asks for (empty for a static one).
interpreter() { readelf -l "$1" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p'; }
has_interpreter() { [ -n "$(interpreter "$1")" ]; }
# The library's own name, which only shared libraries carry.
soname() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
# Library search paths written into a file (RPATH, RUNPATH).
search_paths() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'; }
# The highest GLIBC_ symbol version a file needs (empty for none).
glibc_needed() {
    readelf -V "$1" 2>/dev/null | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1
}
# The glibc functions and data a file takes at version GLIBC_$2, one line.
glibc_symbols_at() {
    readelf --dyn-syms -W "$1" 2>/dev/null | awk -v v="GLIBC_$2" '
        { n = split($8, p, "@"); if (n >= 2 && p[n] == v) print p[1] }' | sort -u | tr '\n' ' ' | sed 's/ $//'
}
# The oldest Linux kernel a program's C library was built for (its ABI note).
kernel_needed() { readelf -n "$1" 2>/dev/null | sed -n 's/.*OS: Linux, ABI: *\([0-9.]*\).*/\1/p' | head -1; }
