#!/bin/sh
# Runs the ARA SDK's own test host (ARATestHost, from the ARA examples) on the built VST3 with the
# demo session's three mics: every test case it has, each of which must end without an ARA
# assertion or a crash. Exits 77 (skipped) when the test host is not on this machine.
#
# Usage: ara-test-host.sh PARLO.so SOURCE_DIR [ARATestHost]
set -u
plugin="$1"
source_dir="$2"
host="${3:-${PARLO_ARA_TEST_HOST:-$source_dir/../shared/ara/testhost/ARATestHost}}"

if [ ! -x "$host" ]; then
    echo "skipped: the ARA SDK's test host is not at $host (set PARLO_ARA_TEST_HOST to run it)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME"

"$source_dir/scripts/make-demo-session.sh" "$work/session" > "$work/demo.log" 2>&1 || { cat "$work/demo.log"; echo "the demo mics could not be made"; exit 1; }

"$host" -vst3 "$plugin" -file "$work/session/Host.wav" "$work/session/Maya.wav" "$work/session/Tom.wav" > "$work/out.txt" 2>&1
status=$?

cases="property.updates content.updates content.reading modification.cloning archiving split.archives drag.and.drop playback.rendering editor.view processing.algorithms saving.XML.chunks loading.XML.chunks"
missing=""
for c in $cases; do
    grep -q "\*\*\* testing .*$c" "$work/out.txt" || missing="$missing $c"
done

grep -E '\*\*\* testing|ARA_ASSERT|Render results|channel 0|skipping|not supported|No processing' "$work/out.txt"
if [ "$status" -ne 0 ] || grep -q 'ARA_ASSERT' "$work/out.txt" || [ -n "$missing" ]; then
    echo "---- the test host's whole output:"
    cat "$work/out.txt"
    echo "ARATestHost failed: exit status $status${missing:+, cases that did not run:$missing}"
    exit 1
fi
echo "ARATestHost: all 12 cases ran, no ARA assertion, exit status 0"
