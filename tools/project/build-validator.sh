#!/bin/sh
# Builds cv_validator: BOINC's validator framework (the server build's
# validator.o and its helpers) with tools/validate/ linked in; its check_set
# and check_pair are cv_validator's own (no validate_util2.o).
#
#   build-validator.sh OUT [BUILD_DIR]   (BUILD_DIR: the tree's CMake build, default build)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
OUT=$1
BUILD=${2:-$REPO/build}
S=${CV_BOINC_SERVER:-/opt/corvane-boinc/server}/src
L=$BUILD/lib
for f in "$S/sched/validator.o" "$L/libcv_validate_lib.a"; do
  [ -f "$f" ] || { echo "build-validator: $f is missing" >&2; exit 1; }
done
# BOINC's headers as system headers: the house's warnings apply to ours.
g++ -O2 -std=c++17 -Wall -Wextra -Wshadow -Wformat=2 -Werror -include "$S/config.h" \
  -isystem /usr/include/mariadb -isystem "$S" -isystem "$S/lib" -isystem "$S/sched" -isystem "$S/db" \
  -isystem "$S/tools" -I"$REPO/tools/validate" -I"$REPO/tools/common" -I"$REPO/records" \
  "$HERE/cv_validator.cpp" "$S/sched/validator.o" "$S/sched/validate_util.o" \
  "$S/sched/credit.o" "$S/sched/.libs/libsched.a" \
  -Wl,--start-group "$L/libcv_validate_lib.a" "$L/libcv_toolkit.a" "$L/libcv_records.a" \
  "$L/libcv_shared.a" "$L/libcv_search.a" "$L/libcv_platform.a" "$S/api/.libs/libboinc_api.a" \
  "$S/lib/.libs/libboinc_crypt.a" "$S/lib/.libs/libboinc.a" -Wl,--end-group \
  -lfftw3f -lmariadb -lssl -lcrypto -lpthread -o "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
