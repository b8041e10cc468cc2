#!/usr/bin/env python3
"""Verification and restore beside their peers, on the three trees of the
backup benchmark (gen_run_trees.py: small, mixed, large) and a 2 GiB file.

  restore_verify_bench.py --build build-bench --trees /tmp/fv-run-bench \
      [--scratch /tmp/fv-rv-bench] [--rounds 3] [--only small,mixed,large,huge]

The trees are only read. Once, into --scratch, each gets a plain backup (a
copy with a manifest of b3sum's hashes) and a compressed one (zstd -5, one
frame per file, the layout a compressed backup run writes); "huge" is one
2 GiB file (two files of "large" end to end) in both forms.
Then, per round, in this order, with a warm page cache:
  verify      ours, through fv-dispatch (verify_backup; threads chosen by
              the program) | verify_probe with 1 and N threads |
              b3sum --num-threads 1 --no-mmap | N b3sum --no-mmap side by side
  restore     ours (start_restore into an empty folder) | cp -a
  zrestore    ours from the compressed backup | zstd -d -q -r --output-dir-mirror
Times are wall seconds of the whole process; peak RSS (MiB) is what
/usr/bin/time reports for it. Medians of the rounds are printed with their ratios.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from benchlib import files_of, fresh, median, shell

JOB_ID = "3c1f6a8e-5d2b-4e7f-9a10-b2c3d4e5f607"
THREADS = 4


def run_rss(argv, stdin=None, env=None):
    """Runs argv to its end: (seconds, peak RSS in MiB, stdout). The peak is
    measured by /usr/bin/time around the program, since a child forked from
    this Python process starts with Python's own resident size."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, input=(stdin or "").encode(),
                          capture_output=True, env=env)
    seconds = time.perf_counter() - start
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode, err))
    return seconds, int(err.strip().splitlines()[-1]) / 1024.0, proc.stdout.decode(errors="replace")


class Ours:
    """Commands through fv-dispatch, a fresh process per command, over a
    configuration holding one job."""

    def __init__(self, dispatch, scratch):
        self.dispatch = dispatch
        self.scratch = scratch

    def _call(self, destination, command, args):
        home = tempfile.mkdtemp(dir=self.scratch, prefix="home-")
        os.makedirs(os.path.join(home, "FerroVane"))
        job = {
            "id": JOB_ID, "name": "bench", "source_path": "/nonexistent-source",
            "destination_path": destination, "exclusion_patterns": [],
        }
        config = {"version": 3, "jobs": [job], "desktop_notifications": False}
        with open(os.path.join(home, "FerroVane", "config.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, XDG_CONFIG_HOME=home, HOME=home)
        args = dict(args, jobId=JOB_ID)
        request = json.dumps({"id": 1, "cmd": command, "args": args}) + "\n"
        seconds, rss, out = run_rss([self.dispatch], request, env)
        shutil.rmtree(home)
        answer = [json.loads(line) for line in out.splitlines() if line.startswith('{"id":1')]
        if not answer or "error" in answer[-1]:
            sys.exit("%s failed: %s" % (command, out[-2000:]))
        return seconds, rss, answer[-1]["ok"], out

    def verify(self, destination):
        return self._call(destination, "verify_backup", {})

    def restore(self, destination, into):
        seconds, rss, _, out = self._call(destination, "start_restore", {"restoreTo": into})
        complete = [json.loads(l)["payload"] for l in out.splitlines() if '"restore-complete"' in l]
        if not complete or complete[-1]["errorsCount"] != 0:
            sys.exit("restore failed: %s" % complete)
        return seconds, rss, complete[-1]


def prepare(trees, scratch, name):
    """The plain and compressed backups of one tree, made once."""
    base = os.path.join(scratch, name)
    plain, packed = os.path.join(base, "plain"), os.path.join(base, "zst")
    if os.path.exists(os.path.join(base, ".complete")):
        return plain, packed
    fresh(base)
    os.makedirs(base)
    if name == "huge":
        os.makedirs(plain)
        # Two files of the large tree end to end.
        pair = sorted(os.listdir(os.path.join(trees, "large")))[:2]
        shell("cat %s > %s/huge.bin" % (" ".join(os.path.join(trees, "large", n) for n in pair),
                                        plain))
    else:
        shell("cp -a %s %s" % (os.path.join(trees, name), plain))
        # A backup run's ransomware screen leaves its canary in the source;
        # a restore never writes it back, so it is no file of the figures.
        shell("find %s -name .ferrovane_canary -delete" % plain)
    manifest = {}
    files = files_of(plain)
    for start in range(0, len(files), 500):
        batch = files[start:start + 500]
        out = subprocess.run(["b3sum", "--no-names"] + batch, check=True,
                             capture_output=True).stdout.decode().split()
        for path, digest in zip(batch, out):
            st = os.stat(path)
            manifest[os.path.relpath(path, plain)] = {
                "size": st.st_size, "mtime": int(st.st_mtime), "blake3": digest}
    with open(os.path.join(plain, ".backup-manifest.json"), "w") as f:
        json.dump(manifest, f, separators=(",", ":"))
    # One frame per file at level 5, as a compressed backup run writes them.
    shell("cd %s && find . -type f ! -name .backup-manifest.json -print0 | "
          "xargs -0 -P 8 -n 50 zstd -5 -q --output-dir-mirror %s" % (plain, packed))
    open(os.path.join(base, ".complete"), "w").close()
    return plain, packed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--trees", default="/tmp/fv-run-bench")
    parser.add_argument("--scratch", default="/tmp/fv-rv-bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="small,mixed,large,huge")
    args = parser.parse_args()

    dispatch = os.path.abspath(os.path.join(args.build, "native/tests/dispatch/fv-dispatch"))
    probe = os.path.abspath(os.path.join(args.build, "bench/verify_probe"))
    os.makedirs(args.scratch, exist_ok=True)
    ours = Ours(dispatch, args.scratch)
    results = {}
    for name in args.only.split(","):
        plain, packed = prepare(args.trees, args.scratch, name)
        files = [p for p in files_of(plain) if not p.endswith(".backup-manifest.json")]
        size = sum(os.path.getsize(p) for p in files)
        listing = os.path.join(args.scratch, name + ".files")
        with open(listing, "wb") as f:
            f.write(b"\0".join(p.encode() for p in files))
        shell("xargs -0 cat < %s > /dev/null" % listing)
        r = {}

        def add(key, value):
            r.setdefault(key, []).append(value)

        out_ours, out_peer = (os.path.join(args.scratch, x) for x in ("out-ours", "out-peer"))
        for round_ in range(args.rounds):
            secs, rss, result, _ = ours.verify(plain)
            assert result["verifiedOk"] == len(files), result
            add("verify", secs)
            add("verify_rss", rss)
            for threads in (1, THREADS):
                secs, rss, out = run_rss([probe, plain, str(threads)])
                add("probe%d" % threads, json.loads(out)["seconds"])
                add("probe%d_rss" % threads, rss)
            add("b3sum1", shell("xargs -0 b3sum --num-threads 1 --no-mmap < %s" % listing))
            add("b3sumN", shell("xargs -0 -P %d -n %d b3sum --num-threads 1 --no-mmap < %s" %
                                (THREADS, max(1, len(files) // (THREADS * 4)), listing)))

            for d in (out_ours, out_peer):
                fresh(d)
            subprocess.run(["sync"])
            secs, rss, complete = ours.restore(plain, out_ours)
            assert complete["filesRestored"] == len(files), complete
            add("restore", secs)
            add("restore_rss", rss)
            subprocess.run(["sync"])
            add("cp", shell("cp -a %s %s" % (plain, out_peer)))
            for d in (out_ours, out_peer):
                fresh(d)
            subprocess.run(["sync"])

            secs, rss, complete = ours.restore(packed, out_ours)
            assert complete["filesRestored"] == len(files), complete
            add("zrestore", secs)
            add("zrestore_rss", rss)
            subprocess.run(["sync"])
            add("zstd", shell("zstd -d -q -r %s --output-dir-mirror %s" % (packed, out_peer)))
            for d in (out_ours, out_peer):
                fresh(d)
            subprocess.run(["sync"])
            print(name, "round", round_ + 1, {k: round(v[-1], 3) for k, v in r.items()},
                  flush=True)
        m = {k: median(v) for k, v in r.items()}
        m["files"], m["bytes"] = len(files), size
        results[name] = m

    print()
    print("medians of %d rounds; ours = a fresh fv-dispatch process per command; "
          "N = %d threads" % (args.rounds, THREADS))
    for name, m in results.items():
        mb = m["bytes"] / 1e6
        print("%s: %d files, %.0f MB" % (name, m["files"], mb))
        print("  verify (program's choice)  %7.3f s %8.0f MB/s  rss %5.1f MiB  "
              "%.2fx b3sum -T1 throughput" % (m["verify"], mb / m["verify"], m["verify_rss"],
                                              m["b3sum1"] / m["verify"]))
        print("  verify, 1 thread           %7.3f s %8.0f MB/s  rss %5.1f MiB  "
              "%.2fx b3sum -T1 (%.3f s)" % (m["probe1"], mb / m["probe1"], m["probe1_rss"],
                                            m["b3sum1"] / m["probe1"], m["b3sum1"]))
        print("  verify, %d threads          %7.3f s %8.0f MB/s  rss %5.1f MiB  "
              "%.2fx %d b3sum side by side (%.3f s)" % (
                  THREADS, m["probe%d" % THREADS], mb / m["probe%d" % THREADS],
                  m["probe%d_rss" % THREADS], m["b3sumN"] / m["probe%d" % THREADS], THREADS,
                  m["b3sumN"]))
        print("  plain restore              %7.3f s  rss %5.1f MiB  %.2fx the time of cp -a "
              "(%.3f s)" % (m["restore"], m["restore_rss"], m["restore"] / m["cp"], m["cp"]))
        print("  compressed restore         %7.3f s  rss %5.1f MiB  %.2fx the time of zstd -d "
              "(%.3f s)" % (m["zrestore"], m["zrestore_rss"], m["zrestore"] / m["zstd"],
                            m["zstd"]))


if __name__ == "__main__":
    main()
