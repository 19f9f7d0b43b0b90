#!/bin/sh
# Makes the bundle of one platform from a CV_BUNDLE build: the static search
# client and the viewer under versioned names, the viewer's images,
# app_info.xml for the anonymous platform, version.xml for a project server's
# app-version folder, a README, and a .tar.gz of the folder. The bundle
# brings no shared library: the viewer takes glibc, OpenGL and X11 from the
# volunteer's system, the client nothing at all.
#
#   sh tools/package/make_bundle.sh BUILD_DIR PLATFORM DIST_DIR
set -eu
usage() {
    cat <<USAGE
Usage: make_bundle.sh BUILD_DIR PLATFORM DIST_DIR
Makes DIST_DIR/corvane_<version>_PLATFORM/ and its .tar.gz from the programs of
BUILD_DIR (configured with -DCV_BUNDLE=ON). PLATFORM: x86_64-pc-linux-gnu or
aarch64-unknown-linux-gnu.
Exit status: 0 made; 1 a file is missing or of the wrong platform; 64 usage error.
USAGE
}
case ${1:-} in -h | --help) usage; exit 0 ;; esac
[ $# -eq 3 ] || { usage >&2; exit 64; }
BUILD=$1 PLATFORM=$2 DIST=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/bundle_common.sh"
die() { echo "make_bundle: $*" >&2; exit 1; }

machine=$(platform_machine "$PLATFORM") || { echo "make_bundle: unknown platform $PLATFORM" >&2; exit 64; }
VERSION=$(sed -n 's/^#define CV_VERSION "\(.*\)"/\1/p' "$BUILD/generated/cv_version.h" 2>/dev/null)
[ -n "$VERSION" ] || die "no version in $BUILD/generated/cv_version.h (configure first)"
MAJOR=${VERSION%%.*} MINOR=${VERSION#*.}
MINOR=${MINOR%%.*}
VERSION_NUM=$((MAJOR * 100 + MINOR))
case $PLATFORM in
    x86_64-*) STRIP=strip ;;
    aarch64-*) STRIP=aarch64-linux-gnu-strip ;;
esac

NAME=corvane_${VERSION}_$PLATFORM
CLIENT=corvane_${VERSION}_$PLATFORM
VIEWER=cv_graphics_${VERSION}_$PLATFORM
IMAGES="velm_logo user_logo background"
mkdir -p "$DIST"
OUT=$(cd "$DIST" && pwd)/$NAME
rm -rf "$OUT" "$OUT.tar.gz"
mkdir -p "$OUT"

for prog in corvane cv_graphics; do
    f=$BUILD/bin/$prog
    [ -x "$f" ] || die "$f is missing (build $BUILD first)"
    [ "$(elf_machine "$f")" = "$machine" ] || die "$f is not built for $PLATFORM"
done
cp "$BUILD/bin/corvane" "$OUT/$CLIENT"
cp "$BUILD/bin/cv_graphics" "$OUT/$VIEWER"
$STRIP "$OUT/$CLIENT" "$OUT/$VIEWER"
for img in $IMAGES; do
    [ -s "$BUILD/share/$img" ] || die "$BUILD/share/$img is missing"
    cp "$BUILD/share/$img" "$OUT/$img"
done

# What the checker holds the bundle to, said early and with the program's name.
[ -z "$(needed_libs "$OUT/$CLIENT")" ] && ! has_interpreter "$OUT/$CLIENT" ||
    die "$BUILD/bin/corvane is not static (configure $BUILD with -DCV_BUNDLE=ON)"
for lib in $(needed_libs "$OUT/$VIEWER"); do
    system_library "$lib" || desktop_library "$lib" ||
        die "$BUILD/bin/cv_graphics needs $lib, which is not the system's"
done

API_VERSION=$(grep -aoh 'API_VERSION_[0-9][0-9.]*' "$OUT/$CLIENT" | head -1)
API_VERSION=${API_VERSION#API_VERSION_}
[ -n "$API_VERSION" ] || die "no API_VERSION string in the client"

GLIBC=$(glibc_needed "$OUT/$VIEWER")
KERNEL=$(kernel_needed "$OUT/$CLIENT")
[ -n "$GLIBC" ] && [ -n "$KERNEL" ] || die "no glibc version in the viewer or no kernel version in the client"

# element INDENT TAG NAME_TAG NAME [LINE...]: <TAG> holding <NAME_TAG>NAME</NAME_TAG>
# and the lines, indented.
element() {
    ind=$1 tag=$2 ntag=$3 name=$4
    shift 4
    printf '%s<%s>\n%s    <%s>%s</%s>\n' "$ind" "$tag" "$ind" "$ntag" "$name" "$ntag"
    for line in "$@"; do printf '%s    %s\n' "$ind" "$line"; done
    printf '%s</%s>\n' "$ind" "$tag"
}

{
    echo "<app_info>"
    element "    " app name corvane "<user_friendly_name>Corvane</user_friendly_name>"
    for f in $CLIENT $VIEWER; do element "    " file_info name "$f" "<executable/>"; done
    for f in $IMAGES; do element "    " file_info name "$f"; done
    echo "    <app_version>"
    echo "        <app_name>corvane</app_name>"
    echo "        <version_num>$VERSION_NUM</version_num>"
    echo "        <platform>$PLATFORM</platform>"
    echo "        <api_version>$API_VERSION</api_version>"
    element "        " file_ref file_name "$CLIENT" "<main_program/>"
    element "        " file_ref file_name "$VIEWER" "<open_name>graphics_app</open_name>"
    for f in $IMAGES; do element "        " file_ref file_name "$f" "<open_name>$f</open_name>"; done
    echo "    </app_version>"
    echo "</app_info>"
} >"$OUT/app_info.xml"

{
    echo "<version>"
    element "    " file physical_name "$CLIENT" "<main_program/>"
    element "    " file physical_name "$VIEWER" "<logical_name>graphics_app</logical_name>"
    for f in $IMAGES; do element "    " file physical_name "$f" "<logical_name>$f</logical_name>"; done
    echo "    <api_version>$API_VERSION</api_version>"
    echo "</version>"
} >"$OUT/version.xml"

sed -e "s/@VERSION@/$VERSION/g" -e "s/@VERSION_NUM@/$VERSION_NUM/g" -e "s/@PLATFORM@/$PLATFORM/g" \
    -e "s/@GLIBC@/$GLIBC/g" -e "s/@KERNEL@/$KERNEL/g" -e "s/@API_VERSION@/$API_VERSION/g" \
    -e "s/@CLIENT@/$CLIENT/g" -e "s/@VIEWER@/$VIEWER/g" -e "s/@NAME@/$NAME/g" \
    "$HERE/README.in" >"$OUT/README"

# Fixed owner, order and times: the same build gives the same archive.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$(dirname "$OUT")" -cf - "$NAME" |
    gzip -n >"$OUT.tar.gz"
echo "$OUT: $(du -sk "$OUT" | cut -f1) KiB, archive $(du -k "$OUT.tar.gz" | cut -f1) KiB;" \
    "client static (Linux $KERNEL or newer), viewer glibc $GLIBC or newer"
