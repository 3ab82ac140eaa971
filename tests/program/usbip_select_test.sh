#!/usr/bin/env bash
# Which scanner: the real program against the simulated scanner on a USB/IP
# server over loopback.
#   nimbrel-updater --list --usbip 127.0.0.1:PORT prints the scanner (server,
#   bus id, serial) and exits 0; against a server without scanners it exits 3.
#   nimbrel-updater -S --serial <a serial the server lacks> --usbip ... exits 3
#   and uploads nothing: no connect request reaches the scanner.
# Usage: usbip_select_test.sh PATH_TO_nimbrel-updater PATH_TO_nimbrel-scanner-sim
set -u
exe=$(readlink -f "$1")
simexe=$(readlink -f "$2")
work=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

start_sim() {
  "$simexe" --usbip-port 0 "$@" >sim.txt 2>&1 &
  sim=$!
  for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' sim.txt 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' sim.txt | head -n 1)
  check "simulator exports on a loopback port" '[ -n "$port" ]'
}
stop_sim() { kill $sim 2>/dev/null; wait $sim 2>/dev/null; sim=; }

start_sim
mkdir app && cd app
timeout 20 "$exe" --data-dir "$work/data" --list --usbip "127.0.0.1:$port" >list.txt 2>list-err.txt
rc=$?
check "--list exits 0 (rc $rc)" '[ $rc -eq 0 ]'
check "--list names the server, the bus id and the serial" \
  'grep -qx "scanner: USB/IP server 127.0.0.1:$port busid 1-1 serial 00000000051B unit ID 00000000051B" list.txt'
check "--list prints one line" '[ "$(wc -l <list.txt)" = 1 ]'

timeout 30 "$exe" --data-dir "$work/data" -S --serial 00000000051D --usbip "127.0.0.1:$port" >absent.txt 2>absent-err.txt
rc=$?
check "-S --serial with a serial the server lacks exits 3 (rc $rc)" '[ $rc -eq 3 ]'
check "no USB connect" '! grep -q "USB Connected" absent.txt'
check "the scanner got no connect request" '! grep -q "^connect request" ../sim.txt'
check "nothing uploaded" '! grep -q "upload" ../sim.txt'
check "no backup.dmp written" '[ ! -e backup.dmp ]'
cd ..
stop_sim

# A device whose serial carries no unit ID is no scanner.
start_sim --usb-serial none
timeout 20 "$exe" --data-dir "$work/data" --list --usbip "127.0.0.1:$port" >app/none.txt 2>app/none-err.txt
rc=$?
check "--list without a scanner exits 3 (rc $rc)" '[ $rc -eq 3 ]'
check "and says so" 'grep -qx "no scanner found" app/none.txt'
stop_sim

[ $fail -eq 0 ] || {
  for f in app/*.txt; do echo "--- $f"; cat "$f"; done
  echo "--- simulator"; cat sim.txt
}
exit $fail
