"""Window tests of the page's screens: the real program under Xvfb, driven
through WebKitWebDriver (scripts/test.sh provides the display and the bus).
The first-run cards show once; every screen is drawn in the real web view at
both window widths, with screenshots left in the artifacts folder."""
import datetime
import json
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seed  # noqa: E402
import window_test  # noqa: E402
from webdriver import Session  # noqa: E402

WIDTHS = (1080, 820)


def decode_png(data):
    """(width, pixel function) of an 8-bit RGB or RGBA PNG without interlace."""
    pos, width, height, channels, chunks = 8, 0, 0, 0, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and colour in (2, 6), "unsupported PNG"
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up, up_left = prev[x], prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 0xFF
        rows.append(line)
        prev = line

    def at(x, y):
        i = x * channels
        return "#%02x%02x%02x" % tuple(rows[y][i:i + 3])

    return width, at


class ScreensBase(window_test.ProgramTest):
    def ready(self):
        self.assertEqual(self.status_reads("Ready"), "Ready")

    def click(self, selector):
        found = self.s.execute(
            "const el = document.querySelector(arguments[0]); if (el) el.click(); return !!el;", selector)
        self.assertTrue(found, selector)
        time.sleep(0.2)

    def count(self, selector):
        return self.s.execute("return document.querySelectorAll(arguments[0]).length;", selector)

    def shoot(self, name, width):
        # The web view hands out the last frame it painted: let it paint what
        # the test just did, with its fonts (they block text until loaded).
        self.s.execute_async(
            "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
        png = self.s.screenshot_png()
        folder = os.path.join(window_test.OPTIONS.artifacts, "window")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "%s-%d.png" % (name, width)), "wb") as f:
            f.write(png)
        return png

    def resize(self, width):
        self.s.set_window_rect(width=width, height=704)
        self.assertEqual(self.s.wait_for("return innerWidth", width), width)

    # The boxes that show a folder: the editor's and the add-job steps', and
    # the restore dialog's custom location.
    PATH_BOXES = '[data-field="sourcePath"], [data-field="destinationPath"], #restore-custom-path-input'

    def path_boxes(self):
        """The path boxes on screen: their value and tooltip, and whether the
        box shows the end of its path."""
        return self.s.execute(
            "return [...document.querySelectorAll(arguments[0])].filter(b => b.offsetParent !== null)"
            ".map(b => ({value: b.value, title: b.title,"
            "            atEnd: b.scrollLeft + b.clientWidth >= b.scrollWidth - 1}));", self.PATH_BOXES)


class FirstRunTest(ScreensBase):
    """No jobs and no flag: the first-run cards, once."""

    def test_01_cards_show_once(self):
        self.ready()
        self.assertEqual(self.count(".ob"), 1)
        for width in WIDTHS:
            self.resize(width)
            png = self.shoot("onboarding", width)
            # The page, sidebar and status bar in their colours, as the web
            # view really draws them.
            shot_width, at = decode_png(png)
            self.assertEqual(at(shot_width - 20, 500), "#131311")
            self.assertEqual(at(100, 400), "#1a1a17")
            self.assertEqual(at(shot_width - 20, 695), "#1a1a17")
        self.click('[data-action="skip"]')
        self.assertEqual(self.count(".ob"), 0)
        self.assertEqual(self.s.execute("return document.getElementById('detail-empty-title').textContent"),
                         "No backup jobs yet")
        self.assertEqual(self.s.execute("return localStorage.getItem('ferrovane.onboarded')"), "1")
        time.sleep(1.5)  # the web view writes storage to disk in batches

        self.fixture.end_session()
        self.fixture.session = Session(self.fixture.driver, window_test.OPTIONS.program)
        type(self).s = self.s = self.fixture.session
        self.ready()
        self.assertEqual(self.count(".ob"), 0, "the cards came back after Skip and a restart")


class ScreensTest(ScreensBase):
    """Every screen drawn in the real web view at both window widths. The
    folder dialog answers what the test writes into the program's
    folder-answer file: paths of about 300 characters."""

    @classmethod
    def environment(cls, root):
        return {"FERROVANE_AUTOMATION_FOLDER_ANSWER": os.path.join(root, "folder-answer")}

    def long_path(self, name):
        return "/media/backup-drive/" + "projects/2024/" * 19 + name

    def browse(self, selector, folder):
        """A step: presses the folder button `selector`, whose dialog answers
        `folder`, and waits for a path box to show it."""
        def step():
            with open(os.path.join(self.root, "folder-answer"), "w") as f:
                f.write(folder + "\n")
            self.click(selector)
            self.assertEqual(self.s.wait_for(
                "return [...document.querySelectorAll(%s)].some(b => b.value === %s)"
                % (json.dumps(self.PATH_BOXES), json.dumps(folder)), True), True, folder)
        return step

    @classmethod
    def prepare(cls, root):
        documents = seed.job("7a2d3b9f-1e5c-4d66-8b62-3f8e4c0e2b01", "Documents",
                             os.path.join(root, "Documents"), os.path.join(root, "backup", "Documents"))
        photos = seed.job("7a2d3b9f-1e5c-4d66-8b62-3f8e4c0e2b02", "Photos",
                          os.path.join(root, "Photos"), os.path.join(root, "backup", "Photos"))
        now = datetime.datetime.now(datetime.timezone.utc)
        day = datetime.timedelta(days=1)
        records = [seed.record(documents, "d%d" % n, now - n * day, "success", 3 + n % 4) for n in (1, 2, 4, 9)]
        records.append(seed.record(photos, "p1", now - 2 * day, "failed", 0, errors=3))
        seed.library(root, [documents, photos], records)

    def test_01_every_screen(self):
        self.ready()
        chosen = {"source": self.long_path("Letters"), "destination": self.long_path("Letters backup"),
                  "restore": self.long_path("Restored here")}
        # A step is a selector to click or a function to call.
        scenes = [
            ("jobs", []),
            ("editor", ['[data-action="edit"]']),
            ("editor-chosen", ['[data-action="edit"]', self.browse('[data-action="browse-source"]', chosen["source"])]),
            ("editor-schedule", ['[data-action="edit"]', '[data-section="Schedule"]']),
            ("editor-timer", ['[data-action="edit"]', '[data-section="Schedule"]',
                              'label:has([data-field="scheduleEnabled"])', 'label:has([data-field="autoSync"])']),
            ("editor-versions", ['[data-action="edit"]', '[data-section="Versions"]']),
            ("editor-safety", ['[data-action="edit"]', '[data-section="Safety"]']),
            ("add-job", ["#btn-add-job"]),
            ("add-job-what", ["#btn-add-job", self.browse('[data-action="browse-source"]', chosen["source"])]),
            ("add-job-where", ["#btn-add-job", self.browse('[data-action="browse-source"]', chosen["source"]),
                               '[data-action="next"]',
                               self.browse('[data-action="browse-destination"]', chosen["destination"])]),
            ("settings", ["#btn-settings"]),
            ("delete", ['[data-action="delete"]']),
            ("restore", ['[data-action="restore"]']),
            ("restore-custom", ['[data-action="restore"]', self.choose_custom_restore,
                                self.browse("#btn-browse-restore", chosen["restore"])]),
        ]
        for width in WIDTHS:
            self.resize(width)
            for name, steps in scenes:
                for step in steps:
                    if callable(step):
                        step()
                    else:
                        self.click(step)
                # Every path box shows the end of its path, whole in its
                # value and tooltip.
                for box in self.path_boxes():
                    self.assertTrue(box["atEnd"], "%s at %d: %s" % (name, width, box["value"]))
                    self.assertEqual(box["title"], box["value"])
                self.shoot(name, width)
                # Back to the job detail for the next scene.
                self.s.execute(
                    "for (const o of document.querySelectorAll('.modal-overlay')) o.classList.add('hidden');"
                    "document.querySelector('.sb-row').click(); return true;")
                time.sleep(0.2)
            self.assertEqual(self.count(".set-panel, .add-panel"), 0)
        # At the window's minimum width the narrow layout applies.
        columns = self.s.execute(
            "return getComputedStyle(document.querySelector('.dp-kpis')).gridTemplateColumns.split(' ').length;")
        self.assertEqual(columns, 2)

    def choose_custom_restore(self):
        self.s.execute("const s = document.getElementById('restore-location'); s.value = 'custom';"
                       "s.dispatchEvent(new Event('change')); return true;")


# What the banners leave of the window: the element at the centre of the Add
# job button, where the layout starts, whether the page scrolls, and whether
# the first run band and the Backup All button are in view.
LAYOUT_AROUND_BANNERS = """
const box = (node) => node.getBoundingClientRect();
const add = box(document.getElementById('btn-add-job'));
const x = add.left + add.width / 2, y = add.top + add.height / 2;
const hit = document.elementFromPoint(x, y);
const list = box(document.getElementById('job-list'));
const band = box(document.querySelector('.sb-row .sb-band'));
const status = box(document.querySelector('.status-bar'));
const root = document.documentElement;
return {
  addJob: [x, y],
  addJobHit: hit && hit.closest('#btn-add-job') ? 'btn-add-job' : (hit ? String(hit.className) : null),
  bannersBottom: Math.max(0, ...[...document.querySelectorAll('.app-banner')].map((b) => box(b).bottom)),
  layoutTop: box(document.querySelector('.app-layout')).top,
  statusBottom: status.bottom,
  height: innerHeight,
  pageScrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
  bandInView: band.top >= list.top && band.bottom <= list.bottom,
  backupAllInView: box(document.getElementById('btn-backup-all')).bottom <= status.top,
};"""


class RecoveryBannerTest(ScreensBase):
    """A configuration restored from its .bak at start: the recovery banner
    takes its own room above the layout, so the Add job button under it
    still takes a real click, at both window sizes."""

    SIZES = ((1080, 704), (820, 560))

    @classmethod
    def prepare(cls, root):
        documents = seed.job("5f1c2e8a-9b3d-4c7e-a6f0-2d8b1e4c7a01", "Documents",
                             os.path.join(root, "Documents"), os.path.join(root, "backup", "Documents"))
        seed.library(root, [documents], [])
        folder = os.path.join(root, "config", "FerroVane")
        os.replace(os.path.join(folder, "config.json"), os.path.join(folder, "config.json.bak"))
        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write('{"version": 3, "jobs": [')

    def test_01_banner_leaves_every_control_reachable(self):
        self.ready()
        self.assertEqual(self.s.wait_for("return document.querySelectorAll('.recovery-banner').length", 1), 1)
        self.assertEqual(self.s.execute("return document.querySelector('.recovery-banner').textContent"),
                         "Your settings were corrupted and automatically restored from backup. "
                         "The damaged file was preserved as config.json.corrupt-*.\u2715")
        for width, height in self.SIZES:
            self.s.set_window_rect(width=width, height=height)
            self.assertEqual(self.s.wait_for("return [innerWidth, innerHeight]", [width, height]), [width, height])
            layout = self.s.execute(LAYOUT_AROUND_BANNERS)
            label = "%dx%d: %r" % (width, height, layout)
            self.assertEqual(layout["addJobHit"], "btn-add-job", label)
            self.assertGreater(layout["bannersBottom"], 0, label)
            self.assertGreaterEqual(layout["layoutTop"], layout["bannersBottom"], label)
            self.assertEqual(layout["statusBottom"], height, label)
            self.assertFalse(layout["pageScrolls"], label)
            self.assertTrue(layout["bandInView"], label)
            self.assertTrue(layout["backupAllInView"], label)
            self.shoot("recovery-banner", width)

            self.s.click_at(*layout["addJob"])
            self.assertEqual(self.s.wait_for("return document.querySelectorAll('.add-panel').length", 1), 1, label)
            self.click(".sb-row")
            self.assertEqual(self.count(".add-panel"), 0)
        self.click(".recovery-banner .app-banner-dismiss")
        self.assertEqual(self.count(".recovery-banner"), 0)
        self.assertEqual(self.s.execute(LAYOUT_AROUND_BANNERS)["layoutTop"], 0)


class AddJobFlowTest(ScreensBase):
    """A job made through the first-run cards and the add-job flow backs up,
    and its restore brings a deleted file back. The folder dialog answers
    what the test writes into the program's folder-answer file."""

    TREE = (("report.txt", b"quarterly numbers\n"),
            ("notes/todo.txt", b"water the plants\n"),
            ("photos/cat.jpg", bytes((n * 7 + n // 251) % 256 for n in range(300_000))))

    @classmethod
    def prepare(cls, root):
        cls.source = os.path.join(root, "home", "Projects")
        cls.destination = os.path.join(root, "drive", "Projects backup")
        cls.answer = os.path.join(root, "folder-answer")
        for rel, data in cls.TREE:
            path = os.path.join(cls.source, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        os.makedirs(cls.destination)

    @classmethod
    def environment(cls, root):
        return {"FERROVANE_AUTOMATION_FOLDER_ANSWER": os.path.join(root, "folder-answer")}

    def choose(self, action, folder):
        with open(self.answer, "w") as f:
            f.write(folder + "\n")
        self.click('[data-action="%s"]' % action)

    def field(self, name):
        return self.s.execute("return document.querySelector('[data-field=\"' + arguments[0] + '\"]').value",
                              name)

    def copied(self, rel):
        with open(os.path.join(self.destination, rel), "rb") as f:
            return f.read()

    def test_01_a_job_made_in_the_flow_backs_up(self):
        self.ready()
        self.assertEqual(self.count(".ob"), 1)
        self.click('[data-action="start"]')
        self.assertEqual(self.count(".add-panel"), 1)

        self.choose("browse-source", self.source)
        self.assertEqual(self.s.wait_for(
            "return document.querySelector('[data-field=\"sourcePath\"]').value", self.source), self.source)
        self.assertEqual(self.field("name"), "Projects")
        self.shoot("flow-what", 1080)
        self.click('[data-action="next"]')

        self.choose("browse-destination", self.destination)
        self.assertEqual(self.s.wait_for(
            "return document.querySelector('[data-field=\"destinationPath\"]').value", self.destination),
            self.destination)
        self.shoot("flow-where", 1080)
        self.click('[data-action="next"]')

        self.click('[data-mode="manual"]')
        self.shoot("flow-when", 1080)
        self.click('[data-action="create"]')

        synced = "%d files synced ✓" % len(self.TREE)
        self.assertEqual(self.status_reads(synced, timeout=60), synced)
        for rel, data in self.TREE:
            self.assertEqual(self.copied(rel), data, rel)
        self.assertEqual(self.count(".add-panel"), 0)
        self.assertEqual(self.s.execute(
            "return [...document.querySelectorAll('.sb-row .sb-name')].map(n => n.textContent)"), ["Projects"])
        self.assertEqual(self.s.execute("return document.querySelector('.dp-title').textContent"), "Projects")
        self.assertEqual(self.s.execute(
            "return document.querySelector('.dp-status').textContent.split(' · ')[0]"),
            "%d files copied" % len(self.TREE))
        self.shoot("flow-backed-up", 1080)

        # Back up now copies what changed since: the new file, and the canary
        # that the first run's ransomware screen wrote after its file list.
        with open(os.path.join(self.source, "notes", "later.txt"), "wb") as f:
            f.write(b"written after the first run\n")
        self.click('[data-action="run"]')
        self.assertEqual(self.status_reads("2 files synced ✓", timeout=60), "2 files synced ✓")
        self.assertTrue(os.path.isfile(os.path.join(self.destination, ".ferrovane_canary")))
        self.assertEqual(self.copied(os.path.join("notes", "later.txt")), b"written after the first run\n")

    def test_02_restore_brings_a_deleted_file_back(self):
        self.require_command("start_restore")
        lost = os.path.join(self.source, "photos", "cat.jpg")
        os.remove(lost)
        self.click('[data-action="restore"]')
        self.assertFalse(self.s.execute(
            "return document.getElementById('restore-modal').classList.contains('hidden')"))
        self.assertEqual(self.s.execute("return document.getElementById('restore-job-name').textContent"),
                         "Projects")
        self.shoot("flow-restore", 1080)
        self.click("#btn-restore-start")
        done = "Restore completed successfully"
        self.assertEqual(self.status_reads(done, timeout=60), done)
        with open(lost, "rb") as f:
            self.assertEqual(f.read(), dict(self.TREE)["photos/cat.jpg"])
        self.assertTrue(self.s.execute(
            "return document.getElementById('restore-modal').classList.contains('hidden')"))
        self.shoot("flow-restored", 1080)


class BackupAllFailureTest(ScreensBase):
    """Backup All over two jobs whose first cannot create its backup folder
    (a regular file stands where its drive folder should be): the sequence
    stops there, the native message box shows the error and the status line
    no longer says that backups run."""

    @classmethod
    def prepare(cls, root):
        open(os.path.join(root, "drive"), "w").close()
        cls.destinations = (os.path.join(root, "drive", "Documents"), os.path.join(root, "backup", "Photos"))
        jobs = []
        for n, (name, destination) in enumerate(zip(("Documents", "Photos"), cls.destinations)):
            source = os.path.join(root, name)
            os.makedirs(source)
            with open(os.path.join(source, "note.txt"), "w") as f:
                f.write(name + "\n")
            jobs.append(seed.job("9b4e2c71-6d3a-4f18-a5c9-0e7d1f2b3c0%d" % n, name, source, destination))
        seed.library(root, jobs, [], ransomware_protection=False)

    def test_01_a_refused_backup_all_ends_on_backup_error(self):
        self.ready()
        # Each message box still goes to the native one; this notes its text
        # and the status line it found.
        self.s.execute(
            "const show = window.alert; window.__alerts = [];"
            "window.alert = (text) => {"
            "  window.__alerts.push([text, document.getElementById('status').textContent]);"
            "  show.call(window, text);"
            "}; return true;")
        self.click("#btn-backup-all")
        self.assertEqual(self.s.wait_for("return window.__alerts.length", 1, timeout=60), 1)
        (text, status), = self.s.execute("return window.__alerts")
        self.assertTrue(text.startswith("Backup error: Could not create backup folder at:\n%s\n\nError: "
                                        % self.destinations[0]), text)
        self.assertEqual(status, "Backup error")
        self.assertFalse(self.s.wait_for("return document.getElementById('btn-backup-all').disabled", False))
        self.assertFalse(os.path.exists(self.destinations[1]), "the job after the failed one ran")

        # The box is the program's own window; the status line outlives it.
        dismissed, deadline = False, time.time() + 10
        while not dismissed and time.time() < deadline:
            dismissed = window_test.probe("dismiss", "FerroVane")[0] == 0
            if not dismissed:
                time.sleep(0.2)
        self.assertTrue(dismissed, "no message box to dismiss")
        self.assertEqual(self.s.execute("return document.getElementById('status').textContent"), "Backup error")
        for width in WIDTHS:
            self.resize(width)
            self.shoot("backup-all-error", width)


# Every symbol the page can show that is not in the Latin sets of its text
# faces: its own texts' (src/) and those of the native side's notices (run
# started by hand, automatically or on schedule, complete, with errors,
# cancelled) and cloud upload file names.
SYMBOLS = "\u2192\u23f0\u23f9\u25b6\u2601\u26a0\u2713\u2715\U0001f504"

# Draws each symbol in each of the page's font lists into a canvas, next to a
# code point that no font has (so the box of a missing glyph): whatever the
# web view draws for a symbol that no font in the list or on the desktop has
# is that same box. Answers the [font list, symbol] pairs drawn as the box or
# not at all.
GLYPH_CHECK = r"""
const [symbols] = arguments;
const root = getComputedStyle(document.documentElement);
const lists = [root.getPropertyValue('--font-ui'), root.getPropertyValue('--font-data'),
               root.getPropertyValue('--font-num'),
               getComputedStyle(document.getElementById('restore-progress-file')).fontFamily];
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 100;
const g = canvas.getContext('2d', {willReadFrequently: true});
const draw = (list, text) => {
  g.clearRect(0, 0, 100, 100);
  g.font = '40px ' + list;
  g.textBaseline = 'middle';
  g.fillText(text, 10, 50);
  return g.getImageData(0, 0, 100, 100).data;
};
const same = (a, b) => a.every((v, i) => v === b[i]);
const check = () => {
  const bad = [];
  for (const list of lists) {
    const box = draw(list, '\u0378');
    for (const symbol of symbols) {
      const drawn = draw(list, symbol);
      if (same(drawn, box) || drawn.every((v, i) => i % 4 !== 3 || v === 0)) bad.push([list.trim(), symbol]);
    }
  }
  return bad;
};
(async () => {
  for (const list of lists) await document.fonts.load('40px ' + list, symbols);
  await document.fonts.ready;
  // A face that has just loaded reaches the canvas a moment later; a missing
  // glyph stays a box however long one waits.
  let bad = check();
  for (let tries = 0; bad.length > 0 && tries < 30; tries++) {
    await new Promise((wake) => setTimeout(wake, 100));
    bad = check();
  }
  done(bad);
})();
"""


class SymbolsTest(ScreensBase):
    """The symbols of the page's texts and notices are drawn with glyphs, in
    the real web view over the desktop's own fonts; and a real cancelled run
    of a job named only with symbols ends in the toast "\u23f9 Cancelled: ..."."""

    NAME = "\u25b6\u2713\u23f9\u26a0\u2601"

    @classmethod
    def prepare(cls, root):
        # A file with a ransomware extension: the run waits at the prompt,
        # whose Abort stops it.
        source = os.path.join(root, "Invoices")
        os.makedirs(source)
        for name, text in (("march.txt", "paid\n"), ("april.pdf.locked", "x" * 64)):
            with open(os.path.join(source, name), "w") as f:
                f.write(text)
        flagged = seed.job("3c9e1f27-5b8a-4f0e-9d2c-7a1b6e4d8f01", cls.NAME, source,
                           os.path.join(root, "backup", "Invoices"))
        seed.library(root, [flagged], [])

    def test_01_every_symbol_has_a_glyph(self):
        self.ready()
        self.maxDiff = None
        self.assertEqual(self.s.execute_async(GLYPH_CHECK, SYMBOLS), [])

    def test_02_a_cancelled_run_ends_in_its_toast(self):
        self.require_command("start_backup")
        self.assertEqual(self.s.execute("return document.querySelector('.dp-title').textContent"), self.NAME)
        self.click('[data-action="run"]')
        self.assertFalse(self.s.wait_for(
            "return document.getElementById('ransomware-modal').classList.contains('hidden')", False, timeout=60))
        self.click("#ransomware-abort")
        title = "\u23f9 Cancelled: " + self.NAME
        self.assertEqual(self.s.wait_for(
            "return [...document.querySelectorAll('.toast-title')].map(t => t.textContent).pop()", title,
            timeout=60), title)
        for width in WIDTHS:
            self.resize(width)
            time.sleep(0.4)  # the toast slides in
            self.shoot("toast-cancelled", width)
        self.assertEqual(self.status_reads("Backup cancelled"), "Backup cancelled")


if __name__ == "__main__":
    # The window tests' own entry: it parses the options into
    # window_test.OPTIONS and runs the tests of this module.
    sys.exit(window_test.main())
