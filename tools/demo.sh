#!/bin/sh
# Runs the search standalone in a fresh folder and shows what it printed.
set -e
BUILD=${1:-build}
TOP=$(pwd)
RUN=$TOP/demo
rm -rf "$RUN" && mkdir -p "$RUN"
cd "$RUN"
"$TOP/$BUILD/bin/corvane" -standalone || status=$?
echo "corvane ended with status ${status:-0}; its messages (stderr.txt):"
cat stderr.txt
