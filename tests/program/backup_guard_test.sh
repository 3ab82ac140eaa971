#!/usr/bin/env bash
# An unattended run by the real program against the simulated scanner
# (two processes, USB/IP over loopback) whose backup cannot be written:
# the data folder (the program's own folder) holds another unit's
# backup.dmp, and where the copies of the records go (backups/) stands a
# plain file, which refuses the copy for root as for anyone. The run must
# end with 5 and a line on standard error saying where and why, the
# simulator must have received no System Info upload and still hold its
# own part number. Then --bogus and -H alone end with 2.
# Usage: backup_guard_test.sh PATH_TO_nimbrel-updater PATH_TO_nimbrel-scanner-sim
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

"$simexe" --usbip-port 0 --exit-after-session --pn QV47-02HCAF-123456 --version 0x00010005 >sim.txt 2>&1 &
sim=$!
for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' sim.txt 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' sim.txt | head -n 1)
check "simulator exports on a loopback port" '[ -n "$port" ]'

mkdir app && cp "$exe" app/
# Another unit's record: 512 bytes, its part number at offset 100.
printf '%512s' '' | tr ' ' '\0' >app/backup.dmp
printf 'SoF\0' | dd of=app/backup.dmp conv=notrunc status=none
printf 'QV47-01CH00-999999' | dd of=app/backup.dmp bs=1 seek=100 conv=notrunc status=none
: > app/backups
(cd app && timeout 60 ./nimbrel-updater -S -H --usbip "127.0.0.1:$port" >out.txt 2>err.txt)
rc=$?
for _ in $(seq 1 50); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; sim=

check "exit code 5" '[ "$rc" = 5 ]'
check "standard error says where and why" \
  'grep -q "^nimbrel-updater: stopped at stage 1 of 5 (boot loader): can.t keep a copy of the System Info: " app/err.txt'
check "the log names the reason" 'grep -q "^can.t keep a copy of the System Info: .*: the update stopped at stage 1 of 5 (boot loader)$" app/out.txt'
check "no System Info upload" '! grep -q "^  upload [0-9]*: command 0x00300000" sim.txt'
check "the simulator holds its own part number" \
  'grep -q "^system info now held: part number QV47-02HCAF-123456," sim.txt'
# backup.dmp itself could be written: it now holds the unit's own record.
check "backup.dmp holds the unit's own record" \
  '[ "$(dd if=app/backup.dmp bs=1 skip=100 count=18 status=none)" = QV47-02HCAF-123456 ]'

(cd app && timeout 20 ./nimbrel-updater --bogus >out2.txt 2>err2.txt)
rc=$?
check "--bogus: exit code 2" '[ "$rc" = 2 ]'
check "--bogus: named, with a usage line" \
  'grep -qx "nimbrel-updater: unknown option '"'"'--bogus'"'"'" app/err2.txt && grep -q "^usage: " app/err2.txt'
(cd app && timeout 20 ./nimbrel-updater -H >out3.txt 2>err3.txt)
rc=$?
check "-H alone: exit code 2" '[ "$rc" = 2 ] && grep -q "needs -S" app/err3.txt'

[ $fail -eq 0 ] || { echo "--- updater"; cat app/out.txt app/err.txt; echo "--- simulator"; cat sim.txt; }
exit $fail
