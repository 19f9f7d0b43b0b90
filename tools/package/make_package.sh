#!/bin/sh
# What `make package` runs: for each platform BOINC's application libraries
# (built once, outside the tree, by build_boinc.sh), a CV_BUNDLE build of the
# search client and the viewer in its own folder (tests and tools off), its
# bundle under DIST_DIR, and the bundle's check.
#
#   sh tools/package/make_package.sh [BUILD_ROOT [DIST_DIR [JOBS]]]
set -eu
case ${1:-} in
    -h | --help)
        cat <<USAGE
Usage: make_package.sh [BUILD_ROOT [DIST_DIR [JOBS]]]
Builds BOINC's application libraries for both architectures unless they are
built already (build_boinc.sh: /opt/corvane-boinc/lib-<arch>, or
\$CV_BOINC_LIBS_ROOT/lib-<arch>), BUILD_ROOT/x86_64 (native) and
BUILD_ROOT/aarch64 (cross, with cmake/aarch64-linux-gnu.cmake), then
DIST_DIR/corvane_<version>_<platform>/ and .tar.gz for x86_64-pc-linux-gnu and
aarch64-unknown-linux-gnu.
Defaults: build-pkg, dist, the number of processors.
Exit status: 0 both bundles made and sound; 1 a build, bundle or check failed.
USAGE
        exit 0 ;;
esac
ROOT=${1:-build-pkg}
DIST=${2:-dist}
JOBS=${3:-$(nproc 2>/dev/null || echo 2)}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)

for target in x86_64:x86_64-pc-linux-gnu aarch64:aarch64-unknown-linux-gnu; do
    arch=${target%%:*} platform=${target#*:}
    toolchain=""
    [ "$arch" = aarch64 ] && toolchain="-DCMAKE_TOOLCHAIN_FILE=$SRC/cmake/aarch64-linux-gnu.cmake"
    sh "$HERE/build_boinc.sh" "$arch" "$JOBS" ||
        { echo "make_package: BOINC's libraries for $arch are missing" >&2; exit 1; }
    # A folder configured before the bundles linked BOINC statically keeps
    # shared libraries in its cache: configure it afresh.
    cache=$ROOT/$arch/CMakeCache.txt
    [ -f "$cache" ] && ! grep -q '^CV_BOINC_LIBS:' "$cache" && rm -f "$cache"
    cmake -S "$SRC" -B "$ROOT/$arch" -DCMAKE_BUILD_TYPE=Release -DCV_BUNDLE=ON \
        -DCV_BOINC_LIBS="${CV_BOINC_LIBS_ROOT:-/opt/corvane-boinc}/lib-$arch" \
        -DCV_BUILD_TESTS=OFF -DCV_BUILD_TOOLS=OFF $toolchain >/dev/null ||
        { echo "make_package: configuring $ROOT/$arch failed" >&2; exit 1; }
    cmake --build "$ROOT/$arch" -j "$JOBS" --target corvane cv_graphics cv_viewer_art >/dev/null ||
        { echo "make_package: building $ROOT/$arch failed" >&2; exit 1; }
    sh "$HERE/make_bundle.sh" "$ROOT/$arch" "$platform" "$DIST"
    version=$(sed -n 's/^#define CV_VERSION "\(.*\)"/\1/p' "$ROOT/$arch/generated/cv_version.h")
    sh "$HERE/check_bundle.sh" "$DIST/corvane_${version}_$platform" "$platform" >/dev/null
done
