#!/usr/bin/env bash
# The real program against the simulated scanner over USB/IP, through a man
# in the middle that injects one fault (usbip_fault_proxy.py), silently and
# with a short stall limit: the run ends by itself within the limit plus 5 s
# of the fault (see below), with the exit code and the log line of what went
# wrong, says where it stopped, and leaves backup.dmp as it was before the
# fault (absent if the fault came before the first backup).
# Usage: usbip_fault_test.sh PATH_TO_nimbrel-updater PATH_TO_nimbrel-scanner-sim POINT FAULT EXIT_CODE LINE
# LINE is matched as the start of an operator-log line.
set -u
exe=$(readlink -f "$1")
simexe=$(readlink -f "$2")
point=$3
fault=$4
want_exit=$5
want_line=$6
here=$(dirname "$(readlink -f "$0")")
limit=2
work=$(mktemp -d)
sim=
proxy=
trap 'kill $sim $proxy 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

"$simexe" --usbip-port 0 --pn QV47-02HCAF-123456 --version 0x00010005 >sim.txt 2>&1 &
sim=$!
for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' sim.txt 2>/dev/null && break; sleep 0.1; done
simport=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' sim.txt | head -n 1)
check "the simulator exports on a loopback port" '[ -n "$simport" ]'

/usr/bin/python3 "$here/usbip_fault_proxy.py" "${simport:-1}" "$point" "$fault" >proxy.txt 2>&1 &
proxy=$!
for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' proxy.txt 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' proxy.txt | head -n 1)
check "the proxy listens on a loopback port" '[ -n "$port" ]'
[ $fail -eq 0 ] || { cat sim.txt proxy.txt; exit 1; }

# Watches backup.dmp: a copy of each new state it takes before the fault, so
# that the one at the fault can be compared with the one at the end.
mkdir data
start=$(now_ms)
timeout 100 "$exe" --data-dir "$work/data" -S --usbip "127.0.0.1:$port" --stall-limit $limit >out.txt 2>err.txt &
app=$!
fault_ms=
while kill -0 $app 2>/dev/null; do
  if [ -z "$fault_ms" ]; then
    if grep -q '^fault: ' proxy.txt; then
      fault_ms=$(now_ms)
    elif [ -f data/backup.dmp ] && ! cmp -s data/backup.dmp before.dmp; then
      cp data/backup.dmp before.dmp
    fi
  fi
  sleep 0.05
done
wait $app
code=$?
end=$(now_ms)
elapsed_ms=$((end - start))
echo "exit $code after $elapsed_ms ms"
check "the fault was injected" '[ -n "$fault_ms" ]'
if [ -n "$fault_ms" ]; then
  echo "fault after $((fault_ms - start)) ms; the run ended $((end - fault_ms)) ms after it"
  # The limit, plus: up to 1 s as the link's watch looks every half second;
  # 1 s for a silent run to close once it has ended; up to 1 s for the
  # USB/IP connection to drain at exit; the rest to spare on a loaded
  # machine. A send that the peer no longer takes holds none of it up.
  check "ended within the limit + 5 s of the fault" '[ $((end - fault_ms)) -le $((limit * 1000 + 5000)) ]'
fi
check "exit code $want_exit" '[ $code -eq $want_exit ]'
check "the log names it, once: $want_line" '[ "$(cut -c1-${#want_line} out.txt | grep -c -x -F -- "$want_line")" = 1 ]'
# The reason on standard error is the logged one: "WHAT during STAGE" in the
# log is "stopped at STAGE: WHAT" there; before a greeting it is WHAT alone.
logged=$(cut -c1-${#want_line} out.txt | grep -n -x -F -- "$want_line" | head -n 1 | cut -d: -f1)
what=$(sed -n "${logged:-0}p" out.txt 2>/dev/null)
named=$what
what=${what%% during stage *}
what=${what%%: the update stopped at stage *}
if [ $code -eq 5 ]; then
  check "it says where it stopped" 'grep -q "^nimbrel-updater: stopped at stage [1-5] of 5 (.*): " err.txt'
  if [ "$what" != "$named" ]; then
    check "and why: $what" 'grep "^nimbrel-updater: stopped at " err.txt | grep -q -F -- ": $what"'
  fi
elif [ $code -ne 0 ]; then
  check "it says why it stopped" 'grep -q -x -F -- "nimbrel-updater: $what" err.txt'
fi
if [ -f before.dmp ]; then
  check "backup.dmp is as it was before the fault" 'cmp -s before.dmp data/backup.dmp'
else
  check "no backup.dmp was written" '[ ! -e data/backup.dmp ]'
fi
[ $fail -eq 0 ] || { echo "--- updater"; cat out.txt err.txt; echo "--- proxy"; cat proxy.txt; echo "--- simulator"; cat sim.txt; }
exit $fail
