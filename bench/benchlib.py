"""What the benchmark scripts share: a running fv-dispatch session, a job
record as the program stores it, the files of a tree, timed shell commands,
medians."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def job_record(job_id, source, destination, compression=False):
    return {
        "id": job_id, "name": "bench", "source_path": source, "destination_path": destination,
        "versioning": {"enabled": False, "max_versions": 5}, "last_backup": None,
        "enabled": True, "auto_sync": False, "sync_delay_secs": 30, "last_backup_type": None,
        "last_auto_sync": None, "exclusion_patterns": [],
        "schedule": {"enabled": False, "scheduleType": "daily", "time": "02:00", "days": [],
                     "dayOfMonth": None},
        "last_scheduled_run": None, "cloud_destinations": [], "compression": compression,
        "encryption_enabled": False, "encryption_password_hash": None,
        "verify_after_backup": False, "auto_backup_on_connect": False,
    }


def files_of(tree):
    """Every file below `tree`, sorted."""
    out = []
    for folder, _, names in os.walk(tree):
        out.extend(os.path.join(folder, n) for n in names)
    out.sort()
    return out


def shell(command):
    """Seconds a shell command took; it must succeed."""
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)


def median(values):
    return statistics.median(values) if values else float("nan")


class Session:
    """One running fv-dispatch with its own configuration (the ransomware
    screen on, as in a new configuration, unless asked otherwise), optionally
    pinned to `cpus` (a taskset list); commands are sent one at a time."""

    def __init__(self, dispatch, scratch, jobs, ransomware_protection=True, cpus=None):
        self.home = tempfile.mkdtemp(dir=scratch, prefix="home-")
        os.makedirs(os.path.join(self.home, "FerroVane"))
        config = {"version": 3, "jobs": jobs, "cloud_credentials": {},
                  "desktop_notifications": False, "upload_speed_limit_kbps": None,
                  "ransomware_protection": ransomware_protection}
        with open(os.path.join(self.home, "FerroVane", "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        env = dict(os.environ, XDG_CONFIG_HOME=self.home, HOME=self.home)
        argv = [dispatch] if cpus is None else ["taskset", "-c", cpus, dispatch]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, bufsize=0)
        self.out = self.proc.stdout
        self.next_id = 1
        self.call("get_jobs", {})  # the session is up and has read its configuration once

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def call(self, command, args):
        """(seconds, processor seconds, answer, backup-complete payload) of one
        command, from writing its line to reading its answer; other events in
        between are read and dropped."""
        ident = self.next_id
        self.next_id += 1
        line = (json.dumps({"id": ident, "cmd": command, "args": args}) + "\n").encode()
        prefix = ('{"id":%d,' % ident).encode()
        complete = None
        cpu = self.cpu_seconds()
        start = time.perf_counter()
        self.proc.stdin.write(line)
        while True:
            got = self.out.readline()
            if not got:
                sys.exit("fv-dispatch ended during %s" % command)
            if got.startswith(b'{"event":"backup-complete"'):
                complete = json.loads(got)["payload"]
            elif got.startswith(prefix):
                seconds = time.perf_counter() - start
                answer = json.loads(got)
                if "error" in answer:
                    sys.exit("%s failed: %s" % (command, answer["error"]))
                return seconds, self.cpu_seconds() - cpu, answer["ok"], complete

    def backup(self, job_id):
        return self.call("start_backup", {"jobId": job_id})

    def tasks(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def peak_rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        shutil.rmtree(self.home)
