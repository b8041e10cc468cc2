#!/usr/bin/env python3
"""Verification as the program runs it, beside b3sum --no-mmap on the same files.

  verify_bench.py --dispatch build-bench/native/tests/dispatch/fv-dispatch \
      [--baseline <today's build>/native/tests/dispatch/fv-dispatch] \
      --trees /work/bench-trees --out /work/wt/verify-bench-out \
      [--rounds 7] [--only small,mixed,large] [--cpu 5] [--cold-rounds 0]

Each tree (gen_run_trees.py: small, mixed, large; only read) is backed up
once, plainly, into --out by a start_backup through fv-dispatch (ransomware
screen off, so the source gets no canary file); that backup and its manifest
are what every round verifies.

Ours is one verify_backup command sent to an fv-dispatch session that is
already running (one session per program and CPU set, started before the
rounds), timed from writing the command line to reading its answer: no
process start, no configuration load. The program picks its own number of
hashing threads. Two pairs per tree and round, interleaved, page cache warm:

  1 CPU    sessions started under `taskset -c CPU` (their affinity allows one
           thread) | taskset -c CPU b3sum --num-threads 1 --no-mmap FILES
  all      sessions with every CPU of this process's affinity (N) |
           N b3sum --num-threads 1 --no-mmap side by side (xargs -P N); b3sum
           hashes files one after another and uses threads only on a mapped
           file, so N processes are its like-for-like form

The hashing threads of each session are counted once per tree, outside the
timed rounds (the most tasks /proc shows during a verify, less the session's
idle tasks). With --cold-rounds K, K further rounds evict the backup's pages
(posix_fadvise DONTNEED on each file, nothing else on the machine is
touched) before each command and time the all-CPU sessions (the program's
own choice) against one b3sum, and, with --probe, verify_probe forced to N
threads against N b3sum side by side. Medians and throughput ratios are
printed.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from benchlib import Session, files_of, job_record, median, shell

JOB_IDS = {
    "small": "0f6b1f52-8c1e-4e47-9d2a-5a1e7c3b9d01",
    "mixed": "0f6b1f52-8c1e-4e47-9d2a-5a1e7c3b9d02",
    "large": "0f6b1f52-8c1e-4e47-9d2a-5a1e7c3b9d03",
}


def evict(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def prepare(dispatch, trees, out, scratch, name):
    """The plain backup of one tree, made once by the program itself."""
    destination = os.path.join(out, name)
    if os.path.exists(os.path.join(destination, ".backup-manifest.json")):
        return destination
    if os.path.exists(destination):
        shutil.rmtree(destination)
    os.makedirs(out, exist_ok=True)
    session = Session(dispatch, scratch,
                      [job_record(JOB_IDS[name], os.path.join(trees, name), destination)],
                      ransomware_protection=False)
    _, _, answer, _ = session.call("start_backup", {"jobId": JOB_IDS[name]})
    session.close()
    if answer is not None:
        sys.exit("backup of %s: %s" % (name, answer))
    return destination


def threads_seen(session, job_id):
    """Hashing threads of one verify: the most tasks seen while it ran, less
    the idle session's tasks (the command's own thread is pooled and already
    there after the warm-up; it hashes when it is alone)."""
    idle = session.tasks()
    most = [idle]
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                most[0] = max(most[0], session.tasks())
            except FileNotFoundError:
                pass
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    session.call("verify_backup", {"jobId": job_id})
    done.set()
    watcher.join()
    return max(1, most[0] - idle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dispatch", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--trees", default="/work/bench-trees")
    parser.add_argument("--out", default="/work/wt/verify-bench-out")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cold-rounds", type=int, default=0)
    parser.add_argument("--only", default="small,mixed,large")
    parser.add_argument("--cpu", default=str(sorted(os.sched_getaffinity(0))[-1]))
    parser.add_argument("--probe", help="verify_probe, for the cold rounds' forced thread count")
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    scratch = tempfile.mkdtemp(prefix="fv-verify-bench-")
    names = args.only.split(",")
    programs = [("ours", os.path.abspath(args.dispatch))]
    if args.baseline:
        programs.insert(0, ("today", os.path.abspath(args.baseline)))
    destinations = {n: prepare(programs[-1][1], args.trees, args.out, scratch, n) for n in names}
    jobs = [job_record(JOB_IDS[n], os.path.join(args.trees, n), destinations[n]) for n in names]

    sessions = {}
    for label, dispatch in programs:
        sessions[(label, "1cpu")] = Session(dispatch, scratch, jobs, ransomware_protection=False,
                                            cpus=args.cpu)
        sessions[(label, "all")] = Session(dispatch, scratch, jobs, ransomware_protection=False)

    results = {}
    for name in names:
        destination = destinations[name]
        files = [p for p in files_of(destination) if not p.endswith(".backup-manifest.json")]
        size = sum(os.path.getsize(p) for p in files)
        listing = os.path.join(scratch, name + ".files")
        with open(listing, "wb") as f:
            f.write(b"\0".join(p.encode() for p in files))
        chunk = max(1, len(files) // (cores * 4))
        peers = {
            "1cpu": "taskset -c %s xargs -0 b3sum --num-threads 1 --no-mmap < %s > /dev/null" % (
                args.cpu, listing),
            "all": "xargs -0 -P %d -n %d b3sum --num-threads 1 --no-mmap < %s > /dev/null" % (
                cores, chunk, listing),
        }
        job_id = JOB_IDS[name]
        shell("xargs -0 cat < %s > /dev/null" % listing)
        r = {"files": len(files), "bytes": size, "threads": {}}
        for (label, cpus), session in sessions.items():
            _, _, answer, _ = session.call("verify_backup", {"jobId": job_id})  # warm-up
            assert answer["verifiedOk"] == len(files), answer
            r["threads"][(label, cpus)] = threads_seen(session, job_id)

        def add(key, value):
            r.setdefault(key, []).append(value)

        def warm_round(round_):
            order = list(sessions.items())
            for cpus in ("1cpu", "all"):
                steps = [("peer", None)] + [(k, s) for k, s in order if k[1] == cpus]
                if round_ % 2:
                    steps.reverse()
                for key, session in steps:
                    if key == "peer":
                        add("b3sum_" + cpus, shell(peers[cpus]))
                    else:
                        secs, _, answer, _ = session.call("verify_backup", {"jobId": job_id})
                        assert answer["verifiedOk"] == len(files), answer
                        add(key[0] + "_" + cpus, secs)

        def cold_round(round_):
            # The program's own choice (sessions with every CPU) against one
            # b3sum, and, beside them, N threads forced (verify_probe) against N
            # b3sum side by side: what the choice of one thread avoids or misses.
            steps = [("peer1", None)] + [(k, s) for k, s in sessions.items() if k[1] == "all"]
            if args.probe:
                steps += [("probeN", None), ("peerN", None)]
            if round_ % 2:
                steps.reverse()
            evicted = files + [os.path.join(destination, ".backup-manifest.json")]
            for key, session in steps:
                evict(evicted)
                if key == "peer1":
                    add("cold_b3sum_1", shell("xargs -0 b3sum --num-threads 1 --no-mmap < %s "
                                              "> /dev/null" % listing))
                elif key == "peerN":
                    add("cold_b3sum_N", shell(peers["all"]))
                elif key == "probeN":
                    add("cold_probe_N", shell("%s %s %d" % (args.probe, destination, cores)))
                else:
                    secs, _, answer, _ = session.call("verify_backup", {"jobId": job_id})
                    assert answer["verifiedOk"] == len(files), answer
                    add("cold_" + key[0], secs)

        for round_ in range(args.rounds):
            warm_round(round_)
            print(name, "round", round_ + 1,
                  {k: round(v[-1], 3) for k, v in r.items() if isinstance(v, list)},
                  "load %.1f" % os.getloadavg()[0], flush=True)
        for round_ in range(args.cold_rounds):
            cold_round(round_)
            print(name, "cold round", round_ + 1,
                  {k: round(v[-1], 3) for k, v in r.items()
                   if isinstance(v, list) and k.startswith("cold_")}, flush=True)
        shell("xargs -0 cat < %s > /dev/null" % listing)
        results[name] = r

    rss = {key: s.peak_rss_mib() for key, s in sessions.items()}
    for s in sessions.values():
        s.close()
    shutil.rmtree(scratch)

    print()
    print("medians of %d rounds (warm), %d cold; ours = verify_backup in a running fv-dispatch; "
          "all = %d CPUs; 1cpu = CPU %s" % (args.rounds, args.cold_rounds, cores, args.cpu))
    for name, r in results.items():
        mb = r["bytes"] / 1e6
        print("%s: %d files, %.0f MB" % (name, r["files"], mb))
        for cpus in ("1cpu", "all"):
            peer = median(r["b3sum_" + cpus])
            peer_threads = 1 if cpus == "1cpu" else cores
            print("  %-5s b3sum x%d:          %7.3f s %7.0f MB/s" % (cpus, peer_threads, peer,
                                                                  mb / peer))
            for label, _ in programs:
                ours = median(r[label + "_" + cpus])
                print("  %-5s %-6s %2d thr:     %7.3f s %7.0f MB/s  %.2fx b3sum throughput" % (
                    cpus, label, r["threads"][(label, cpus)], ours, mb / ours, peer / ours))
        if "cold_b3sum_1" in r:
            peer = median(r["cold_b3sum_1"])
            print("  cold  b3sum x1:          %7.3f s %7.0f MB/s" % (peer, mb / peer))
            for label, _ in programs:
                ours = median(r["cold_" + label])
                print("  cold  %-6s (own choice): %7.3f s %7.0f MB/s  %.2fx b3sum x1" % (
                    label, ours, mb / ours, peer / ours))
            if "cold_probe_N" in r:
                peer = median(r["cold_b3sum_N"])
                ours = median(r["cold_probe_N"])
                print("  cold  b3sum x%d:          %7.3f s %7.0f MB/s" % (cores, peer, mb / peer))
                print("  cold  %d threads forced:  %7.3f s %7.0f MB/s  %.2fx b3sum x%d" % (
                    cores, ours, mb / ours, peer / ours, cores))
    for (label, cpus), value in rss.items():
        print("peak RSS of the %s session (%s): %.1f MiB" % (label, cpus, value))


if __name__ == "__main__":
    main()
