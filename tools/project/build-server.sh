#!/bin/sh
# Builds BOINC's server (scheduler, feeder, transitioner, validators,
# assimilators, make_project, create_work) from the shared 7.20.5 source
# into a folder outside the tree, once: a stamp written last marks a
# finished build, so an interrupted one is redone and a finished one reused.
#
#   build-server.sh [PREFIX] [JOBS]     (PREFIX default /opt/corvane-boinc/server)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
PREFIX=${1:-${CV_BOINC_SERVER:-/opt/corvane-boinc/server}}
JOBS=${2:-$(nproc)}
THIRD=${CV_THIRD_PARTY:-$HERE/../../../shared/third_party}
TARBALL=$THIRD/boinc-7.20.5.tar.xz
PATCH=$THIRD/boinc-7.20.5-gcc12-ctime.patch
STAMP=$PREFIX/built.stamp

for f in "$TARBALL" "$PATCH"; do
  [ -f "$f" ] || { echo "build-server: $f not found (set CV_THIRD_PARTY)" >&2; exit 1; }
done
want=$(cat "$TARBALL" "$PATCH" | sha256sum | cut -d' ' -f1)

mkdir -p "$(dirname "$PREFIX")"
# One build at a time: make project and the test suite may both ask.
exec 9>"$PREFIX.lock"
flock 9
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$want" ]; then
  exit 0
fi

echo "build-server: building BOINC's server into $PREFIX ($JOBS jobs)"
t0=$(date +%s)
rm -rf "$PREFIX"
mkdir -p "$PREFIX"
SRC=$PREFIX/src
mkdir "$SRC"
tar -xJf "$TARBALL" -C "$SRC" --strip-components=1
cd "$SRC"
patch -s -p1 < "$PATCH"
LOG=$PREFIX/build.log
{
  ./_autosetup
  # FastCGI's 7.20 build fails against glibc 2.36; the scheduler runs as plain CGI.
  ./configure --disable-client --disable-manager --enable-server --disable-fcgi --enable-apps
  # The recursive rules race under -j: the libraries first.
  make -C lib -j"$JOBS" libboinc.la libboinc_crypt.la
  make -C api -j"$JOBS" libboinc_api.la
  make -C sched -j"$JOBS" libsched.la
  make -j"$JOBS"
} > "$LOG" 2>&1 || { echo "build-server: build failed, see $LOG" >&2; tail -20 "$LOG" >&2; exit 1; }
for f in sched/cgi sched/file_upload_handler sched/feeder sched/transitioner \
         sched/script_validator sched/script_assimilator tools/create_work tools/make_project; do
  [ -x "$f" ] || { echo "build-server: $f was not built, see $LOG" >&2; exit 1; }
done
echo "build-server: built in $(( $(date +%s) - t0 )) s"
echo "$want" > "$STAMP"
