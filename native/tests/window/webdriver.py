"""A small WebDriver client and the program under test, for the window tests
and the start-up benchmark (standard library only)."""
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """WebKitWebDriver on a free loopback port, with its output kept in a file
    (the program's console lines end up there too)."""

    def __init__(self, webdriver, env, log_path):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.log_path = log_path
        self._log = open(log_path, "w")
        self.process = subprocess.Popen(
            [webdriver, "--port=%d" % self.port, "--host=127.0.0.1"],
            env=env, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.base + "/status", timeout=1).read()
                return
            except OSError:
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read()).get("value", {})
            raise WebDriverError("%s %s: %s %s" % (method, path, value.get("error"), value.get("message")))

    def log_text(self):
        self._log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self._log.close()


class Session:
    def __init__(self, driver, program, args=("--automation",)):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": list(args)}}}}
        self.id = driver.request("POST", "/session", caps)["sessionId"]

    def _path(self, suffix):
        return "/session/%s%s" % (self.id, suffix)

    def execute(self, script, *args, timeout=60):
        return self.driver.request("POST", self._path("/execute/sync"),
                                   {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=60):
        """`script` ends by calling done(value)."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.driver.request("POST", self._path("/execute/async"),
                                   {"script": body, "args": list(args)}, timeout)

    def invoke(self, cmd, args=None):
        """Runs ferrovane.invoke in the page: {"ok": value} or {"error": text}."""
        return self.execute_async(
            "window.ferrovane.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({error: e}));", cmd, args or {})

    def url(self):
        return self.driver.request("GET", self._path("/url"))

    def set_window_rect(self, **rect):
        return self.driver.request("POST", self._path("/window/rect"), rect)

    def click_at(self, x, y):
        """A real mouse click at (x, y) of the page's viewport: the web view
        hit-tests it as it would the user's."""
        pointer = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                   "actions": [{"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y)},
                               {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}
        self.driver.request("POST", self._path("/actions"), {"actions": [pointer]})
        self.driver.request("DELETE", self._path("/actions"))

    def window_handles(self):
        return self.driver.request("GET", self._path("/window/handles"))

    def screenshot_png(self):
        import base64
        return base64.b64decode(self.driver.request("GET", self._path("/screenshot")))

    def wait_for(self, script, expected, timeout=20):
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            value = self.execute(script)
            if value == expected:
                return value
            time.sleep(0.1)
        return value

    def close(self):
        try:
            self.driver.request("DELETE", self._path(""), timeout=20)
        except (WebDriverError, OSError):
            pass


def private_env(root):
    """Environment with private configuration and data folders under `root`."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[key], exist_ok=True)
    return env
