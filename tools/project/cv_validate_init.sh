#!/bin/sh
# script_validator's init script: 7.20.5 keeps only the script's name and
# the words it knows (files, runtime, result_id) of --init_script, so the
# command word of cv_validate comes from here.
exec "$(dirname "$0")/cv_validate" init "$@"
