#!/usr/bin/env bash
# Sets up, builds and runs the converter: opens the window with a generated phone-like clip in its
# list. Without a display it converts the clip with the command line instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/bin/qv-make-fixtures build/fixtures >/dev/null
clip=build/fixtures/h263_amr.3gp
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/quorvendale "$clip"
fi
echo "No display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set):"
echo "converting $clip with quorvendale-cli instead."
build/bin/quorvendale-cli probe "$clip"
build/bin/quorvendale-cli convert -o build/converted "$clip"
echo "The AVI file is in $(pwd)/build/converted/"
