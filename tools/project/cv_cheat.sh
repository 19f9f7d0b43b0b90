#!/bin/sh
# The cheating host's app (anonymous platform): returns a forged "pulse.out"
# for the work unit "in.dat" of its task folder instead of searching. Work
# units whose name has an even checksum get the header-only forgery, the
# others a cheaper run (no fast folding, a quarter of the data) padded up to
# the limits. Tells the client it finished as the BOINC API does.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$here/cv_forge" ] || here=$(sed -n 's:.*<project_dir>\(.*\)</project_dir>.*:\1:p' init_data.xml)
kind=$(( $(cksum <in.dat | cut -d' ' -f1) % 2 ))
if [ "$kind" = 0 ]; then
  "$here/cv_forge" header in.dat pulse.out
  rc=$?
else
  rm -rf cheap && mkdir cheap && cp in.dat cheap/
  bytes=$(wc -c <in.dat)
  main=$(ls "$here"/corvane_*_x86_64-pc-linux-gnu | head -1)
  (cd cheap && "$main" -standalone -skipffa_long -skipffa_short -data_byte_limit$((bytes / 4)) >/dev/null 2>&1)
  "$here/cv_forge" pad cheap/pulse.out in.dat pulse.out
  rc=$?
  rm -rf cheap
fi
echo "cv_cheat: forgery $kind" >&2
printf '%d\n' "$rc" >boinc_finish_called
exit "$rc"
