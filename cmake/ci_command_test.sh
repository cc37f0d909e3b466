#!/bin/sh
# ci_command_test.sh SOURCE: the test command of docs/testing.md (its sh
# block under "## The CI command") is the one .ci/run runs, which .ci/run
# reads from README.md, the copy users take.
set -u
source=$1
ci=$(bash "$source/.ci/run" --print) || { echo "FAIL: .ci/run --print: exit $?"; exit 1; }
docs=$(awk '
    /^## / { section = ($0 == heading) }
    section && /^```sh$/ { blocks++; inside = 1; next }
    inside && /^```$/ { inside = 0; next }
    inside && blocks == 1 { print }
    END { if (blocks != 1) { print "docs/testing.md: " blocks + 0 " sh blocks under \"" heading "\", expected 1" > "/dev/stderr"; exit 1 } }
' heading='## The CI command' "$source/docs/testing.md") || { echo "FAIL: docs/testing.md has no single test command"; exit 1; }
if [ -z "$ci" ] || [ "$docs" != "$ci" ]; then
    printf 'FAIL: docs/testing.md'"'"'s test command is not the one .ci/run runs (README.md'"'"'s)\n  expected: %s\n  actual:   %s\n' "$ci" "$docs"
    exit 1
fi
echo "ci_command: ok"
