#!/bin/sh
# script_validator's compare script (see cv_validate_init).
exec "$(dirname "$0")/cv_validate" compare "$@"
