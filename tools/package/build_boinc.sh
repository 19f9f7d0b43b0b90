#!/bin/sh
# Builds BOINC's application libraries (libboinc_api.a, libboinc.a,
# libboinc_graphics2.a) from BOINC's release source for one architecture,
# once: the bundles link them statically, and Debian's archives of the first
# and the last hold only empty objects. The result is a folder outside the
# work tree that every later bundle build reuses:
#
#   LIBS_ROOT/lib-ARCH/  the three archives
#   LIBS_ROOT/lib-ARCH/include/boinc/{,api/,lib/}  the headers they were built with
#   LIBS_ROOT/lib-ARCH/BUILT  written last; names the source and the configure line
#
# A folder without a matching BUILT (a build that was stopped, or of other
# source) is built again. Builds of one architecture wait for each other.
#
#   sh tools/package/build_boinc.sh ARCH [JOBS]
set -eu
usage() {
    cat <<USAGE
Usage: build_boinc.sh ARCH [JOBS]
Builds BOINC's application libraries for ARCH (x86_64, or aarch64 with the
aarch64-linux-gnu cross compiler) into \$CV_BOINC_LIBS_ROOT/lib-ARCH
(default /opt/corvane-boinc), unless a finished build of the same source is
there. Source: \$CV_BOINC_SOURCE (default ../shared/third_party/boinc-7.20.5.tar.xz
beside the project's folder). JOBS: parallel make jobs (default: processors).
When it builds, it says so and prints the time taken.
Exit status: 0 the libraries are there; 1 the build or its check failed; 64 usage error.
USAGE
}
case ${1:-} in -h | --help) usage; exit 0 ;; esac
[ $# -ge 1 ] && [ $# -le 2 ] || { usage >&2; exit 64; }
ARCH=$1
JOBS=${2:-$(nproc 2>/dev/null || echo 2)}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
SOURCE=${CV_BOINC_SOURCE:-$SRC/../shared/third_party/boinc-7.20.5.tar.xz}
LIBS_ROOT=${CV_BOINC_LIBS_ROOT:-/opt/corvane-boinc}
die() { echo "build_boinc: $*" >&2; exit 1; }

case $ARCH in
    x86_64) HOST="" ;;
    aarch64) HOST=aarch64-linux-gnu ;;
    *) echo "build_boinc: unknown architecture $ARCH (x86_64 or aarch64)" >&2; exit 64 ;;
esac
case $JOBS in '' | *[!0-9]*) echo "build_boinc: JOBS must be a number, not $JOBS" >&2; exit 64 ;; esac
[ -f "$SOURCE" ] || die "no BOINC source at $SOURCE (set CV_BOINC_SOURCE)"

# The application libraries only, static; the graphics library needs
# freeglut, GLU, libXmu, libXi and libjpeg of the target (install-deps.sh).
CONFIGURE="--disable-server --disable-client --disable-manager --enable-libraries --enable-static --disable-shared"
[ -n "$HOST" ] && CONFIGURE="--host=$HOST $CONFIGURE"
ARCHIVES="api/libboinc_api.a lib/libboinc.a api/libboinc_graphics2.a"
OUT=$LIBS_ROOT/lib-$ARCH
# What the folder was built from and how; "layout" counts changes to what
# this script puts into it.
STAMP="source $(basename "$SOURCE") $(sha256sum "$SOURCE" | cut -c1-64)
configure $CONFIGURE
layout 1"

finished() { [ -f "$OUT/BUILT" ] && [ "$(cat "$OUT/BUILT")" = "$STAMP" ]; }

# Symbols an archive defines in its code (nm's T): Debian's hollow archives
# have none, a real libboinc_api has boinc_init and about forty more.
code_symbols() { nm --defined-only "$1" 2>/dev/null | grep -c ' T ' || true; }
# defines ARCHIVE FUNCTION...: each function's code is in the archive (C or C++ names).
defines() {
    a=$1
    shift
    for sym in "$@"; do
        nm -C --defined-only "$a" | grep -Eq " T $sym(\(|\$)" || die "$a does not define $sym"
    done
}
check_archives() {
    for a in $ARCHIVES; do
        f=$1/$(basename "$a")
        [ -s "$f" ] || die "$f was not built"
        [ "$(code_symbols "$f")" -gt 20 ] || die "$f holds no code (nm finds no text symbols)"
    done
    defines "$1/libboinc_api.a" boinc_init boinc_finish boinc_fraction_done boinc_graphics_make_shmem
    defines "$1/libboinc.a" boinc_fopen boinc_resolve_filename_s
    defines "$1/libboinc_graphics2.a" boinc_graphics_loop
}

if [ ! -d "$LIBS_ROOT" ]; then
    if ! mkdir -p "$LIBS_ROOT" 2>/dev/null; then
        sudo mkdir -p "$LIBS_ROOT" && sudo chown "$(id -u):$(id -g)" "$LIBS_ROOT" ||
            die "cannot make $LIBS_ROOT"
    fi
fi
[ -w "$LIBS_ROOT" ] || die "$LIBS_ROOT is not writable (set CV_BOINC_LIBS_ROOT)"

# One build of an architecture at a time; a second caller finds it finished.
exec 9>"$LIBS_ROOT/.lock-$ARCH"
flock 9
if finished; then
    check_archives "$OUT"
    exit 0
fi

# What a stopped build left (its tree and log are kept only after a failure).
rm -rf "$OUT" "$OUT.part" "$LIBS_ROOT/.build-$ARCH".*
WORK=$(mktemp -d "$LIBS_ROOT/.build-$ARCH.XXXXXX")
trap 'rm -rf "$WORK" "$OUT.part"' EXIT
LOG=$WORK/build.log
start=$(date +%s)
echo "build_boinc: building BOINC's application libraries for $ARCH (once; log $LOG)"
tar -xJf "$SOURCE" -C "$WORK" || die "cannot unpack $SOURCE"
TREE=$(find "$WORK" -mindepth 1 -maxdepth 1 -type d | head -1)
# The gcc 12 patch of ../shared/third_party touches only the server's
# sched/; the application libraries build as released.
(
    cd "$TREE" &&
        ./_autosetup &&
        # shellcheck disable=SC2086
        ./configure $CONFIGURE &&
        date +%s >"$WORK/configured" &&
        make -j "$JOBS"
) >"$LOG" 2>&1 || {
    tail -20 "$LOG" >&2
    trap - EXIT
    die "building BOINC for $ARCH failed; the whole log is $LOG"
}

mkdir -p "$OUT.part/include/boinc/api" "$OUT.part/include/boinc/lib"
for a in $ARCHIVES; do cp "$TREE/$a" "$OUT.part/"; done
# Beside their sources, as in Debian's /usr/include/boinc, with the
# configure results (config.h, version.h) of this build at the top.
cp "$TREE"/api/*.h "$OUT.part/include/boinc/api/"
cp "$TREE"/lib/*.h "$OUT.part/include/boinc/lib/"
cp "$TREE"/config.h "$TREE"/version.h "$TREE"/svn_version.h "$TREE"/project_specific_defines.h \
    "$OUT.part/include/boinc/"
check_archives "$OUT.part"
printf '%s\n' "$STAMP" >"$OUT.part/BUILT"
mv "$OUT.part" "$OUT"
configured=$(cat "$WORK/configured")
echo "build_boinc: $OUT built in $(($(date +%s) - start)) s with $JOBS jobs" \
    "(unpacking and configuring $((configured - start)) s, make $(($(date +%s) - configured)) s)"
