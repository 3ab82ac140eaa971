#!/usr/bin/env bash
# The real program against a TCP peer that misbehaves (tcp_fault_peer.py),
# silently and with a short stall limit: the run ends by itself within the
# limit plus 5 s, with the exit code and the log line of what went wrong,
# and leaves no backup.dmp behind.
# Usage: ethernet_fault_test.sh PATH_TO_nimbrel-updater MODE EXIT_CODE LINE
set -u
exe=$(readlink -f "$1")
mode=$2
want_exit=$3
want_line=$4
here=$(dirname "$(readlink -f "$0")")
limit=2
work=$(mktemp -d)
trap 'kill $peer $app 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

/usr/bin/python3 "$here/tcp_fault_peer.py" "$mode" 10 >peer.txt 2>&1 &
peer=$!
for _ in $(seq 1 100); do grep -q '^listening on 127.0.0.1:' peer.txt 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' peer.txt | head -n 1)
check "the peer listens on a loopback port" '[ -n "$port" ]'

mkdir app && cd app
start=$(date +%s%N)
# The silent connect comes a second after start; the bound is a safety net.
timeout 30 "$exe" --data-dir "$work/data" -S --ethernet "127.0.0.1:$port" --stall-limit $limit >out.txt 2>err.txt
code=$?
app=
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "exit $code after $elapsed_ms ms"
check "exit code $want_exit" '[ $code -eq $want_exit ]'
check "ended within 1 s + the limit + 5 s" '[ $elapsed_ms -le $((1000 + limit * 1000 + 5000)) ]'
check "the log names it: $want_line" 'grep -qxF "$want_line" out.txt'
check "it is said once" '[ "$(grep -cxF "$want_line" out.txt)" = 1 ]'
check "no backup.dmp was written" '[ ! -e "$work/data/backup.dmp" ]'
[ $fail -eq 0 ] || { echo "--- updater"; cat out.txt err.txt; echo "--- peer"; cat ../peer.txt; }
exit $fail
