#!/bin/sh
# Checks a bundle folder made by make_bundle.sh: every file it names is
# there, every program and library is built for its platform and needs from
# the system only glibc (and, for the viewer, OpenGL and X11), and app_info.xml
# and version.xml name only files that are in the folder. Prints the highest
# GLIBC_ symbol version each file needs, then "glibc floor X.Y".
#
#   sh tools/package/check_bundle.sh BUNDLE_DIR PLATFORM
set -u
usage() {
    cat <<USAGE
Usage: check_bundle.sh BUNDLE_DIR PLATFORM
Checks the bundle (see make_bundle.sh) for PLATFORM: x86_64-pc-linux-gnu or
aarch64-unknown-linux-gnu. One line per problem on standard error.
Exit status: 0 sound; 1 a problem was found; 64 usage error.
USAGE
}
case ${1:-} in -h | --help) usage; exit 0 ;; esac
[ $# -eq 2 ] || { usage >&2; exit 64; }
DIR=$1 PLATFORM=$2
. "$(cd "$(dirname "$0")" && pwd)/bundle_common.sh"
machine=$(platform_machine "$PLATFORM") || { echo "check_bundle: unknown platform $PLATFORM" >&2; exit 64; }
[ -d "$DIR" ] || { echo "check_bundle: $DIR is not a folder" >&2; exit 1; }
bad=0
problem() { echo "check_bundle: $*" >&2; bad=1; }

# Every name the XML files give, in the file's order.
xml_names() { sed -n "s:.*<$2>\(.*\)</$2>.*:\1:p" "$1"; }
for xml in app_info.xml version.xml README; do
    [ -f "$DIR/$xml" ] || problem "$xml is missing"
done
names=""
if [ -f "$DIR/app_info.xml" ]; then
    grep -q "<platform>$PLATFORM</platform>" "$DIR/app_info.xml" ||
        problem "app_info.xml is not for $PLATFORM"
    grep -q "<open_name>graphics_app</open_name>" "$DIR/app_info.xml" ||
        problem "app_info.xml names no graphics_app"
    grep -q "<main_program/>" "$DIR/app_info.xml" || problem "app_info.xml has no main_program"
    for n in $(xml_names "$DIR/app_info.xml" name) $(xml_names "$DIR/app_info.xml" file_name); do
        [ "$n" = corvane ] && continue
        [ -f "$DIR/$n" ] || problem "app_info.xml names $n, which is not in the bundle"
        names="$names $n"
    done
fi
if [ -f "$DIR/version.xml" ]; then
    for n in $(xml_names "$DIR/version.xml" physical_name); do
        [ -f "$DIR/$n" ] || problem "version.xml names $n, which is not in the bundle"
    done
fi
for n in velm_logo user_logo background; do
    [ -s "$DIR/$n" ] || problem "image $n is missing or empty"
done

floor=""
for f in "$DIR"/*; do
    [ -f "$f" ] || continue
    head -c 4 "$f" | grep -q 'ELF' || continue
    base=$(basename "$f")
    m=$(elf_machine "$f")
    [ "$m" = "$machine" ] || problem "$base is built for $m, not for $PLATFORM"
    viewer=0
    case $base in cv_graphics_*) viewer=1 ;; esac
    for lib in $(needed_libs "$f"); do
        system_library "$lib" && continue
        [ $viewer = 1 ] && desktop_library "$lib" && continue
        [ -f "$DIR/$lib" ] && continue
        problem "$base needs $lib, which is neither the system's nor in the bundle"
    done
    g=$(glibc_needed "$f")
    echo "$base GLIBC_${g:-none}"
    floor=$(printf '%s\n%s\n' "$floor" "$g" | sed '/^$/d' | sort -V | tail -1)
done
case $(ls "$DIR") in *corvane_*) ;; *) problem "no search client corvane_* in the bundle" ;; esac
echo "glibc floor ${floor:-none}"
if [ -f "$DIR/README" ] && [ -n "$floor" ]; then
    grep -q "glibc $floor or newer" "$DIR/README" || problem "README does not state glibc $floor"
fi
exit $bad
