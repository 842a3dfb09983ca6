#!/bin/sh
# Installs, builds, makes a demo conversation and mixes it with parlo.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
./scripts/make-demo-session.sh build/demo/session
./build/parlo mix build/demo/session/*.wav --out build/demo/mixed --picture build/demo/window.png
echo "The mixed tracks and the mix are in build/demo/mixed, a picture of the window in build/demo/window.png."
