"""Window tests: the real program, driven through WebKitWebDriver under Xvfb
and a private session bus (scripts/test.sh provides both)."""
import argparse
import datetime
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seed  # noqa: E402
from webdriver import Driver, Session, WebDriverError, free_port, private_env  # noqa: E402

OPTIONS = None
READY_STATUS = "Ready"


def probe(*args):
    result = subprocess.run([OPTIONS.probe, *args], capture_output=True, text=True, timeout=20)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def wait_for_state(expected, timeout=10):
    deadline = time.time() + timeout
    state = None
    while time.time() < deadline:
        _, state, _ = probe("state")
        if state == expected:
            return state
        time.sleep(0.1)
    return state


def wait_for_exit(pid, timeout=10):
    """Whether `pid` ended (gone, or a zombie its parent has not reaped yet)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.1)
    return False


def log_count(root, text):
    """How many lines of the program's log (under the private folders at `root`) hold `text`."""
    folder = os.path.join(root, "config", "FerroVane", "logs")
    count = 0
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), errors="replace") as f:
            count += sum(text in line for line in f)
    return count


def wait_for_log(root, text, count, timeout=10):
    deadline = time.time() + timeout
    seen = log_count(root, text)
    while seen < count and time.time() < deadline:
        time.sleep(0.1)
        seen = log_count(root, text)
    return seen


# What the program logs when it learns whether a tray host shows its icon.
HOST_PRESENT = "A tray host shows the tray icon"
HOST_ABSENT = "No tray host: closing the window minimizes it"


class FakeTrayHost:
    """The desktop's StatusNotifier watcher, played by the probe on the private
    bus, with or without a registered host."""

    def __init__(self, present):
        self.process = subprocess.Popen([OPTIONS.probe, "tray-host", "present" if present else "absent"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.stop()
            raise RuntimeError("the fake StatusNotifier watcher did not start")

    def set(self, present):
        self.process.stdin.write("present\n" if present else "absent\n")
        self.process.stdin.flush()

    def stop(self):
        """Ends the watcher: its name leaves the bus."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def end_program():
    """Ends the program of the current session when the driver left it running."""
    rc, pid, _ = probe("tray-pid")
    if rc == 0 and pid.isdigit():
        try:
            os.kill(int(pid), signal.SIGTERM)
        except ProcessLookupError:
            pass


class Fixture:
    def __init__(self, root, environment=None):
        self.root = root
        self.env = private_env(root)
        self.env.update(environment or {})
        self.driver = Driver(OPTIONS.webdriver, self.env, os.path.join(root, "driver.log"))
        self.session = None

    def start(self):
        self.session = Session(self.driver, OPTIONS.program)
        self.session.wait_for("return document.readyState", "complete")
        return self.session

    def end_session(self):
        if self.session:
            self.session.close()
            self.session = None
        end_program()
        time.sleep(0.3)

    def stop(self):
        self.end_session()
        self.driver.stop()


class ProgramTest(unittest.TestCase):
    """One program run over private folders; its tests share it and run in
    name order. A subclass writes what the program should find into the
    folders in prepare()."""

    @classmethod
    def prepare(cls, root):
        pass

    @classmethod
    def environment(cls, root):
        """Variables the program starts with besides the private folders."""
        return {}

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="fv-window-")
        cls.prepare(cls.root)
        cls.fixture = Fixture(cls.root, cls.environment(cls.root))
        cls.s = cls.fixture.start()

    @classmethod
    def tearDownClass(cls):
        cls.fixture.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def status_reads(self, text, timeout=20):
        return self.s.wait_for("return document.getElementById('status').textContent", text, timeout)

    def require_command(self, name):
        """Skips the test while the program's dispatcher has no `name`
        (commands arrive one subsystem at a time)."""
        answer = self.s.invoke(name, {"jobId": "no-such-job"})
        if answer.get("error") == "Command `%s` not found" % name:
            self.skipTest("this build has no %s command yet" % name)


class MainWindowTest(ProgramTest):
    """The window, its policy, the bridge and the desktop services."""

    def test_01_page_loads_under_its_policy(self):
        s = self.s
        self.assertEqual(s.url(), "ferrovane://localhost/index.html")
        self.assertEqual(s.wait_for("return document.getElementById('status').textContent", READY_STATUS),
                         READY_STATUS)
        # Nothing was refused while the page loaded (the web view writes
        # refusals to the program's output, which the driver's log collects).
        self.assertNotIn("Content Security Policy", self.fixture.driver.log_text())
        # The policy is in force: an inline script is refused and reported.
        result = s.execute_async(
            "const seen = [];"
            "document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));"
            "const el = document.createElement('script');"
            "el.textContent = 'window.__inlineRan = true;';"
            "document.body.appendChild(el);"
            "setTimeout(() => done({ran: window.__inlineRan === true, seen}), 300);")
        self.assertFalse(result["ran"])
        self.assertIn("script-src-elem", result["seen"])
        # Inline style attributes apply.
        self.assertEqual(s.execute(
            "const d = document.createElement('div'); d.setAttribute('style', 'width: 37px');"
            "document.body.appendChild(d); const w = d.getBoundingClientRect().width; d.remove(); return w;"),
            37)

    def test_02_window_size_and_title(self):
        s = self.s
        self.assertEqual(s.execute("return [document.title, innerWidth, innerHeight];"),
                         ["FerroVane", 1080, 704])
        # The window cannot be made smaller than its minimum size.
        rect = s.set_window_rect(width=600, height=400)
        self.assertGreaterEqual(rect["width"], 820)
        self.assertGreaterEqual(rect["height"], 560)
        s.set_window_rect(width=1080, height=704)

    def test_03_command_round_trip(self):
        answer = self.s.invoke("get_jobs")
        self.assertEqual(answer, {"ok": []})

    def test_04_error_texts_reach_the_page_as_plain_text(self):
        unknown = self.s.invoke("no_such_command")
        self.assertIsInstance(unknown.get("error"), str)
        self.assertIn("no_such_command", unknown["error"])
        wrong_args = self.s.invoke("delete_job", {"jobId": 42})
        self.assertIsInstance(wrong_args.get("error"), str)
        self.assertIn("jobId", wrong_args["error"])

    def test_05_services(self):
        s = self.s
        version = s.execute_async("ferrovane.app.getVersion().then(done, e => done({error: e}));")
        self.assertEqual(version, "1.1.0")
        self.assertEqual(s.execute("return Notification.permission"), "granted")
        # Focusing the window is refused by the window's permissions, with a text.
        focus = s.execute_async("ferrovane.window.setFocus().then(() => done({ok: true}), e => done({error: e}));")
        self.assertIn("not allowed", focus.get("error", ""))
        # alert() shows a native box without holding up the script.
        took = s.execute("const t = performance.now(); alert('FerroVane window test'); return performance.now() - t;")
        self.assertLess(took, 1000)
        # A web notification goes to the desktop's notification service; none
        # runs on the test bus, which the program shrugs off.
        self.assertTrue(s.execute("new Notification('FerroVane', {body: 'window test'}); return true;"))
        self.assertEqual(s.execute_async("ferrovane.app.getVersion().then(done);"), "1.1.0")

    def test_06_folder_dialog_cancelled_answers_null(self):
        s = self.s
        s.execute("window.__picked = 'pending';"
                  "ferrovane.dialog.openFolder({title: 'Choose where backups go'})"
                  ".then(p => { window.__picked = p; }, e => { window.__picked = 'error: ' + e; });"
                  "return true;")
        deadline = time.time() + 10
        while probe("dismiss", "Choose where backups go")[0] != 0 and time.time() < deadline:
            time.sleep(0.2)
        self.assertIsNone(s.wait_for("return window.__picked;", None))
        # The alert of the services test left its native message box open.
        self.assertEqual(probe("dismiss", "FerroVane")[0], 0)

    def test_07_start_at_login(self):
        s = self.s
        entry = os.path.join(self.fixture.env["XDG_CONFIG_HOME"], "autostart", "FerroVane.desktop")
        call = "ferrovane.autostart[arguments[0]]().then(v => done({ok: v}), e => done({error: e}));"
        self.assertEqual(s.execute_async(call, "isEnabled"), {"ok": False})
        self.assertEqual(s.execute_async(call, "enable"), {"ok": None})
        self.assertEqual(s.execute_async(call, "isEnabled"), {"ok": True})
        with open(entry) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:5], ["[Desktop Entry]", "Type=Application", "Version=1.0",
                                     "Name=FerroVane", "Comment=FerroVane startup script"])
        self.assertEqual(lines[5], "Exec=%s --minimized" % os.path.realpath(OPTIONS.program))
        self.assertEqual(lines[6:], ["StartupNotify=false", "Terminal=false"])
        self.assertEqual(s.execute_async(call, "disable"), {"ok": None})
        self.assertEqual(s.execute_async(call, "isEnabled"), {"ok": False})
        self.assertFalse(os.path.exists(entry))

    def test_08_events_reach_listeners_until_unlisten(self):
        s = self.s
        s.execute_async(
            "window.__kept = []; window.__dropped = [];"
            "Promise.all([ferrovane.listen('tray-backup-all', e => window.__kept.push(e)),"
            "             ferrovane.listen('tray-backup-all', e => window.__dropped.push(e))])"
            ".then(([keep, drop]) => { window.__unlistenDropped = drop; done(true); });")
        self.assertEqual(probe("tray", "Backup All")[0], 0)
        self.assertEqual(s.wait_for("return window.__kept.length", 1), 1)
        self.assertEqual(s.execute("return window.__kept[0]"), {"event": "tray-backup-all", "payload": None})
        self.assertEqual(s.execute("return window.__dropped.length"), 1)

        s.execute("window.__unlistenDropped(); return true;")
        self.assertEqual(probe("tray", "Backup All")[0], 0)
        self.assertEqual(s.wait_for("return window.__kept.length", 2), 2)
        self.assertEqual(s.execute("return window.__dropped.length"), 1)

    def test_09_navigation_away_is_refused(self):
        s = self.s
        s.execute("window.__sameDocument = true; return true;")
        s.execute("location.href = 'http://127.0.0.1:%d/'; return true;" % free_port())
        opened = s.execute("return window.open('ferrovane://localhost/index.html') === null;")
        s.execute("location.href = 'file:///etc/hostname'; return true;")
        time.sleep(1)
        self.assertTrue(opened)
        self.assertEqual(s.url(), "ferrovane://localhost/index.html")
        self.assertTrue(s.execute("return window.__sameDocument === true;"))
        self.assertEqual(len(s.window_handles()), 1)

    def test_09_other_frames_and_hosts_get_no_bridge(self):
        s = self.s
        # A frame that posts to the message handler itself: it lacks the key
        # that only the bridge script of our top frame holds.
        answer = s.execute_async(
            "const frame = document.createElement('iframe');"
            "frame.onload = () => {"
            "  const w = frame.contentWindow;"
            "  const h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.ferrovane;"
            "  if (!h) { done('no handler in the frame'); return; }"
            "  h.postMessage(JSON.stringify({kind: 'command', cmd: 'get_jobs', args: {}}))"
            "   .then(a => done(String(a)), e => done('refused: ' + e));"
            "};"
            "frame.src = 'about:blank';"
            "document.body.appendChild(frame);")
        self.assertNotIn('"ok"', answer)
        # Another host of our scheme neither loads nor serves assets.
        s.execute("window.__sameDocument = true; location.href = 'ferrovane://evil.example/index.html';"
                  " return true;")
        time.sleep(1)
        self.assertEqual(s.url(), "ferrovane://localhost/index.html")
        self.assertTrue(s.execute("return window.__sameDocument === true;"))
        fetched = s.execute_async(
            "fetch('ferrovane://evil.example/index.html').then(r => done('status ' + r.status),"
            " e => done('failed'));")
        self.assertEqual(fetched, "failed")
        # The page's own bridge still answers.
        self.assertEqual(s.execute_async(
            "ferrovane.invoke('get_jobs').then(done, e => done('error: ' + e));"), [])

    def test_10_assets_load_and_unknown_ones_fail(self):
        load = ("const link = document.createElement('link'); link.rel = 'stylesheet';"
                "link.href = arguments[0];"
                "link.onload = () => done('loaded'); link.onerror = () => done('failed');"
                "document.head.appendChild(link);")
        self.assertEqual(self.s.execute_async(load, "styles.css?again"), "loaded")
        self.assertEqual(self.s.execute_async(load, "no-such-file.css"), "failed")
        # connect-src does not grant our own origin: the page cannot fetch.
        status = self.s.execute_async(
            "const x = new XMLHttpRequest(); x.onloadend = () => done(x.status);"
            "x.open('GET', 'ferrovane://localhost/index.html'); x.send();")
        self.assertEqual(status, 0)

    def test_11_screenshot(self):
        self.assertEqual(wait_for_state("visible"), "visible")
        png = self.s.screenshot_png()
        self.assertTrue(png.startswith(b"\x89PNG"))
        os.makedirs(OPTIONS.artifacts, exist_ok=True)
        with open(os.path.join(OPTIONS.artifacts, "window.png"), "wb") as f:
            f.write(png)

    def test_12_without_a_tray_host_close_minimizes(self):
        s = self.s
        s.execute("window.__beforeClose = 'kept'; return true;")
        # No tray host runs on the test bus: a hidden window could not come back.
        self.assertEqual(wait_for_log(self.root, HOST_ABSENT, 1), 1)
        self.assertEqual(probe("close-outcome")[1], "iconified")
        self.assertEqual(probe("state")[1], "visible")
        # The tray's own items still hide and show it.
        self.assertEqual(probe("tray", "Hide")[0], 0)
        self.assertEqual(wait_for_state("hidden"), "hidden")
        # Still running: the bridge answers while the window is hidden.
        self.assertEqual(s.execute_async("ferrovane.app.getVersion().then(done);"), "1.1.0")
        self.assertEqual(probe("tray", "Show")[0], 0)
        self.assertEqual(wait_for_state("visible"), "visible")
        self.assertEqual(s.execute("return window.__beforeClose;"), "kept")


class TrayHostTest(ProgramTest):
    """Closing the window while a tray host comes and goes (the probe plays the
    desktop's StatusNotifier watcher)."""

    @classmethod
    def setUpClass(cls):
        cls.host = FakeTrayHost(present=True)
        try:
            super().setUpClass()
        except BaseException:
            cls.host.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.host.stop()

    def test_01_with_a_host_close_hides_and_the_tray_shows_again(self):
        self.assertEqual(wait_for_log(self.root, HOST_PRESENT, 1), 1)
        self.assertEqual(probe("close-outcome")[1], "hidden")
        self.assertEqual(probe("tray", "Show")[0], 0)
        self.assertEqual(wait_for_state("visible"), "visible")

    def test_02_when_the_host_leaves_close_minimizes(self):
        self.host.set(False)
        self.assertEqual(wait_for_log(self.root, HOST_ABSENT, 1), 1)
        self.assertEqual(probe("close-outcome")[1], "iconified")
        self.assertEqual(probe("state")[1], "visible")

    def test_03_when_a_host_returns_close_hides_again(self):
        self.host.set(True)
        self.assertEqual(wait_for_log(self.root, HOST_PRESENT, 2), 2)
        self.assertEqual(probe("close-outcome")[1], "hidden")

    def test_04_a_hidden_window_comes_back_when_the_watcher_ends(self):
        self.assertEqual(probe("state")[1], "hidden")
        self.host.stop()
        self.assertEqual(wait_for_log(self.root, HOST_ABSENT, 2), 2)
        # It maps minimised; with no window manager under Xvfb it reads as visible.
        self.assertEqual(wait_for_state("visible"), "visible")
        self.assertEqual(probe("close-outcome")[1], "iconified")


SEEDED_TREE = (("a.txt", "alpha"), ("notes/b.txt", "bravo"), ("notes/deep/c.txt", "charlie"))


class MainRoadTest(ProgramTest):
    """The page over a seeded library: jobs and their history on screen."""

    @classmethod
    def prepare(cls, root):
        cls.source = os.path.join(root, "tree")
        cls.destination = os.path.join(root, "backup")
        for rel, text in SEEDED_TREE:
            path = os.path.join(cls.source, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        documents = seed.job("6f1c2a8e-0d4b-4c55-9a51-2f7e3b9d1a01", "Documents", cls.source, cls.destination)
        photos = seed.job("6f1c2a8e-0d4b-4c55-9a51-2f7e3b9d1a02", "Photos <b>raw</b>",
                          os.path.join(root, "photos"), None)
        now = datetime.datetime.now(datetime.timezone.utc)
        day = datetime.timedelta(days=1)
        records = [seed.record(photos, "p4", now - 4 * day, "failed", 0, errors=2)]
        records += [seed.record(documents, "d%d" % n, now - n * day, "success", n % 3) for n in (20, 12, 6, 2)]
        records.append(seed.record(documents, "d5", now - 5 * day, "partial_failure", 4, errors=1))
        # A first run copies every file, which the ransomware screen may read
        # as a burst of changes; a manual run would then wait at its prompt.
        seed.library(root, [documents, photos], records, ransomware_protection=False)

    def test_01_boot_shows_the_jobs_and_their_history(self):
        s = self.s
        self.assertEqual(self.status_reads(READY_STATUS), READY_STATUS)
        rows = s.execute("return [...document.querySelectorAll('.sb-row')].map(r => "
                         "[r.querySelector('.sb-name').textContent, r.className,"
                         " r.querySelectorAll('.sb-day').length])")
        self.assertEqual(rows, [["Documents", "sb-row on", 30], ["Photos <b>raw</b>", "sb-row", 30]])
        states = s.execute("return [...document.querySelectorAll('.sb-row')[0].querySelectorAll('.sb-day')]"
                           ".map(c => c.dataset.state)")
        self.assertEqual(states.count("unknown"), 9)
        self.assertEqual(len([st for st in states if st not in ("unknown", "none")]), 5)
        self.assertEqual(s.execute("return document.querySelector('.dp-title').textContent"), "Documents")
        self.assertEqual(s.execute("return document.querySelector('.dp-status').className"), "dp-status is-ok")
        self.assertEqual(s.execute("return document.querySelectorAll('.dp-layer').length"), 5)
        self.assertFalse(s.execute("return document.getElementById('btn-backup-all').disabled"))
        self.assertNotIn("Content Security Policy", self.fixture.driver.log_text())

    def test_02_picking_a_job_shows_it(self):
        s = self.s
        s.execute("document.querySelectorAll('.sb-row')[1].click(); return true;")
        self.assertEqual(s.execute("return document.querySelector('.dp-title').textContent"), "Photos <b>raw</b>")
        self.assertEqual(s.execute("return document.querySelector('.dp-status').textContent.split(' · ')[0]"),
                         "Last backup failed — 2 errors")
        self.assertTrue(s.execute("return document.querySelector('[data-action=\"restore\"]').disabled"))
        s.execute("document.querySelectorAll('.sb-row')[0].click(); return true;")

    def test_03_back_up_now_copies_the_tree(self):
        s = self.s
        self.require_command("start_backup")
        s.execute("document.querySelector('[data-action=\"run\"]').click(); return true;")
        self.assertEqual(s.wait_for("return document.getElementById('status').textContent",
                                    "3 files synced ✓", timeout=60), "3 files synced ✓")
        for rel, text in SEEDED_TREE:
            with open(os.path.join(self.destination, rel)) as f:
                self.assertEqual(f.read(), text, rel)
        self.assertEqual(s.wait_for("return document.querySelector('.sb-row .sb-day:last-child').dataset.state",
                                    "ok"), "ok")
        self.assertEqual(s.execute("return document.querySelector('.dp-status').textContent.split(' · ')[0]"),
                         "3 files copied")

    def test_04_a_second_run_finds_everything_up_to_date(self):
        s = self.s
        self.require_command("start_backup")
        s.wait_for("return document.querySelectorAll('[data-action=\"run\"]').length", 1)
        s.execute("document.querySelector('[data-action=\"run\"]').click(); return true;")
        self.assertEqual(s.wait_for("return document.getElementById('status').textContent",
                                    "All 3 files up to date ✓", timeout=60), "All 3 files up to date ✓")

    def test_05_check_integrity_reports_every_file_ok(self):
        s = self.s
        # The check reads the manifest that the backup of test_03 writes.
        self.require_command("start_backup")
        self.require_command("verify_backup")
        s.execute("document.querySelector('[data-action=\"verify\"]').click(); return true;")
        self.assertEqual(s.wait_for("return document.getElementById('status').textContent",
                                    "Verification passed: 3 files OK", timeout=60),
                         "Verification passed: 3 files OK")
        titles = s.execute("return [...document.querySelectorAll('.toast-title')].map(t => t.textContent)")
        self.assertIn("Verification Passed", titles)

    def test_09_screenshot(self):
        self.assertEqual(wait_for_state("visible"), "visible")
        png = self.s.screenshot_png()
        os.makedirs(OPTIONS.artifacts, exist_ok=True)
        with open(os.path.join(OPTIONS.artifacts, "main-window.png"), "wb") as f:
            f.write(png)


class RestartTest(unittest.TestCase):
    def test_storage_survives_a_restart_and_quit_ends_the_program(self):
        root = tempfile.mkdtemp(prefix="fv-window-")
        fixture = Fixture(root)
        try:
            s = fixture.start()
            s.execute("localStorage.setItem('ferrovane.onboarded', 'yes'); return true;")
            time.sleep(1.5)  # the web view writes storage to disk in batches
            fixture.end_session()

            # The start-at-log-in argument still opens the window visible.
            fixture.session = Session(fixture.driver, OPTIONS.program, ("--automation", "--minimized"))
            s = fixture.session
            s.wait_for("return document.readyState", "complete")
            self.assertEqual(wait_for_state("visible"), "visible")
            self.assertEqual(s.execute("return localStorage.getItem('ferrovane.onboarded');"), "yes")

            rc, pid, _ = probe("tray-pid")
            self.assertEqual(rc, 0)
            # The program ends inside the menu call, so the call itself gets no answer.
            probe("tray", "Quit")
            self.assertTrue(wait_for_exit(int(pid)), "the program is still running after Quit")
        finally:
            fixture.stop()
            shutil.rmtree(root, ignore_errors=True)


def program_pid(root):
    """Process id of the program started with the private folders under `root`."""
    data = os.path.join(root, "data")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv0) == os.path.basename(OPTIONS.program) and \
                ("XDG_DATA_HOME=" + data).encode() in environ:
            return int(entry)
    return None


class NoTrayTest(unittest.TestCase):
    def test_without_a_tray_icon_closing_the_window_quits(self):
        root = tempfile.mkdtemp(prefix="fv-window-")
        fixture = Fixture(root)
        try:
            # A file where the tray icon's folder belongs: the icon cannot be
            # written, so there is no tray to bring a hidden window back.
            os.makedirs(os.path.join(root, "data", "FerroVane"), exist_ok=True)
            open(os.path.join(root, "data", "FerroVane", "icons"), "w").close()
            fixture.start()
            self.assertEqual(wait_for_state("visible"), "visible")
            pid = program_pid(root)
            self.assertIsNotNone(pid)
            self.assertEqual(probe("close")[0], 0)
            self.assertTrue(wait_for_exit(pid), "closing the window without a tray left the program running")
        finally:
            fixture.stop()
            shutil.rmtree(root, ignore_errors=True)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--webdriver", default="WebKitWebDriver")
    parser.add_argument("--artifacts", required=True)
    OPTIONS, rest = parser.parse_known_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("window tests need a display and a session bus (run them through scripts/test.sh)")
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if result.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
