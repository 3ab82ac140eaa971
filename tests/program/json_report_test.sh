#!/usr/bin/env bash
# The run's records from the real program against the simulated scanner on
# a USB/IP server over loopback:
#   1. --dry-run: the plan on standard output, nothing uploaded, no register
#      written, no backup.dmp, one log file; the simulator's record as it was
#      sent is kept for 3;
#   2. --dry-run --json: only JSON lines, a plan and a result with exit code 0;
#   3. -S --json, the whole update in real time: every line JSON and of its
#      type's schema, the stages as the run did them, the progress totals
#      against the sizes the simulator received, systemInfoChanges against
#      the diff of the record the simulator sent and the one it received,
#      and the log file's report against the "result" event.
# Usage: json_report_test.sh PATH_TO_nimbrel-updater PATH_TO_nimbrel-scanner-sim
set -u
exe=$(readlink -f "$1")
simexe=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY NIMBREL_TRACE
export QT_QPA_PLATFORM=offscreen
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
unit=(--pn QV47-02HCAF-123456 --version 0x00010005)

start_sim() {
  "$simexe" --usbip-port 0 --exit-after-session "$@" >"$simout" 2>&1 &
  sim=$!
  port=
  for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' "$simout" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' "$simout" | head -n 1)
}
stop_sim() {
  for _ in $(seq 1 50); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  kill "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  sim=
}
# Runs a copy of the updater in a fresh folder of its own; sets rc.
run_updater() {
  local dir=$1; shift
  rm -rf "$dir" && mkdir "$dir" && cp "$exe" "$dir/"
  (cd "$dir" && timeout 120 ./nimbrel-updater "$@" >out.txt 2>err.txt)
  rc=$?
}
show() { echo "--- updater"; cat "$1/out.txt" "$1/err.txt"; echo "--- simulator"; cat "$2"; }

echo "== dry run"
simout=sim-dry.txt
start_sim "${unit[@]}"
check "simulator exports on a loopback port" '[ -n "$port" ]'
run_updater dry -S -H --dry-run --usbip "127.0.0.1:$port"
stop_sim
check "exit code 0" '[ "$rc" = 0 ]'
check "the plan names the five stages" '[ "$(grep -c "^  stage [1-5] of 5 (" dry/out.txt)" = 5 ]'
check "the plan names the FPGA variant" 'grep -q "^  FPGA variant [123] (FPGARBFDATA[123]), chosen by step motor" dry/out.txt'
check "the plan lists both patches" 'grep -q "^  System Info, standard patch: [0-9]* fields$" dry/out.txt &&
  grep -q "^  System Info, hardware-option patch: [0-9]* fields$" dry/out.txt'
check "the simulator received no upload" 'grep -qx "uploads received: 0" sim-dry.txt'
check "the simulator received no register write" 'grep -qx "register writes received: 0" sim-dry.txt'
check "the session was ended" 'grep -q "^end of session" sim-dry.txt'
check "no backup.dmp" '[ ! -e dry/backup.dmp ] && [ ! -e dry/backups ]'
check "one log file, named by the serial" '[ "$(ls dry/logs | grep -c "^[0-9T]*Z-123456\.log$")" = 1 ] && [ "$(ls dry/logs | wc -l)" = 1 ]'
check "its path on standard error" 'grep -q "^run log: .*/logs/.*-123456\.log$" dry/err.txt'
[ $fail -eq 0 ] || { show dry sim-dry.txt; exit 1; }

echo "== dry run, JSON"
simout=sim-dryjson.txt
start_sim "${unit[@]}"
run_updater dryjson -S -H --dry-run --json --usbip "127.0.0.1:$port"
stop_sim
check "exit code 0" '[ "$rc" = 0 ]'
check "only JSON lines, a plan, a result last with exit code 0" 'python3 - dryjson/out.txt <<"PY"
import json, sys
events = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert any(e["type"] == "plan" and len(e["stages"]) == 5 for e in events), "no plan"
assert events[-1]["type"] == "result" and events[-1]["exitCode"] == 0 and events[-1]["dryRun"] is True, events[-1]
PY'
check "the simulator received no upload" 'grep -qx "uploads received: 0" sim-dryjson.txt'
[ $fail -eq 0 ] || { show dryjson sim-dryjson.txt; exit 1; }

echo "== the whole update, JSON"
simout=sim-json.txt
start_sim "${unit[@]}"
run_updater json -S -H --json --usbip "127.0.0.1:$port"
stop_sim
check "exit code 0" '[ "$rc" = 0 ]'
check "five uploads" 'grep -qx "uploads received: 5" sim-json.txt'
log=$(ls json/logs/*.log 2>/dev/null | head -n 1)
check "a log file" '[ -n "$log" ]'
check "the stream, the simulator and the log file agree" \
  'python3 "$here/check_events.py" json/out.txt sim-dry.txt sim-json.txt "$log"'
[ $fail -eq 0 ] || { show json sim-json.txt; exit 1; }
exit $fail
