"""Window figures: start-up of the real program to its first answered
command, the round trip of a trivial command through the page bridge, and
(with --library) the page's first paint and "Ready" over a large library.
Run under a display and a session bus (see bench/README.md)."""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "native", "tests", "window"))
import seed  # noqa: E402
from webdriver import Driver, Session, private_env  # noqa: E402


def process_start_epoch(pid):
    """When `pid` started, in seconds since the epoch (10 ms resolution)."""
    with open("/proc/stat") as f:
        btime = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return btime + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def one_start(options, driver):
    session = Session(driver, options.program)
    try:
        # The page's own first commands ran at boot; ask once more as early as
        # the driver allows and take the time the answer arrived.
        answered = session.execute_async(
            "ferrovane.invoke('get_jobs').then(() => done(performance.timeOrigin + performance.now()));")
        timing = session.execute(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return [performance.timeOrigin, n.domContentLoadedEventEnd];")
        pid = int(subprocess.run([options.probe, "tray-pid"], capture_output=True, text=True).stdout)
        started = process_start_epoch(pid) * 1000
        return {"page": timing[0] - started, "dom_ready": timing[0] + timing[1] - started,
                "answered": answered - started}, session
    except Exception:
        session.close()
        raise


def round_trips(session, expression, count):
    """Per-call times (the page's clock ticks in whole milliseconds) and the
    mean over the whole sequential run."""
    times, total = session.execute_async(
        "const times = []; const start = performance.now();"
        "const next = (i) => { if (i === arguments[0]) { done([times, performance.now() - start]); return; }"
        "  const t = performance.now();"
        "  (" + expression + ").then(() => { times.push(performance.now() - t); next(i + 1); }); };"
        "next(0);", count, timeout=300)
    return times, total / count


def seed_library(root, jobs, records, paths):
    """`jobs` jobs and `records` runs spread evenly over them and over the
    last 60 days, each run listing `paths` copied files."""
    job_list = [seed.job("00000000-0000-4000-8000-%012d" % i, "Job %03d" % i, "/home/u/folder-%03d" % i,
                         "/media/usb/folder-%03d" % i) for i in range(jobs)]
    now = datetime.datetime.now(datetime.timezone.utc)
    history = []
    for n in range(records):
        job = job_list[n % jobs]
        started = now - datetime.timedelta(minutes=(n * 60 * 24 * 60) // records)
        files = ["%s/dir-%02d/file-%04d.txt" % (job["source_path"], k % 17, k) for k in range(paths)]
        status = ("success", "success", "partial_failure", "cancelled")[n % 4]
        history.append(seed.record(job, "rec-%06d" % n, started, status, paths, copied_files=files))
    return seed.library(root, job_list, history)


def page_start_up(options, driver):
    """The page's own marks, in ms from the start of its navigation, and the
    number of rows it painted."""
    session = Session(driver, options.program)
    try:
        read = ("const m = (n) => { const e = performance.getEntriesByName(n)[0]; return e ? e.startTime : null; };"
                "return [m('ferrovane:first-paint'), m('ferrovane:ready'),"
                "        performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,"
                "        document.querySelectorAll('.sb-row').length];")
        deadline = time.time() + options.wait
        marks = session.execute(read)
        while marks[1] is None and time.time() < deadline:
            time.sleep(0.2)
            marks = session.execute(read)
        if marks[1] is None:
            raise RuntimeError("the page did not read Ready within %d s" % options.wait)
        # A selection repaints the whole sidebar and the detail pane from the
        # cache: the page's own cost of one paint of the library.
        repaint = session.execute(
            "const rows = document.querySelectorAll('.sb-row'); const t = performance.now();"
            "for (let i = 0; i < 20; i++) document.querySelectorAll('.sb-row')[i % rows.length].click();"
            "return (performance.now() - t) / 20;")
        return {"dom_ready": marks[2], "first_paint": marks[0], "ready": marks[1], "rows": marks[3],
                "repaint": repaint}
    finally:
        session.close()
        pid = subprocess.run([options.probe, "tray-pid"], capture_output=True, text=True).stdout.strip()
        if pid.isdigit():
            os.kill(int(pid), 15)
        time.sleep(0.5)


def library_main(options):
    root = tempfile.mkdtemp(prefix="fv-bench-")
    try:
        size = seed_library(root, options.jobs, options.records, options.paths)
        driver = Driver(options.webdriver, private_env(root), os.path.join(root, "driver.log"))
        try:
            starts = [page_start_up(options, driver) for _ in range(options.starts)]
        finally:
            driver.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("library: %d jobs, %d records of %d paths (history.json %.1f MB); %d starts, medians,"
          " ms from the page's navigation start" % (options.jobs, options.records, options.paths,
                                                     size / 1e6, len(starts)))
    for key, label in (("dom_ready", "DOMContentLoaded"), ("first_paint", "first job list painted"),
                       ("ready", "status line reads Ready")):
        values = [s[key] for s in starts]
        print("  %-26s %8.1f   (min %.1f, max %.1f)" % (label, statistics.median(values), min(values),
                                                         max(values)))
    print("  one repaint (a selection)  %8.1f   (mean of 20 in each start, median of starts)"
          % statistics.median(s["repaint"] for s in starts))
    print("  rows painted: %s" % sorted({s["rows"] for s in starts}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--webdriver", default="WebKitWebDriver")
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--trips", type=int, default=200)
    parser.add_argument("--library", action="store_true",
                        help="measure the page's first paint and Ready over a seeded library instead")
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--paths", type=int, default=200)
    parser.add_argument("--wait", type=int, default=600, help="seconds a start may take to read Ready")
    options = parser.parse_args()
    if options.library:
        library_main(options)
        return

    root = tempfile.mkdtemp(prefix="fv-bench-")
    driver = Driver(options.webdriver, private_env(root), os.path.join(root, "driver.log"))
    starts = []
    try:
        for i in range(options.starts):
            figures, session = one_start(options, driver)
            starts.append(figures)
            if i == options.starts - 1:
                command = round_trips(session, "ferrovane.invoke('get_jobs')", options.trips)
                service = round_trips(session, "ferrovane.app.getVersion()", options.trips)
            session.close()
            pid = subprocess.run([options.probe, "tray-pid"], capture_output=True, text=True).stdout.strip()
            if pid.isdigit():
                os.kill(int(pid), 15)
            time.sleep(0.5)
    finally:
        driver.stop()
        shutil.rmtree(root, ignore_errors=True)

    def median(key):
        return statistics.median(s[key] for s in starts)

    print("starts: %d (medians, ms from process start)" % len(starts))
    print("  page navigation starts      %7.1f" % median("page"))
    print("  DOMContentLoaded            %7.1f" % median("dom_ready"))
    print("  first command answered      %7.1f  (asked right after the driver's session opened)"
          % median("answered"))
    print("round trip, %d sequential calls (ms; the page clock ticks in whole ms):" % options.trips)
    for label, (times, mean) in (("invoke('get_jobs')", command), ("app.getVersion()", service)):
        print("  %-26s median %.0f  p90 %.0f  mean %.3f" % (
            label, statistics.median(times), statistics.quantiles(times, n=10)[-1], mean))


if __name__ == "__main__":
    main()
