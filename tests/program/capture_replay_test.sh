#!/usr/bin/env bash
# A USB capture of a whole unattended update, and the simulator playing it
# back to a fresh updater, all in real time over USB/IP on loopback:
#   1. nimbrel-updater -S -H --usbip 127.0.0.1:PORT --capture capture.pcap
#      against the simulated scanner: exit code 0; tshark reads the file
#      with no malformed packet, and the bulk OUT bytes it counts on the data
#      endpoint are those the simulator received;
#   2. nimbrel-scanner-sim --replay capture.pcap against a fresh updater:
#      the same exit code, the same uploads, the whole capture played;
#   3. the capture with one byte of one recorded bulk OUT transfer changed:
#      the replay reports the divergence at that transfer and byte;
#   4. the capture cut off (whole packets left out, or a file cut in the
#      middle of a record): the replay ends with a clear message, no hang.
# The whole update is captured once; the replays reuse the file.
# Usage: capture_replay_test.sh UPDATER SIMULATOR CAPTURE_EDIT
set -u
exe=$(readlink -f "$1")
simexe=$(readlink -f "$2")
edit=$(readlink -f "$3")
work=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

# Starts the simulator with the given options, its output in $1; sets sim and port.
start_sim() {
  local log=$1
  shift
  "$simexe" --usbip-port 0 "$@" >"$log" 2>&1 &
  sim=$!
  port=
  for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' "$log" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (usbip)$/\1/p' "$log" | head -n 1)
}
# Waits (bounded) for the simulator to end; sets simrc (124 when it had to be killed).
stop_sim() {
  simrc=124
  for _ in $(seq 1 100); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$sim" 2>/dev/null; then
    kill "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
  else
    wait "$sim"
    simrc=$?
  fi
  sim=
}
# Runs a copy of the updater in the fresh folder $1 (it writes backup.dmp
# beside itself) with the remaining arguments; sets rc. While another
# instance of the program runs on the machine (exit code 6, before it has
# touched the link), it tries again, for at most a minute.
run_updater() {
  local dir=$1
  shift
  for _ in $(seq 1 30); do
    rm -rf "$dir" && mkdir "$dir" && cp "$exe" "$dir/"
    (cd "$dir" && timeout 90 ./nimbrel-updater -S -H --usbip "127.0.0.1:$port" "$@" >out.txt 2>err.txt)
    rc=$?
    [ "$rc" = 6 ] || break
    sleep 2
  done
}
uploads() { sed -n -E 's/^(replay: |  )upload [0-9]+: command (0x[0-9A-F]+), ([0-9]+) bytes, checksum (0x[0-9A-F]+).*/\2 \3 \4/p' "$1"; }
dump() { for f in "$@"; do echo "--- $f"; cat "$f"; done; }

echo "== a whole update, captured"
start_sim sim.txt --exit-after-session --pn QV47-02HCAF-123456 --version 0x00010005
check "simulator exports on a loopback port" '[ -n "$port" ]'
run_updater app --capture "$work/capture.pcap"
stop_sim
check "exit code 0" '[ "$rc" = 0 ]'
check "five uploads, every verdict good" '[ "$(grep -c "^  upload [0-9]*: .*: ok$" sim.txt)" = 5 ]'
check "a capture was written" '[ -s capture.pcap ]'
tshark -r capture.pcap >tshark.txt 2>tshark.err
check "tshark reads it" '[ $? = 0 ] && [ "$(wc -l <tshark.txt)" -gt 20 ]'
check "as USB (usbmon) transfers" 'grep -q "URB_BULK out" tshark.txt && grep -q "GET DESCRIPTOR Response" tshark.txt'
check "no malformed packet" '[ "$(tshark -r capture.pcap -Y _ws.malformed 2>/dev/null | wc -l)" = 0 ] && ! grep -qi malformed tshark.txt'
# urb_type 67 is a completion ('C'), 83 a submission ('S').
counted=$(tshark -r capture.pcap -Y 'usb.transfer_type == 0x03 && usb.endpoint_address == 0x01 && usb.urb_type == 67 && usb.urb_status == 0' \
  -T fields -e usb.urb_len 2>/dev/null | awk '{s += $1} END {print s + 0}')
received=$(sed -n 's/^bulk OUT bytes received: \([0-9]*\)$/\1/p' sim.txt)
echo "bulk OUT bytes on endpoint 0x01: tshark $counted, simulator $received"
check "tshark's bulk OUT bytes are what the simulator received" '[ -n "$received" ] && [ "$counted" = "$received" ] && [ "$counted" -gt 1000000 ]'
uploads sim.txt >uploads.txt
tshark -r capture.pcap -q -z io,stat,0 2>/dev/null  # the capture summed up, for the log
[ $fail -eq 0 ] || { dump app/out.txt app/err.txt sim.txt tshark.err; exit 1; }

echo "(${SECONDS} s)"
echo "== the capture played back to a fresh updater"
start_sim replay.txt --replay capture.pcap --replay-idle-ms 20000
run_updater replay
stop_sim
check "the same exit code" '[ "$rc" = 0 ]'
check "the whole capture was played" 'grep -q "^replay: the whole capture was played" replay.txt && [ "$simrc" = 0 ]'
uploads replay.txt >replayed.txt
check "the same uploads (command, size, checksum)" '[ -s uploads.txt ] && cmp -s uploads.txt replayed.txt'
check "no divergence" '! grep -q divergence replay.txt'
[ $fail -eq 0 ] || { dump replay/out.txt replay/err.txt replay.txt uploads.txt replayed.txt; exit 1; }

echo "(${SECONDS} s)"
echo "== one recorded transfer changed"
# The 12th bulk OUT submission on the data endpoint: a frame of the second
# stage's conversation; byte 100 of its data (the record's 64-byte header first).
packet=$(tshark -r capture.pcap -Y 'usb.transfer_type == 0x03 && usb.endpoint_address == 0x01 && usb.urb_type == 83' \
  -T fields -e frame.number 2>/dev/null | sed -n 12p)
"$edit" capture.pcap changed.pcap "$packet" $((64 + 100))
check "the changed capture was made (packet $packet)" '[ $? = 0 ] && [ -n "$packet" ]'
start_sim changed.txt --replay changed.pcap --replay-idle-ms 20000
run_updater changed
stop_sim
grep '^replay: ' changed.txt | grep -v '^replay: upload' | head -n 4
check "the replay ends with the divergence (exit 3)" '[ "$simrc" = 3 ]'
check "at the changed transfer" 'grep -Eq "^replay: divergence at transfer [0-9]+ of [0-9]+ \(capture packets $packet and [0-9]+\), stage" changed.txt'
check "at the changed byte" 'grep -q "the first difference is at byte 100$" changed.txt'
check "with the bytes around it" 'grep -q "^replay:   expected \[84..116): " changed.txt && grep -q "^replay:   received \[84..116): " changed.txt'
check "the updater ended too" '[ "$rc" != 124 ]'
[ $fail -eq 0 ] || { dump changed/out.txt changed/err.txt changed.txt; exit 1; }

echo "(${SECONDS} s)"
echo "== a capture cut off"
total=$(wc -l <tshark.txt)
editcap -r capture.pcap cut-packets.pcap "1-$((total / 5))" 2>/dev/null
head -c $(($(stat -c %s capture.pcap) / 4)) capture.pcap >cut-file.pcap
for cut in cut-packets cut-file; do
  start=$(date +%s)
  start_sim "$cut.txt" --replay "$cut.pcap" --replay-idle-ms 5000
  run_updater "$cut"
  stop_sim
  grep '^replay: ' "$cut.txt" | grep -v '^replay: upload' | head -n 3
  check "$cut: the replay ends at the end of the capture (exit 4 or 5)" '[ "$simrc" = 4 ] || [ "$simrc" = 5 ]'
  check "$cut: with a message that says where" 'grep -Eq "^replay: (the capture (ends|is cut off) at packet [0-9]+|no request from the updater)" "$cut.txt"'
  check "$cut: the updater ended, not with 0" '[ "$rc" != 0 ] && [ "$rc" != 124 ]'
  check "$cut: within a minute ($(($(date +%s) - start)) s)" '[ $(($(date +%s) - start)) -lt 60 ]'
done
grep -q "cut off after packet" cut-file.txt || { echo "FAILED: cut-file: the replay says the file is cut off"; fail=1; }
[ $fail -eq 0 ] || dump cut-packets.txt cut-file.txt cut-packets/out.txt cut-file/out.txt
exit $fail
