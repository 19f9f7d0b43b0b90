#!/bin/sh
# Checks a bundle folder made by make_bundle.sh: every file it names is
# there; the search client is static (no NEEDED, no interpreter); the viewer
# needs from the system only glibc, OpenGL and X11; no shared library of the
# bundle's own; every program is built for its platform; app_info.xml and
# version.xml name only files that are in the folder. Prints each program's
# floor ("NAME static, Linux X.Y.Z" or "NAME glibc X.Y: the symbols of that
# version"), then "glibc floor X.Y".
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
    [ -z "$(search_paths "$f")" ] ||
        problem "$base searches $(search_paths "$f") for libraries: the bundle brings none"
    case $base in
        corvane_*)
            for lib in $(needed_libs "$f"); do problem "$base is not static: it needs $lib"; done
            has_interpreter "$f" && problem "$base is not static: it asks for the loader $(interpreter "$f")"
            echo "$base static, Linux $(kernel_needed "$f")"
            ;;
        cv_graphics_*)
            for lib in $(needed_libs "$f"); do
                system_library "$lib" || desktop_library "$lib" ||
                    problem "$base needs $lib, which is not the system's: the bundle brings no libraries"
            done
            g=$(glibc_needed "$f")
            echo "$base glibc ${g:-none}: $(glibc_symbols_at "$f" "$g")"
            floor=$(printf '%s\n%s\n' "$floor" "$g" | sed '/^$/d' | sort -V | tail -1)
            ;;
        *)
            if [ -n "$(soname "$f")" ]; then
                problem "$base is a shared library ($(soname "$f")): the bundle brings none"
            else
                problem "$base is a program that is neither the client nor the viewer"
            fi
            ;;
    esac
done
case $(ls "$DIR") in *corvane_*) ;; *) problem "no search client corvane_* in the bundle" ;; esac
echo "glibc floor ${floor:-none}"
if [ -f "$DIR/README" ] && [ -n "$floor" ]; then
    grep -q "glibc $floor or newer" "$DIR/README" || problem "README does not state glibc $floor"
fi
exit $bad
