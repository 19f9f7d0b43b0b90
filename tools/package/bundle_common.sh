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
# The highest GLIBC_ symbol version a file needs (empty for none).
glibc_needed() {
    readelf -V "$1" 2>/dev/null | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1
}
