#!/usr/bin/env python3
"""The history commands over a full history, measured through fv-dispatch.

Builds a private configuration folder with 20 jobs and a history.json at its
caps (10,000 records of 200 copied paths, 500 per job, about 127 MB), then
drives one or more fv-dispatch programs over it, each in fresh processes, and
prints every figure of each program side by side (medians of --rounds):

  first per-job   a fresh process's first get_backup_history for one job
  later per-job   the next 19 jobs' listings in the same process, one at a time
  all records     a fresh process's listing of every record, answer read whole
  all, again      the same listing once more in that process
  boot pattern    a fresh process given the page's 20 per-job calls at once:
                  wall time until the last answer, the process's peak RSS
                  (VmHWM), its RSS once answered (the kept parse and the
                  program) and CPU seconds
  health summary  get_health_summary after the listings

Give the program of today's tree with --baseline to see both in one run:

  python3 bench/history_dispatch_bench.py \
      --dispatch build-bench/native/tests/dispatch/fv-dispatch \
      --baseline build-base/native/tests/dispatch/fv-dispatch --rounds 3
"""

import argparse
import fcntl
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

JOBS = 20
RECORDS = 10_000
PATHS = 200
PAGE_LIMIT = 500  # what the page asks for each job
F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ, named only from Python 3.10 on


def record(i):
    job = i % JOBS
    # Every 50th pair of records shares its start time, so ties are listed.
    second = i - (i % 2 if i % 50 == 0 else 0)
    started = "2025-01-%02dT%02d:%02d:%02d.%06d+00:00" % (
        1 + second // 86400 % 28, second // 3600 % 24, second // 60 % 60, second % 60, second)
    return {
        "id": "00000000-0000-4000-8000-%012d" % i,
        "jobId": "job-%d" % job,
        "jobName": "Documents %d" % job,
        "startedAt": started,
        "completedAt": None if i % 7 == 0 else started,
        "durationSecs": 12,
        "backupType": "manual",
        "status": "success" if i % 5 else "partial_failure",
        "filesCopied": PATHS,
        "filesSkipped": 3,
        "errorsCount": 0 if i % 5 else 1,
        "errorMessages": [] if i % 5 else ["Failed to copy /home/user/x: Permission denied"],
        "copiedFiles": ["/home/user/Documents/projects/report-%d/chapter.txt" % p
                        for p in range(PATHS)],
        "sourcePath": "/home/user/Documents",
        "destinationPath": None if i % 11 == 0 else "/media/user/Backup/Documents",
        "cloudFilesUploaded": 0,
        "bytesCopied": None if i % 13 == 0 else 123456789,
    }


def make_config_home(root):
    folder = os.path.join(root, "FerroVane")
    os.makedirs(folder, exist_ok=True)
    jobs = [{"id": "job-%d" % j, "name": "Documents %d" % j,
             "source_path": "/home/user/Documents"} for j in range(JOBS)]
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"version": 3, "jobs": jobs}, f, indent=2)
    with open(os.path.join(folder, "history.json"), "w") as f:
        json.dump({"version": 1, "records": [record(i) for i in range(RECORDS)]}, f,
                  indent=2, ensure_ascii=False)
    return os.path.getsize(os.path.join(folder, "history.json"))


def rss_mib(pid, key="VmHWM"):
    """The peak (VmHWM) or current (VmRSS) resident size of a process."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def minor_faults(pid):
    return int(stat_fields(pid)[7])


class Dispatch:
    """One fv-dispatch process; requests are lines, answers are read whole."""

    def __init__(self, program, config_home):
        env = dict(os.environ, XDG_CONFIG_HOME=config_home, FERROVANE_LOG="error")
        # Buffered: an unbuffered pipe's readline() reads one byte per system
        # call, which would time this script rather than the program.
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, bufsize=1 << 20)
        self.next_id = 0

    def send(self, cmd, args):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return self.next_id

    def answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("fv-dispatch ended early")
        return line

    def call(self, cmd, args):
        start = time.perf_counter()
        self.send(cmd, args)
        line = self.answer()
        elapsed = time.perf_counter() - start
        if b'"error"' in line[:200]:
            raise RuntimeError(line[:300].decode(errors="replace"))
        return elapsed, line

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.wait()


def job_args(job, limit=PAGE_LIMIT):
    return {"jobId": "job-%d" % job, "limit": limit}


def one_round(program, home, answers):
    """Figures of one round; `answers` gathers a digest of every answer line."""
    figures = {}
    d = Dispatch(program, home)
    figures["first per-job (limit 500)"], line = d.call("get_backup_history", job_args(0))
    answers.update(line)
    later = []
    for j in range(1, JOBS):
        elapsed, line = d.call("get_backup_history", job_args(j))
        later.append(elapsed)
        answers.update(line)
    figures["later per-job (limit 500)"] = statistics.median(later)
    later50 = [d.call("get_backup_history", job_args(j, 50))[0] for j in range(JOBS)]
    figures["later per-job (limit 50)"] = statistics.median(later50)
    figures["health summary"], line = d.call("get_health_summary", {})
    answers.update(line)
    d.close()

    d = Dispatch(program, home)
    figures["all records"], line = d.call("get_backup_history", {})
    figures["answer size (MB)"] = len(line) / 1e6
    answers.update(line)
    figures["all records, again"], _ = d.call("get_backup_history", {})
    d.close()

    figures.update(boot_pattern(program, home))
    return figures


def boot_pattern(program, home):
    """The page's start: a fresh process given the 20 per-job calls at once.

    Wall time runs from just before the process is started to the last byte
    of the 20th answer. The answers (~113 MB) are read into one reused
    buffer through a pipe of 1 MiB (the default 64 KiB makes ~1,700 round
    trips between the two processes), so the reading side adds little to
    the figure.
    """
    env = dict(os.environ, XDG_CONFIG_HOME=home, FERROVANE_LOG="error")
    requests = "".join(json.dumps({"id": j + 1, "cmd": "get_backup_history",
                                   "args": job_args(j)}) + "\n" for j in range(JOBS)).encode()
    start = time.perf_counter()
    proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            bufsize=0)
    fcntl.fcntl(proc.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
    proc.stdin.write(requests)
    buffer = bytearray(1 << 20)
    lines = 0
    while lines < JOBS:
        got = proc.stdout.readinto(buffer)
        if not got:
            raise RuntimeError("fv-dispatch ended early")
        lines += buffer.count(b"\n", 0, got)
    figures = {"boot pattern: wall": time.perf_counter() - start,
               "boot pattern: peak RSS (MiB)": rss_mib(proc.pid, "VmHWM"),
               "boot pattern: RSS after (MiB)": rss_mib(proc.pid, "VmRSS"),
               "boot pattern: CPU (s)": cpu_seconds(proc.pid),
               "boot pattern: page faults": minor_faults(proc.pid)}
    proc.stdin.close()
    proc.stdout.read()
    proc.wait()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dispatch", required=True, help="fv-dispatch to measure")
    parser.add_argument("--baseline", help="fv-dispatch of the tree to compare with")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--boot-only", action="store_true",
                        help="measure the boot pattern alone (no answer comparison)")
    options = parser.parse_args()

    programs = [("ours", options.dispatch)]
    if options.baseline:
        programs.insert(0, ("baseline", options.baseline))
    with tempfile.TemporaryDirectory(prefix="fv-history-bench-") as home:
        size = make_config_home(home)
        print("history.json: %.1f MB, %d records of %d paths, %d jobs" %
              (size / 1e6, RECORDS, PATHS, JOBS), flush=True)
        results = {name: [] for name, _ in programs}
        digests = {name: set() for name, _ in programs}
        for r in range(options.rounds):
            # Interleaved, so both programs see the same machine load.
            for name, program in programs:
                answers = hashlib.sha256()
                if options.boot_only:
                    results[name].append(boot_pattern(program, home))
                else:
                    results[name].append(one_round(program, home, answers))
                digests[name].add(answers.hexdigest())
                print("round %d %s: %s" % (r + 1, name, results[name][-1]), file=sys.stderr,
                      flush=True)
        keys = list(results[programs[0][0]][0].keys())
        header = "| figure | " + " | ".join(n for n, _ in programs) + " |"
        print(header)
        print("|---" * (len(programs) + 1) + "|")
        for key in keys:
            cells = []
            for name, _ in programs:
                values = [f[key] for f in results[name]]
                m = statistics.median(values)
                if key.startswith(("boot pattern: peak", "boot pattern: RSS", "answer",
                                   "boot pattern: CPU", "boot pattern: page")):
                    cells.append("%.1f" % m)
                else:
                    cells.append("%.1f ms" % (m * 1000) if m < 1 else "%.2f s" % m)
            print("| %s | %s |" % (key, " | ".join(cells)))
        every = set().union(*digests.values())
        if options.boot_only:
            return
        print("answers (listings, health summary) byte-identical across programs and rounds: %s"
              % ("yes" if len(every) == 1 else "NO"))


if __name__ == "__main__":
    main()
