#!/usr/bin/env python3
"""Backup run beside its peers: FerroVane's start_backup (through fv-dispatch,
a fresh process per run, as the program runs it) against rsync -a, cp -a and
zstd -5 -T1 on the same tree, in the same session, with a warm page cache.

  backup_run_bench.py --dispatch build-bench/native/tests/dispatch/fv-dispatch \
      --trees /tmp/fv-run-bench [--rounds 3] [--only small,mixed,large]
  backup_run_bench.py --dispatch <ours>/fv-dispatch --baseline <before>/fv-dispatch \
      --rerun-only --trees /tmp/fv-run-bench [--rounds 5]
  backup_run_bench.py --dispatch <ours>/fv-dispatch [--baseline <before>/fv-dispatch] \
      --session --trees /work/bench-trees --scratch <a folder outside the repository> \
      [--rounds 9] [--compressed-rounds 3] [--only small,mixed,large]
      [--steps unchanged,rewritten,edited,compressed]

For each tree (made by gen_run_trees.py) and each round, in this order:
  initial   ours (plain) | rsync -a (+ sync) | cp -a | cp -a + sync
  rerun     ours again   | rsync -a again                (nothing changed)
  touch 1%  ours again   | rsync -a again (+ sync)       (every 100th file's mtime moved)
  compress  ours (compression on) | zstd -5 -T1 file by file
With --rerun-only, each tree is backed up once (untimed) by ours and by
rsync -a, and then each round reruns, in a rotating order, the --baseline
program, ours and rsync -a over the unchanged tree: the before-and-after of an
unchanged rerun beside its peer. Both programs write the same destination
format, so they rerun over the one destination; an unchanged rerun writes
nothing there.
With --session, ours runs as the program runs it: each start_backup is one
command sent to an fv-dispatch session that is already running (one session
per program for plain runs, one for compressed runs, started before the
rounds), timed from writing the command line to reading its answer, so
neither process start nor its first configuration load is counted. Each tree
is first linked (cp -al) into --scratch, so the trees themselves are only
read: the screen's canary file lands in the linked copy, and a rewritten
file is a new file there (same bytes, new inode, a later mtime). Each program
backs the linked copy up into a destination of its own, once, untimed; then
per round, in a rotating order of the programs:
  unchanged  before | ours | rsync -a               (nothing changed)
  rewritten  every 100th file rewritten, then before | ours | rsync -a (+ sync)
  edited     every 100th file rewritten with 2 bytes changed (same size, a new
             time), then before | ours | rsync -a (+ sync)
  compressed before | ours | find -print0 | xargs -0 -P<cores> -n<files/cores>
             zstd -5 -T1 --output-dir-mirror   (fresh destinations)
Each step starts after a sync (untimed), so no program waits for another's
writes to reach the drive. Processor time is the session's user + system
time over the command (from /proc); peak RSS is each session's VmHWM at the
end.
Times are wall seconds of the whole process; peak RSS is the child's
ru_maxrss. The medians of the rounds are printed with their ratios. Our run flushes the
destination (syncfs) before it records a backup that copied files, so "+ sync"
(the peer followed by sync(1), timed together) is the like-for-like peer of
every run that copies; the load average is printed with every round.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from benchlib import Session, files_of, fresh, job_record, median

# The ransomware screen stays on (the default of a new configuration), so its
# walk, canary and entropy sample are part of every run measured.
JOB_ID = "7d0a2c9e-1b7e-4c53-9a53-0f1f2d3c4b5a"
CANARY = ".ferrovane_canary"


def run(argv):
    """Runs argv to its end; returns (seconds, stdout)."""
    start = time.perf_counter()
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode,
                                         proc.stderr.decode(errors="replace")))
    return seconds, proc.stdout.decode(errors="replace")


def run_measured(argv, stdin=None, env=None, usage_out=None):
    """Like run, with the child's peak RSS (MiB) from wait4 (and its whole
    resource usage in usage_out[0] when given)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    if stdin is not None:
        proc.stdin.write(stdin.encode())
    proc.stdin.close()
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if usage_out is not None:
        usage_out[:] = [usage]
    if status != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], status, err.decode(errors="replace")))
    return seconds, usage.ru_maxrss / 1024.0, out.decode(errors="replace")


class Ours:
    def __init__(self, dispatch, scratch):
        self.dispatch = dispatch
        self.scratch = scratch

    def backup(self, source, destination, compression=False):
        home = tempfile.mkdtemp(dir=self.scratch, prefix="home-")
        os.makedirs(os.path.join(home, "FerroVane"))
        job = {
            "id": JOB_ID, "name": "bench", "source_path": source,
            "destination_path": destination,
            "versioning": {"enabled": False, "max_versions": 5},
            "last_backup": None, "enabled": True, "auto_sync": False, "sync_delay_secs": 30,
            "last_backup_type": None, "last_auto_sync": None, "exclusion_patterns": [],
            "schedule": {"enabled": False, "scheduleType": "daily", "time": "02:00", "days": [],
                         "dayOfMonth": None},
            "last_scheduled_run": None, "cloud_destinations": [], "compression": compression,
            "encryption_enabled": False, "encryption_password_hash": None,
            "verify_after_backup": False, "auto_backup_on_connect": False,
        }
        config = {"version": 3, "jobs": [job], "cloud_credentials": {}, "desktop_notifications": False,
                  "upload_speed_limit_kbps": None, "ransomware_protection": True}
        with open(os.path.join(home, "FerroVane", "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        env = dict(os.environ, XDG_CONFIG_HOME=home, HOME=home)
        request = json.dumps({"id": 1, "cmd": "start_backup", "args": {"jobId": JOB_ID}}) + "\n"
        usage = []
        seconds, rss, out = run_measured([self.dispatch], request, env, usage)
        # Processor time (user + system) of the whole run: steadier than wall
        # time on a shared machine.
        self.last_cpu = usage[0].ru_utime + usage[0].ru_stime
        answer = [json.loads(line) for line in out.splitlines() if '"id":1' in line]
        if not answer or "error" in answer[-1]:
            sys.exit("start_backup failed: %s" % out[-2000:])
        completes = [json.loads(l)["payload"] for l in out.splitlines() if '"backup-complete"' in l]
        shutil.rmtree(home)
        return seconds, rss, completes[-1] if completes else None


def tree_bytes(tree, suffix=""):
    return sum(os.path.getsize(p) for p in files_of(tree) if p.endswith(suffix))


def warm(tree):
    subprocess.run("find %s -type f -print0 | xargs -0 cat > /dev/null" % tree, shell=True,
                   check=True)


def rerun_only(args, ours, before, scratch):
    """Unchanged reruns: the baseline program, ours and rsync -a, interleaved."""
    results = {}
    for name in args.only.split(","):
        tree = os.path.join(args.trees, name)
        warm(tree)
        d_ours, d_rsync = os.path.join(scratch, "ours"), os.path.join(scratch, "rsync")
        fresh(d_ours)
        fresh(d_rsync)
        # The first screen makes the tree's canary file, which the next run copies.
        for _ in range(2):
            _, _, complete = ours.backup(tree, d_ours)
            assert complete and complete["errorsCount"] == 0, complete
        run(["rsync", "-a", tree + "/", d_rsync + "/"])
        subprocess.run(["sync"])
        times = {"before": [], "ours": [], "rsync": [], "before_cpu": [], "ours_cpu": []}

        def rerun(program, key):
            secs, _, complete = program.backup(tree, d_ours)
            assert complete["filesCopied"] == 0 and complete["errorsCount"] == 0, complete
            times[key + "_cpu"].append(program.last_cpu)
            times[key].append(secs)

        steps = [lambda: rerun(before, "before"), lambda: rerun(ours, "ours"),
                 lambda: times["rsync"].append(run(["rsync", "-a", tree + "/", d_rsync + "/"])[0])]
        for round_ in range(args.rounds):
            for step in steps[round_ % 3:] + steps[:round_ % 3]:
                step()
            print(name, "round", round_ + 1, "load %.1f %.1f %.1f" % os.getloadavg(),
                  {k: round(v[-1], 3) for k, v in times.items()}, flush=True)
        results[name] = {k: median(v) for k, v in times.items()}
        fresh(d_ours)
        fresh(d_rsync)
    print()
    print("unchanged rerun, medians of %d rounds (fresh process per run; 4 metadata-reading "
          "threads and the screen's walk beside them; rsync single-threaded)" % args.rounds)
    for name, m in results.items():
        print("[%s] before %.3f s (%.2fx rsync) | ours %.3f s (%.2fx rsync, %.2fx before) | "
              "rsync -a %.3f s | processor time before %.3f s, ours %.3f s (%.2fx)" %
              (name, m["before"], m["before"] / m["rsync"], m["ours"], m["ours"] / m["rsync"],
               m["ours"] / m["before"], m["rsync"], m["before_cpu"], m["ours_cpu"],
               m["ours_cpu"] / m["before_cpu"]))


def rewrite(path, when, edit=False):
    """The file's bytes written again as a new file (a linked copy's file is
    never changed in place), dated `when`; with `edit`, two of its bytes
    changed (the first and the middle one), its size kept."""
    with open(path, "rb") as f:
        data = f.read()
    if edit and data:
        data = bytearray(data)
        for at in (0, len(data) // 2):
            data[at] ^= 0x5A
    temporary = path + ".bench-rewrite"
    with open(temporary, "wb") as f:
        f.write(data)
    os.utime(temporary, (when, when))
    os.rename(temporary, path)


def session_bench(args, programs, scratch):
    """Reruns and compressed runs as one command of a running session each."""
    cores = len(os.sched_getaffinity(0))
    names = args.only.split(",")
    labels = [label for label, _ in programs]
    kinds = args.steps.split(",")
    results = {}
    for name in names:
        tree = os.path.join(scratch, "src-" + name)
        fresh(tree)
        run(["cp", "-al", os.path.join(args.trees, name), tree])
        warm(tree)
        dest = {label: os.path.join(scratch, "dest-%s-%s" % (name, label))
                for label in labels + ["rsync"]}
        zdest = {label: os.path.join(scratch, "zdest-%s-%s" % (name, label))
                 for label in labels + ["zstd"]}
        for d in list(dest.values()) + list(zdest.values()):
            fresh(d)
        plain = {label: Session(dispatch, scratch, [job_record(JOB_ID, tree, dest[label])])
                 for label, dispatch in programs}
        squeezed = {label: Session(dispatch, scratch,
                                   [job_record(JOB_ID, tree, zdest[label], compression=True)])
                    for label, dispatch in programs}
        # The first screen makes the tree's canary file, which the next run copies.
        for label in labels:
            for _ in range(2):
                _, _, answer, complete = plain[label].backup(JOB_ID)
                assert answer is None and complete["errorsCount"] == 0, (answer, complete)
        run(["rsync", "-a", tree + "/", dest["rsync"] + "/"])
        subprocess.run(["sync"])
        files = files_of(tree)
        touched = files[::100]
        # The screen's canary is left alone by an edit, which would make the
        # screen stop the run for the user.
        edited = [p for p in files if os.path.basename(p) != CANARY][::100]
        r = {}

        def add(key, value):
            r.setdefault(key, []).append(value)

        # Every step starts from a flushed page cache (sync, untimed), so no
        # program waits for another's writes to reach the drive.
        def ours_step(kind, label, session, expect_copied):
            subprocess.run(["sync"])
            secs, cpu, answer, complete = session.backup(JOB_ID)
            assert answer is None and complete["errorsCount"] == 0, (answer, complete)
            if expect_copied is not None:
                assert complete["filesCopied"] == expect_copied, complete
            add((kind, label), secs)
            add((kind, label + "_cpu"), cpu)

        def rsync_step(kind):
            subprocess.run(["sync"])
            start = time.perf_counter()
            run(["rsync", "-a", tree + "/", dest["rsync"] + "/"])
            add((kind, "rsync"), time.perf_counter() - start)
            if kind in ("rewritten", "edited"):
                run(["sync"])
                add((kind, "rsync_sync"), time.perf_counter() - start)

        listing = os.path.join(scratch, name + ".files")
        with open(listing, "wb") as f:
            f.write(b"".join(p.encode() + b"\0" for p in files))
        per_process = max(1, (len(files) + cores - 1) // cores)

        def zstd_step():
            fresh(zdest["zstd"])
            subprocess.run(["sync"])
            start = time.perf_counter()
            subprocess.run("xargs -0 -P %d -n %d zstd -5 -T1 -q --output-dir-mirror %s < %s" %
                           (cores, per_process, zdest["zstd"], listing), shell=True, check=True)
            add(("compressed", "zstd"), time.perf_counter() - start)

        def zours_step(label):
            fresh(zdest[label])
            ours_step("compressed", label, squeezed[label], len(files))

        for round_ in range(args.rounds):
            shift = round_ % (len(labels) + 1)
            if "unchanged" in kinds:
                steps = [lambda l=l: ours_step("unchanged", l, plain[l], 0) for l in labels]
                steps.append(lambda: rsync_step("unchanged"))
                for step in steps[shift:] + steps[:shift]:
                    step()
            for kind in ("rewritten", "edited"):
                if kind not in kinds:
                    continue
                now = time.time() + 10 + round_
                changed = edited if kind == "edited" else touched
                for path in changed:
                    rewrite(path, now, edit=kind == "edited")
                subprocess.run(["sync"])
                steps = [lambda l=l, k=kind, n=len(changed): ours_step(k, l, plain[l], n)
                         for l in labels]
                steps.append(lambda k=kind: rsync_step(k))
                for step in steps[shift:] + steps[:shift]:
                    step()
            if "compressed" in kinds and round_ < args.compressed_rounds:
                steps = [lambda l=l: zours_step(l) for l in labels] + [zstd_step]
                for step in steps[shift:] + steps[:shift]:
                    step()
            print(name, "round", round_ + 1, "load %.1f %.1f %.1f" % os.getloadavg(),
                  {"%s/%s" % k: round(v[-1], 3) for k, v in r.items()}, flush=True)
        m = {k: median(v) for k, v in r.items()}
        for label in labels:
            m[("rss", label)] = plain[label].peak_rss_mib()
            m[("zrss", label)] = squeezed[label].peak_rss_mib()
            plain[label].close()
            squeezed[label].close()
        m["zsize"] = {label: tree_bytes(zdest[label], ".zst") for label in labels + ["zstd"]
                      if os.path.exists(zdest[label])}
        m["files"], m["touched"], m["edited"] = len(files), len(touched), len(edited)
        results[name] = m
        for d in list(dest.values()) + list(zdest.values()) + [tree]:
            fresh(d)
        os.remove(listing)

    print()
    print("medians of %d rounds (compressed: %d); ours = start_backup sent to a running "
          "fv-dispatch session; peers single-threaded except zstd (%d processes)" %
          (args.rounds, min(args.rounds, args.compressed_rounds), cores))
    for name, m in results.items():
        print("\n[%s] %d files (the canary included), %d rewritten, %d edited" %
              (name, m["files"], m["touched"], m["edited"]))
        for kind, peer in (("unchanged", "rsync"), ("rewritten", "rsync"),
                           ("rewritten", "rsync_sync"), ("edited", "rsync"),
                           ("edited", "rsync_sync"), ("compressed", "zstd")):
            if (kind, peer) not in m:
                continue
            line = "%-10s %-10s %.3f s |" % (kind, peer, m[(kind, peer)])
            for label in labels:
                line += " %s %.3f s (%.2fx, cpu %.3f s)" % (
                    label, m[(kind, label)], m[(kind, label)] / m[(kind, peer)],
                    m[(kind, label + "_cpu")])
            print(line)
        print("peak RSS plain / compressed: " + ", ".join(
            "%s %.1f / %.1f MiB" % (label, m[("rss", label)], m[("zrss", label)])
            for label in labels))
        if m["zsize"]:
            print("compressed bytes: " + ", ".join("%s %d" % kv for kv in m["zsize"].items()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dispatch", required=True)
    parser.add_argument("--trees", default="/tmp/fv-run-bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="small,mixed,large")
    parser.add_argument("--skip-compressed", action="store_true")
    parser.add_argument("--baseline", help="fv-dispatch of the program before a change")
    parser.add_argument("--rerun-only", action="store_true")
    parser.add_argument("--session", action="store_true",
                        help="ours as commands of a running session (see above)")
    parser.add_argument("--compressed-rounds", type=int, default=3)
    parser.add_argument("--steps", default="unchanged,rewritten,compressed",
                        help="--session steps, of unchanged,rewritten,edited,compressed")
    parser.add_argument("--scratch", help="folder for destinations (default: in --trees)")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(dir=args.scratch or args.trees, prefix="work-")
    if args.session:
        programs = [("ours", os.path.abspath(args.dispatch))]
        if args.baseline:
            programs.insert(0, ("before", os.path.abspath(args.baseline)))
        session_bench(args, programs, scratch)
        shutil.rmtree(scratch)
        return
    ours = Ours(os.path.abspath(args.dispatch), scratch)
    if args.rerun_only:
        rerun_only(args, ours, Ours(os.path.abspath(args.baseline), scratch), scratch)
        shutil.rmtree(scratch)
        return
    results = {}
    for name in args.only.split(","):
        tree = os.path.join(args.trees, name)
        warm(tree)
        # A first screen of a tree makes its canary file, which the next run
        # then copies; do that once, untimed, so every round sees one tree.
        ours.backup(tree, os.path.join(scratch, "first"))
        fresh(os.path.join(scratch, "first"))
        files = files_of(tree)
        touched = files[::100]
        r = {k: [] for k in ("ours", "ours_rss", "rsync", "rsync_sync", "cp", "cp_sync", "rerun",
                             "rerun_rss", "rsync_rerun", "touch", "rsync_touch",
                             "rsync_touch_sync", "zours", "zours_rss", "zstd", "zsize_ours",
                             "zsize_zstd")}
        for round_ in range(args.rounds):
            d_ours, d_rsync, d_cp = (os.path.join(scratch, x) for x in ("ours", "rsync", "cp"))
            for d in (d_ours, d_rsync, d_cp):
                fresh(d)
            subprocess.run(["sync"])
            secs, rss, complete = ours.backup(tree, d_ours)
            assert complete and complete["errorsCount"] == 0, complete
            r["ours"].append(secs)
            r["ours_rss"].append(rss)
            start = time.perf_counter()
            run(["rsync", "-a", tree + "/", d_rsync + "/"])
            r["rsync"].append(time.perf_counter() - start)
            run(["sync"])
            r["rsync_sync"].append(time.perf_counter() - start)
            start = time.perf_counter()
            run(["cp", "-a", tree, d_cp])
            r["cp"].append(time.perf_counter() - start)
            run(["sync"])
            r["cp_sync"].append(time.perf_counter() - start)

            secs, rss, complete = ours.backup(tree, d_ours)
            assert complete["filesCopied"] == 0, complete
            r["rerun"].append(secs)
            r["rerun_rss"].append(rss)
            secs, _ = run(["rsync", "-a", tree + "/", d_rsync + "/"])
            r["rsync_rerun"].append(secs)

            now = time.time() + 10 + round_
            for path in touched:
                os.utime(path, (now, now))
            secs, rss, complete = ours.backup(tree, d_ours)
            assert complete["filesCopied"] == len(touched), complete
            r["touch"].append(secs)
            subprocess.run(["sync"])
            start = time.perf_counter()
            run(["rsync", "-a", tree + "/", d_rsync + "/"])
            r["rsync_touch"].append(time.perf_counter() - start)
            run(["sync"])
            r["rsync_touch_sync"].append(time.perf_counter() - start)
            for d in (d_ours, d_rsync, d_cp):
                fresh(d)

            if not args.skip_compressed:
                z_ours, z_zstd = os.path.join(scratch, "zours"), os.path.join(scratch, "zstd")
                fresh(z_ours)
                fresh(z_zstd)
                subprocess.run(["sync"])
                secs, rss, complete = ours.backup(tree, z_ours, compression=True)
                assert complete["errorsCount"] == 0, complete
                r["zours"].append(secs)
                r["zours_rss"].append(rss)
                secs, _ = run(["zstd", "-5", "-T1", "-q", "-r", tree, "--output-dir-mirror", z_zstd])
                r["zstd"].append(secs)
                r["zsize_ours"].append(tree_bytes(z_ours, ".zst"))
                r["zsize_zstd"].append(tree_bytes(z_zstd, ".zst"))
                fresh(z_ours)
                fresh(z_zstd)
            print(name, "round", round_ + 1, "load %.1f %.1f %.1f" % os.getloadavg(),
                  {k: round(v[-1], 3) for k, v in r.items() if v}, flush=True)
        results[name] = {k: median(v) for k, v in r.items()}

    shutil.rmtree(scratch)
    print()
    print("medians of %d rounds; ours = start_backup through fv-dispatch (fresh process), "
          "%d copy threads plain and %d compressed (%d cores); peers single-threaded" %
          (args.rounds, min(4, os.cpu_count()), os.cpu_count(), os.cpu_count()))
    for name, m in results.items():
        print("\n[%s]" % name)
        print("initial plain   ours %.3f s (peak %.1f MiB) | rsync -a %.3f s (%.2fx) | "
              "rsync -a + sync %.3f s (%.2fx) | cp -a %.3f s (%.2fx) | cp -a + sync %.3f s (%.2fx)" %
              (m["ours"], m["ours_rss"], m["rsync"], m["ours"] / m["rsync"], m["rsync_sync"],
               m["ours"] / m["rsync_sync"], m["cp"], m["ours"] / m["cp"], m["cp_sync"],
               m["ours"] / m["cp_sync"]))
        print("rerun unchanged ours %.3f s (peak %.1f MiB) | rsync -a %.3f s (%.2fx)" %
              (m["rerun"], m["rerun_rss"], m["rsync_rerun"], m["rerun"] / m["rsync_rerun"]))
        print("rerun 1%% touched ours %.3f s | rsync -a %.3f s (%.2fx) | rsync -a + sync %.3f s "
              "(%.2fx)" % (m["touch"], m["rsync_touch"], m["touch"] / m["rsync_touch"],
                           m["rsync_touch_sync"], m["touch"] / m["rsync_touch_sync"]))
        if not args.skip_compressed:
            print("compressed      ours %.3f s (peak %.1f MiB) | zstd -5 -T1 %.3f s (%.2fx faster) | "
                  "size ours/zstd %.4f" %
                  (m["zours"], m["zours_rss"], m["zstd"], m["zstd"] / m["zours"],
                   m["zsize_ours"] / m["zsize_zstd"]))


if __name__ == "__main__":
    main()
