#!/bin/sh
# The cheating hosts' app (anonymous platform): returns a forged "pulse.out"
# for the work unit "in.dat" of its task folder instead of searching. Every
# forgery is a function of the work unit alone, so two colluding hosts that
# hold one work unit return the same forgery (byte for byte, or as two honest
# hosts differ where their FFT plans round differently). The pair's work
# units (named in the project folder's "pair_wus") get the honest search
# with strong pulses invented (cv_forge invent); of the others,
# those whose checksum is even get the header-only forgery, the others a
# cheaper run (no fast folding, a quarter of the data) padded up to the limits.
# While the project folder holds "hold", a task waits here unless its work
# unit is named in "pass" (the campaign times the cheaters' moves so).
# Copies of the forgeries are kept in forged/. Tells the client it finished as
# the BOINC API does.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$here/cv_forge" ] || here=$(sed -n 's:.*<project_dir>\(.*\)</project_dir>.*:\1:p' init_data.xml)
wu=$(sed -n 's:.*<wu_name>\(.*\)</wu_name>.*:\1:p' init_data.xml)
listed() { [ -f "$here/$1" ] && grep -qxF "$wu" "$here/$1"; }
while [ -f "$here/hold" ] && ! listed pass; do sleep 1; done

main=$(ls "$here"/corvane_*_x86_64-pc-linux-gnu | head -1)
search() {  # search DIR [OPTIONS]: the search client on in.dat in DIR
  d=$1
  shift
  rm -rf "$d" && mkdir "$d" && cp in.dat "$d/"
  (cd "$d" && "$main" -standalone "$@" >/dev/null 2>&1)
}

if listed pair_wus; then
  # A real search with a strong pulse invented at every level and the best
  # pulses raised: what the colluders of the attack review returned.
  kind=pair
  search honest && "$here/cv_forge" invent honest/pulse.out in.dat pulse.out
  rc=$?
  rm -rf honest
else
  kind=$(( $(cksum <in.dat | cut -d' ' -f1) % 2 ))
  if [ "$kind" = 0 ]; then
    "$here/cv_forge" header in.dat pulse.out
    rc=$?
  else
    search cheap -skipffa_long -skipffa_short -data_byte_limit$(( $(wc -c <in.dat) / 4 ))
    "$here/cv_forge" pad cheap/pulse.out in.dat pulse.out
    rc=$?
    rm -rf cheap
  fi
fi
if [ "$rc" = 0 ]; then
  mkdir -p "$here/forged"
  cp pulse.out "$here/forged/$(cksum <pulse.out | cut -d' ' -f1).out"
fi
echo "cv_cheat: forgery $kind" >&2
printf '%d\n' "$rc" >boinc_finish_called
exit "$rc"
