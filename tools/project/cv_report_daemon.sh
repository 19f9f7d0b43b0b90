#!/bin/sh
# Rebuilds the catalogue's HTML report (html/user/report/) on a schedule,
# when the catalogue changed since the last build. A BOINC daemon: stops
# when the project's stop_daemons file appears or on SIGHUP/SIGTERM.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PERIOD=${CV_REPORT_PERIOD:-30}
db=$ROOT/catalog/catalog.sqlite
[ -f "$ROOT/catalog/target" ] && db=$(cat "$ROOT/catalog/target")
last=""
sleeper=""
trap '[ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null; exit 0' HUP TERM
while [ ! -e "$ROOT/stop_daemons" ]; do
  now=$(wc -l <"$ROOT/catalog/assimilated.csv" 2>/dev/null || echo 0)
  if [ "$now" != "$last" ] && [ "$now" != 0 ]; then
    if "$ROOT/bin/cv_catalog" report --db "$db" --out "$ROOT/html/user/report.new" >/dev/null; then
      rm -rf "$ROOT/html/user/report.old"
      [ -d "$ROOT/html/user/report" ] && mv "$ROOT/html/user/report" "$ROOT/html/user/report.old"
      mv "$ROOT/html/user/report.new" "$ROOT/html/user/report"
      rm -rf "$ROOT/html/user/report.old"
      echo "$(date -u '+%F %T') report rebuilt ($now results)"
      last=$now
    fi
  fi
  sleep "$PERIOD" &
  sleeper=$!
  wait "$sleeper"
  sleeper=""
done
