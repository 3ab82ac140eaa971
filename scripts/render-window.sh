#!/usr/bin/env bash
# Renders the main window to PNG files on Qt's offscreen platform: at start
# (compact), in the middle of an upload, while a verification phase waits
# for the scanner's answers, at the end of the update, after a stop, and in
# factory mode:
# scripts/render-window.sh [OUT_DIR] (default: shots/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/shots}
build=${BUILD_DIR:-$root/build}
mkdir -p "$out"
cmake --build "$build" --target render_window -j 2 >/dev/null
export QT_QPA_PLATFORM=offscreen
shots=()
for state in start upload verify end stopped factory; do
  mode=$state
  [ "$state" = start ] && mode=
  "$build/tests/render_window" "$out/main-window-$state.png" $mode
  shots+=("$out/main-window-$state.png")
done
echo "rendered: ${shots[*]}"
