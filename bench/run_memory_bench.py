#!/usr/bin/env python3
"""Peak memory of each kind of command in a running fv-dispatch session:
plain backup, verification, restore, compressed backup and the restore of
a compressed backup, each in a session of its own (VmHWM is the session's
peak over its whole life), for each program given, on each tree.

  run_memory_bench.py --dispatch <ours>/fv-dispatch [--baseline <before>/fv-dispatch] \
      --trees /work/bench-trees --scratch <a folder outside the repository> \
      [--runs 3] [--only small,mixed,large]

Each tree is linked (cp -al) into --scratch, so it is only read. Each
session runs its command --runs times (a backup session backs up again
into the same destination, with every 100th file rewritten between runs,
so each run after the first copies 1% of the files; a restore session
restores into a fresh folder each time), since a long-running process's
peak may grow run after run.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_run_bench as b  # noqa: E402


def measure(dispatch, scratch, tree, runs):
    """Peak RSS (MiB) per kind of command for one program on one tree."""
    peaks = {}
    dest = tempfile.mkdtemp(dir=scratch, prefix="dest-")
    zdest = tempfile.mkdtemp(dir=scratch, prefix="zdest-")
    files = b.files_of(tree)
    touched = files[::100]

    def session(destination, compression=False):
        return b.Session(dispatch, scratch, [b.job_record(b.JOB_ID, tree, destination,
                                                          compression)])

    for key, destination, compression in (("plain", dest, False),
                                          ("compressed", zdest, True)):
        s = session(destination, compression)
        for run in range(runs):
            if run:
                for path in touched:
                    b.rewrite(path, os.stat(path).st_mtime + 10)
            _, _, answer, complete = s.backup(b.JOB_ID)
            assert answer is None and complete["errorsCount"] == 0, complete
        peaks[key] = s.peak_rss_mib()
        s.close()
    for key, destination in (("verify", dest), ("restore", dest), ("zrestore", zdest)):
        s = session(destination)
        for _ in range(runs):
            if key == "verify":
                s.call("verify_backup", {"jobId": b.JOB_ID})
            else:
                into = tempfile.mkdtemp(dir=scratch, prefix="into-")
                s.call("start_restore", {"jobId": b.JOB_ID, "restoreTo": into})
                shutil.rmtree(into)
        peaks[key] = s.peak_rss_mib()
        s.close()
    shutil.rmtree(dest)
    shutil.rmtree(zdest)
    return peaks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dispatch", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--trees", default="/work/bench-trees")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="small,mixed,large")
    args = parser.parse_args()
    programs = [("ours", os.path.abspath(args.dispatch))]
    if args.baseline:
        programs.insert(0, ("before", os.path.abspath(args.baseline)))
    scratch = tempfile.mkdtemp(dir=args.scratch, prefix="mem-")
    kinds = ("plain", "verify", "restore", "compressed", "zrestore")
    print("peak RSS (MiB), %d commands per session: %s" % (args.runs, " / ".join(kinds)))
    for name in args.only.split(","):
        for label, dispatch in programs:
            tree = os.path.join(scratch, "src")
            b.fresh(tree)
            b.run(["cp", "-al", os.path.join(args.trees, name), tree])
            peaks = measure(dispatch, scratch, tree, args.runs)
            print("[%s] %-6s %s" % (name, label, " / ".join("%.1f" % peaks[k] for k in kinds)),
                  flush=True)
            shutil.rmtree(tree)
    shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
