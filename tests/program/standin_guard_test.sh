#!/usr/bin/env bash
# A build that carries stand-in images, against the simulator exported on
# USB/IP over loopback under another product string (as a real unit would
# be): the unattended run is refused with exit 7 before any upload; with
# --allow-stand-in-images it updates the unit. A build with the maker's
# images refuses nothing.
# Usage: standin_guard_test.sh PATH_TO_nimbrel-updater PATH_TO_nimbrel-scanner-sim
set -u
exe=$(readlink -f "$1")
simexe=$(readlink -f "$2")
work=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

start_sim() {
  "$simexe" --usbip-port 0 --exit-after-session --usb-product "Imaging Plate Scanner" \
    --pn QV47-02HCAF-123456 --version 0x00010005 >sim.txt 2>&1 &
  sim=$!
  port=
  for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' sim.txt 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' sim.txt | head -n 1)
}
stop_sim() {
  for _ in $(seq 1 50); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  kill "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  sim=
}
run_updater() {
  rm -rf app && mkdir app && cp "$exe" app/
  (cd app && timeout 120 ./nimbrel-updater -S -H --usbip "127.0.0.1:$port" "$@" >out.txt 2>err.txt)
  rc=$?
}

standin=0
"$exe" --version | grep -q "  stand-in$" && standin=1

echo "== a unit that is not the simulator"
start_sim
check "simulator exports on a loopback port" '[ -n "$port" ]'
run_updater
stop_sim
if [ $standin = 1 ]; then
  check "exit code 7" '[ "$rc" = 7 ]'
  check "nothing uploaded" 'grep -qx "uploads received: 0" sim.txt'
  check "the refusal on standard error" \
    'grep -q "^nimbrel-updater: refused before stage 1 of 5 (boot loader): this updater carries stand-in images" app/err.txt'
  check "said once at start" '[ "$(grep -c "stand-in images; it sends them to the simulator only" app/err.txt)" = 1 ]'
else
  check "maker's images: exit code 0" '[ "$rc" = 0 ]'
fi
[ $fail -eq 0 ] || { echo "--- updater"; cat app/out.txt app/err.txt; echo "--- simulator"; cat sim.txt; exit 1; }

if [ $standin = 1 ]; then
  echo "== the same unit, stand-ins allowed"
  start_sim
  run_updater --allow-stand-in-images
  stop_sim
  check "exit code 0" '[ "$rc" = 0 ]'
  check "five uploads" 'grep -qx "uploads received: 5" sim.txt'
  [ $fail -eq 0 ] || { echo "--- updater"; cat app/out.txt app/err.txt; echo "--- simulator"; cat sim.txt; }
fi
exit $fail
