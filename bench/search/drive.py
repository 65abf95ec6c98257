#!/usr/bin/env python3
"""Driver of bench/search/run.sh: makes the workspace and times the runs.

  drive.py --scratch DIR --entries N --runs K LABEL=VANTRY...

Under DIR: ws/big with N empty files named f0000000..., and per program its
own data and config folders holding a config.json that confirms ws. Each run
is one `vantry -mode stdio` under /usr/bin/time -v that gets initialize,
notifications/initialized and one tools/call start_search {path: ws/big,
pattern: "nomatch"} (searchType added when given) on standard input, and the
end of input once the search has answered.
"""
import argparse
import json
import os
import re
import secrets
import select
import statistics
import subprocess
import sys
import time

RUN_TIMEOUT_S = 120  # a run that takes longer ends the benchmark


def make_entries(big, n):
    os.makedirs(big)
    width = max(7, len(str(n - 1)))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    t0 = time.perf_counter()
    fd = os.open(big, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(n):
            os.close(os.open(f"f{i:0{width}d}", flags, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    return time.perf_counter() - t0


def write_config(base, ws):
    dirs = {k: os.path.join(base, k) for k in ("data", "xdg", "home")}
    for d in dirs.values():
        os.makedirs(d)
    config = {
        "strict_whitelist_mode": True,
        "file_tools_enabled": True,
        "terminal_tools_enabled": True,
        "high_risk_tools_enabled": False,
        "workspace_whitelist": [ws],
        "workspace_confirmed": True,
        "dangerous_command_blocking": True,
        "secret_path": secrets.token_hex(24),
    }
    with open(os.path.join(dirs["data"], "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    return dirs


def session_input(path, search_type):
    args = {"path": path, "pattern": "nomatch"}
    if search_type:
        args["searchType"] = search_type
    msgs = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "bench-search", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "start_search", "arguments": args}},
    ]
    return "".join(json.dumps(m) + "\n" for m in msgs).encode()


def parse_time_v(text):
    def field(name):
        m = re.search(r"^\s*" + re.escape(name) + r": (.*)$", text, re.M)
        return m.group(1).strip() if m else None

    wall = field("Elapsed (wall clock) time (h:mm:ss or m:ss)")
    secs = 0.0
    for part in wall.split(":"):
        secs = secs * 60 + float(part)
    return {
        "time_wall_s": secs,
        "rss_kib": int(field("Maximum resident set size (kbytes)")),
        "user_s": float(field("User time (seconds)")),
        "sys_s": float(field("System time (seconds)")),
        "exit": int(field("Exit status")),
    }


def answer_of(stdout):
    """visited, truncated, number of results and isError of the search's answer."""
    for line in stdout.decode(errors="replace").splitlines():
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg.get("id") != 2:
            continue
        if "error" in msg:
            return {"error": msg["error"]}
        result = msg["result"]
        text = result["content"][0]["text"]
        try:
            body = json.loads(text)
        except ValueError:
            return {"isError": result.get("isError"), "text": text[:200]}
        return {"visited": body.get("visited"), "truncated": body.get("truncated"),
                "results": len(body.get("results", [])), "isError": result.get("isError", False)}
    return {"missing": True}


def run_once(vantry, dirs, payload, scratch):
    """One session. Standard input stays open until the search has answered:
    the end of input cancels whatever is still running."""
    timefile = os.path.join(scratch, "time.txt")
    errfile = os.path.join(scratch, "stderr.txt")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": dirs["home"],
           "HALVARD_DATA_DIR": dirs["data"], "XDG_CONFIG_HOME": dirs["xdg"]}
    load = open("/proc/loadavg").read().split()[0]
    deadline = time.monotonic() + RUN_TIMEOUT_S
    t0 = time.perf_counter()
    with open(errfile, "wb") as err:
        p = subprocess.Popen(["/usr/bin/time", "-v", "-o", timefile, vantry, "-mode", "stdio"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env)
        p.stdin.write(payload)
        p.stdin.flush()
        out = b""
        fd = p.stdout.fileno()
        while answer_of(out).get("missing"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                p.kill()
                p.wait()
                raise RuntimeError(f"{vantry}: no answer within {RUN_TIMEOUT_S} s")
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break  # ended without answering
            out += chunk
        answered = time.perf_counter()
        p.stdin.close()
        out += p.stdout.read()
        p.wait(timeout=max(deadline - time.monotonic(), 1))
    wall = time.perf_counter() - t0
    with open(timefile) as f:
        r = parse_time_v(f.read())
    r["wall_s"] = wall
    r["answer_s"] = answered - t0
    r["load1"] = load
    r["answer"] = answer_of(out)
    if p.returncode != 0 or "visited" not in r["answer"]:
        with open(errfile, errors="replace") as f:
            r["stderr"] = f.read()[-2000:]
    return r


def fmt(r):
    a = r["answer"]
    ans = (f"visited {a['visited']} truncated {str(a['truncated']).lower()} results {a['results']}"
           if "visited" in a else f"answer {json.dumps(a)[:200]}")
    return (f"wall {r['wall_s'] * 1000:8.1f} ms  (answer at {r['answer_s'] * 1000:8.1f} ms)  peak RSS {r['rss_kib'] / 1024:7.1f} MiB  "
            f"user {r['user_s']:5.2f} s  sys {r['sys_s']:5.2f} s  exit {r['exit']}  {ans}  (load {r['load1']})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--entries", type=int, required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--search-type", default="", help='searchType argument ("files": names only); none by default')
    ap.add_argument("programs", nargs="+", help="LABEL=PATH of vantry")
    opts = ap.parse_args()
    programs = [p.split("=", 1) for p in opts.programs]

    ws = os.path.join(opts.scratch, "ws")
    big = os.path.join(ws, "big")
    secs = make_entries(big, opts.entries)
    print(f"workspace: {big} with {opts.entries} empty files, made in {secs:.1f} s", flush=True)
    payload = session_input(big, opts.search_type)
    dirs = {label: write_config(os.path.join(opts.scratch, f"p{i}"), ws) for i, (label, _) in enumerate(programs)}
    print(f"machine: {os.cpu_count()} cores, load {open('/proc/loadavg').read().strip()}", flush=True)

    results = {label: [] for label, _ in programs}
    failed = False
    for rnd in range(opts.runs + 1):
        name = "uncounted" if rnd == 0 else f"round {rnd}"
        for label, vantry in programs:
            r = run_once(vantry, dirs[label], payload, opts.scratch)
            print(f"{name:9}  {label:28} {fmt(r)}", flush=True)
            if "stderr" in r:
                failed = True
                print(r["stderr"], file=sys.stderr)
            if rnd > 0:
                results[label].append(r)

    what = f"searchType {opts.search_type!r}" if opts.search_type else "no searchType (contents)"
    print(f"\nmedians of {opts.runs} runs, {opts.entries} entries in one directory, {what}:")
    for label, _ in programs:
        rs = results[label]
        answers = sorted({json.dumps(r["answer"], sort_keys=True) for r in rs})
        print(f"  {label:28} wall {statistics.median(r['wall_s'] for r in rs) * 1000:8.1f} ms"
              f" (range {min(r['wall_s'] for r in rs) * 1000:.1f}-{max(r['wall_s'] for r in rs) * 1000:.1f})"
              f"  answer at {statistics.median(r['answer_s'] for r in rs) * 1000:8.1f} ms"
              f"  peak RSS {statistics.median(r['rss_kib'] for r in rs) / 1024:7.1f} MiB"
              f"  user+sys {statistics.median(r['user_s'] + r['sys_s'] for r in rs):.2f} s"
              f"  answers: {'; '.join(answers)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
