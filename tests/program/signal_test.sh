#!/usr/bin/env bash
# SIGTERM in the middle of an unattended update's GUI-resource upload, by
# the real program over USB/IP against the simulated scanner: the program
# closes as its close box does, once the upload's sends have ended (the
# scanner logs the end of the session, the link is closed), ends with 143,
# and the next run starts and greets the scanner again.
# Usage: signal_test.sh PATH_TO_nimbrel-updater PATH_TO_nimbrel-scanner-sim
set -u
exe=$(readlink -f "$1")
simexe=$(readlink -f "$2")
work=$(mktemp -d)
sim=
app=
trap '[ -n "$app" ] && kill $app 2>/dev/null; [ -n "$sim" ] && kill $sim 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

"$simexe" --usbip-port 0 --pn QV47-02HCAF-123456 --version 0x01000078 >sim.txt 2>&1 &
sim=$!
for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' sim.txt 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' sim.txt | head -n 1)
check "simulator exports on a loopback port" '[ -n "$port" ]'

mkdir app && cp "$exe" app/ && cd app
NIMBREL_TRACE=1 ./nimbrel-updater -S -H --usbip "127.0.0.1:$port" --stall-limit 5 >out.txt 2>err.txt &
app=$!
# The GUI resources are the second upload: the signal comes once it is under way.
for _ in $(seq 1 300); do grep -q '^upload::1$' out.txt 2>/dev/null && break; sleep 0.1; done
check "the GUI upload started" 'grep -qx "upload::1" out.txt'
sleep 0.5
kill -TERM $app
code=
for _ in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
wait $app
code=$?
app=
check "exit code 143" '[ "$code" = 143 ]'
# The close lets the upload's sends finish, so that its end-of-session
# frame reaches the scanner as a frame and not as upload data; then the
# updater closes the link.
check "the close waited for the upload's sends" 'grep -q "^close: the sends under way finish first" err.txt'
check "the upload arrived whole" 'grep -q "^upload end command=0x00400000 .*: ok$" ../sim.txt'
check "the scanner was told the session ends" 'grep -q "^end of session " ../sim.txt'
check "the end of session came after the upload" '[ "$(grep -n "^end of session " ../sim.txt | head -n 1 | cut -d: -f1)" -gt "$(grep -n "^upload end command=0x00400000" ../sim.txt | head -n 1 | cut -d: -f1)" ]'
check "then the link was closed" 'grep -q "^link down" ../sim.txt'
check "the close ran: locks released, link closed" 'grep -q "close by signal 15" err.txt'


# The next run starts: the locks were released and the scanner greets again.
timeout 20 ./nimbrel-updater --usbip "127.0.0.1:$port" >out2.txt 2>err2.txt &
app=$!
for _ in $(seq 1 100); do grep -q '^Greeting::' out2.txt 2>/dev/null && break; sleep 0.1; done
check "the next run greets the scanner" 'grep -q "^Greeting::" out2.txt'
kill -INT $app
wait $app
code2=$?
app=
check "SIGINT ends the next run with 130" '[ "$code2" = 130 ]'
[ $fail -eq 0 ] || { echo "--- updater"; cat out.txt err.txt; echo "--- next run"; cat out2.txt err2.txt; echo "--- simulator"; cat ../sim.txt; }
exit $fail
