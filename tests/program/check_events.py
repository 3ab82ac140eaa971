#!/usr/bin/env python3
"""Checks a --json run of the whole update against the event schema
(docs/events.md), the simulator's summaries and the run's log file.
Usage: check_events.py STREAM SIM_BEFORE SIM_AFTER LOGFILE
SIM_BEFORE: the summary of a simulator that was only read (its record as
sent); SIM_AFTER: the summary of the updated one."""
import json
import re
import sys

stream, sim_before, sim_after, logfile = sys.argv[1:5]
problems = []


def problem(text):
    problems.append(text)


TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
STAGES = {0: 1, 1: 2, 2: 3, 3: 4, 5: 5}
STATES = {"started", "uploaded", "verified", "skipped", "stopped"}
TYPES = {"log", "stage", "progress", "box", "plan", "result"}

events = []
for n, line in enumerate(open(stream, encoding="utf-8"), 1):
    try:
        e = json.loads(line)
    except ValueError:
        problem(f"line {n} is not JSON: {line!r}")
        continue
    if not isinstance(e, dict) or e.get("type") not in TYPES or not TIME.match(str(e.get("time", ""))):
        problem(f"line {n}: no known type or no ISO 8601 UTC time: {line!r}")
        continue
    events.append(e)

for e in events:
    t = e["type"]
    if t == "log" and not isinstance(e.get("text"), str):
        problem(f"log without text: {e}")
    if t == "stage" and not (e.get("stage") in STAGES and e.get("index") == STAGES[e["stage"]]
                             and isinstance(e.get("name"), str) and e.get("state") in STATES):
        problem(f"bad stage event: {e}")
    if t == "progress" and not (isinstance(e.get("bytes"), int) and isinstance(e.get("total"), int)
                                and 0 <= e["bytes"] <= e["total"] and "stage" in e):
        problem(f"bad progress event: {e}")
    if t == "box" and not all(isinstance(e.get(k), str) for k in ("caption", "text", "answer")):
        problem(f"bad box event: {e}")

results = [e for e in events if e["type"] == "result"]
if len(results) != 1 or events[-1]["type"] != "result":
    sys.exit(f"FAILED: one result, last: {len(results)} results, last {events[-1]['type'] if events else None}")
result = events[-1]
if result["exitCode"] != 0 or not isinstance(result["reason"], str):
    problem(f"result exit code or reason: {result['exitCode']} {result['reason']!r}")
unit = result["unit"]
for k in ("pn", "serial", "firmwareVersionBefore", "firmwareVersionAfter", "tsCodeBefore", "tsCodeAfter"):
    if k not in unit:
        problem(f"unit without {k}")
if unit.get("pn") != "QV47-02HCAF-123456" or unit.get("serial") != "123456":
    problem(f"unit: {unit}")
stages = result["stages"]
if [s["stage"] for s in stages] != [0, 1, 2, 3, 5] or any(s["result"] not in ("verified", "skipped") for s in stages):
    problem(f"result stages: {stages}")
# Each stage's last state event is its result.
for s in stages:
    states = [e["state"] for e in events if e["type"] == "stage" and e["stage"] == s["stage"]]
    if not states or states[0] != "started" or states[-1] != s["result"]:
        problem(f"stage {s['stage']}: states {states}, result {s['result']}")

# The uploads as the simulator received them, in order.
after = open(sim_after).read()
uploads = [(int(c, 16), int(n), int(k, 16)) for c, n, k in
           re.findall(r"^  upload \d+: command (0x[0-9A-F]+), (\d+) bytes, checksum (0x[0-9A-F]+): ok$", after, re.M)]
sent = [(int(s["command"], 16), s["size"], int(s["checksum"], 16)) for s in stages if s["result"] == "verified"]
if uploads != sent:
    problem(f"uploads: simulator {uploads}, result {sent}")


def padded(size):
    return (size + 511) // 512 * 512 + 512


for s in stages:
    if s["result"] != "verified":
        continue
    prog = [e for e in events if e["type"] == "progress" and e["stage"] == s["stage"]]
    want = 512 + padded(s["size"])
    if not prog or prog[-1]["total"] != want or prog[-1]["bytes"] != want:
        problem(f"stage {s['stage']}: last progress {prog[-1] if prog else None}, want {want} of {want}")
    if any(p["bytes"] < q["bytes"] for q, p in zip(prog, prog[1:]) if p["total"] == q["total"]):
        problem(f"stage {s['stage']}: progress went back")


def record(summary):
    rows = re.findall(r"^  ([0-9A-F]{3}):((?: [0-9A-F]{2}){16})$", open(summary).read(), re.M)
    return bytes(int(b, 16) for _, r in rows for b in r.split())


before_rec, after_rec = record(sim_before), record(sim_after)
if len(before_rec) != 512 or len(after_rec) != 512:
    sys.exit(f"FAILED: records of {len(before_rec)} and {len(after_rec)} bytes in the summaries")
# The scanner's answer is its record in a frame that carries the System Info
# command at 504: that is the record the updater received.
before_rec = before_rec[:504] + (0x00300000).to_bytes(4, "little") + before_rec[508:]
diff = {i for i in range(512) if before_rec[i] != after_rec[i]}
WIDTH = {"vendor": 40, "model": 40, "pn": 20, "unitMode": 20, "byte": 1}
covered = set()
for c in result["systemInfoChanges"]:
    w = WIDTH.get(c["field"], 4)
    span = set(range(c["offset"], c["offset"] + w))
    covered |= span
    if not span & diff:
        problem(f"change without a difference: {c}")
    if isinstance(c["new"], int) and w == 4:
        for rec, key in ((before_rec, "old"), (after_rec, "new")):
            v = int.from_bytes(rec[c["offset"]:c["offset"] + 4], "little", signed=c["field"] not in
                               ("recordCode", "recordSize", "stamp"))
            if v != c[key]:
                problem(f"{c['field']}: {key} {c[key]}, record {v}")
if diff - covered:
    problem(f"differences no change names: offsets {sorted(diff - covered)}")
if not result["systemInfoChanges"]:
    problem("no System Info changes")

# The log file ends with the report in words, as the result has it.
log = open(logfile, encoding="utf-8").read().splitlines()
marks = [i for i, l in enumerate(log) if l.endswith("  report:")]
if len(marks) != 1:
    problem(f"log file: {len(marks)} reports")
else:
    report = log[marks[0] + 1:]
    want = ["exit code 0" + (": " + result["reason"] if result["reason"] else "")]
    if report[:1] != want:
        problem(f"report begins {report[:1]}, want {want}")
    for i, s in enumerate(stages, 1):
        line = f"  stage {i} of 5 ({s['name']}): {s['result']}"
        if s["size"] is not None:
            line += f", command {s['command']}, {s['size']} bytes, checksum {s['checksum']}"
        if line not in report:
            problem(f"report lacks {line!r}")
    if f"System Info changes: {len(result['systemInfoChanges'])}" not in report:
        problem("report lacks the count of System Info changes")
    for c in result["systemInfoChanges"]:
        if not any(l.startswith(f"  {c['field']} at {c['offset']}: ") for l in report):
            problem(f"report lacks the change {c}")
    if not any(l.endswith("  update bootloader, gui resources, solution, FPGA done") for l in log):
        problem("the log file lacks the operator log")

for p in problems:
    print("FAILED:", p)
sys.exit(1 if problems else 0)
