"""Window figures: start-up of the real program to its first answered
command, and the round trip of a trivial command through the page bridge.
Run under a display and a session bus (see bench/README.md)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "native", "tests", "window"))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--webdriver", default="WebKitWebDriver")
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--trips", type=int, default=200)
    options = parser.parse_args()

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
