"""What the end-to-end scripts share: the development hub on a free port, the
real launcher started by WebKitWebDriver, the page's commands and the windows,
a stand-in GPU, and the tray's menu."""
import atexit
import json
import os
import re
import socket
import subprocess
import sys
import struct
import tarfile
import threading
import time
import urllib.error
import zlib
import urllib.request

procs = []
# Whatever way a script ends, nothing it started outlives it.
atexit.register(lambda: [p.kill() for p in procs if p.poll() is None])


def fail(message):
    print("ÉCHEC :", message, file=sys.stderr)
    # The end of the launcher's log, to find the cause in a run that failed once.
    log = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "cloud.velmora.launcher", "logs", "velmora.log")
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()[-60:]
        print("--- fin du journal du launcher ---\n" + "".join(lines), file=sys.stderr)
    except OSError:
        pass
    for p in procs:
        p.kill()
    sys.exit(1)


def wait_for(what, check, limit=60, context=None):
    """Polls `check` until it answers; the limit only stops a hang. On a
    timeout, `context` (a callable) tells what the failure report adds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.25)
    fail("délai dépassé : " + what + ("\n" + context() if context else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_devhub(devhub, work, extra=()):
    """Starts the dev hub; the launcher trusts its CA (SSL_CERT_FILE) and its
    login window its certificate (VELMORA_DEV_HUB_CERT). Returns its address."""
    bundle = os.path.join(work, "bundle.pem")
    cert = os.path.join(work, "server.pem")
    hub = subprocess.Popen([devhub, "--port", "0", "--ca-out", os.path.join(work, "ca.pem"),
                            "--ca-bundle-out", bundle, "--cert-out", cert, *extra], stdout=subprocess.PIPE, text=True)
    procs.append(hub)
    for line in hub.stdout:
        m = re.search(r"(https://127\.0\.0\.1:\d+)$", line.strip())
        if m and "Velmora" in line:
            os.environ["SSL_CERT_FILE"] = bundle
            os.environ["VELMORA_DEV_HUB_CERT"] = cert
            return m.group(1)
    fail("le hub de développement n'a pas démarré")


def write_settings(settings):
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "cloud.velmora.launcher")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "reglages.json"), "w") as f:
        json.dump(settings, f)


def fake_gpu(stub, nvml, work):
    """A card for GPU sharing: the fake NVML library is loaded in its place, and
    Ollama's Linux archive (bin/ollama: the service stub, gzip under the .tar.zst
    name: the reader detects the filter) is written in a folder that the dev hub
    serves with --fichiers. Returns that folder; once the hub runs, point the
    launcher at it with fake_gpu_releases."""
    files = os.path.join(work, "fichiers")
    os.makedirs(files)
    with tarfile.open(os.path.join(files, "ollama-linux-amd64.tar.zst"), "w:gz") as tar:
        tar.add(stub, arcname="bin/ollama")
    libs = os.path.join(work, "nvml")
    os.makedirs(libs)
    os.symlink(nvml, os.path.join(libs, "libnvidia-ml.so.1"))
    os.environ["LD_LIBRARY_PATH"] = libs + (":" + os.environ["LD_LIBRARY_PATH"]
                                            if os.environ.get("LD_LIBRARY_PATH") else "")
    # A port of its own for the service, which otherwise listens on its fixed
    # one: tests running side by side would each find the other's service ready.
    os.environ["VELMORA_DEV_OLLAMA_PORT"] = str(free_port())
    return files


def fake_gpu_releases(hub_url):
    os.environ["VELMORA_DEV_OLLAMA_RELEASES"] = hub_url + "/fichiers"


class Tray:
    """A StatusNotifier watcher (sni-watcher), so that the launcher's tray registers
    under Xvfb; its menu is clicked over D-Bus as a panel would (com.canonical.dbusmenu)."""

    def __init__(self, watcher):
        self.items = []
        self.sni = subprocess.Popen([watcher], stdout=subprocess.PIPE, text=True)
        procs.append(self.sni)
        if self.sni.stdout.readline().strip() != "READY":
            fail("sni-watcher n'a pas démarré")
        threading.Thread(target=self._read_items, daemon=True).start()

    def _read_items(self):
        for line in self.sni.stdout:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "ITEM":
                self.items.append((parts[1], parts[2]))

    @staticmethod
    def _gdbus(bus, path, method, *args):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", bus, "--object-path", path, "--method", method,
                              *args], capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            fail("gdbus %s : %s" % (method, out.stderr))
        return out.stdout

    def click(self, label, registered_before=0):
        """Clicks an item of the menu of the last icon registered, waiting for one
        more than `registered_before` registrations (the launcher now running)."""
        bus, path = wait_for("icône de la barre",
                             lambda: self.items[-1] if len(self.items) > registered_before else None, 30)
        menu = re.search(r"objectpath '([^']+)'", self._gdbus(bus, path, "org.freedesktop.DBus.Properties.Get",
                                                              "org.kde.StatusNotifierItem", "Menu"))
        if not menu:
            fail("menu de la barre introuvable")
        layout = self._gdbus(bus, menu.group(1), "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "[]")
        item = re.search(r"\((\d+), \{[^{}]*'label': <'%s'>" % re.escape(label), layout)
        if not item:
            fail("élément « %s » absent du menu : %s" % (label, layout[:2000]))
        self._gdbus(bus, menu.group(1), "com.canonical.dbusmenu.Event", item.group(1), "clicked", "<0>", "0")


class Driver:
    """WebKitWebDriver; each session is one run of the launcher."""

    def __init__(self, launcher):
        self.launcher = launcher
        port = free_port()
        procs.append(subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], stdout=subprocess.DEVNULL))
        self.base = "http://127.0.0.1:%d" % port
        wait_for("WebKitWebDriver", self._ready)
        self.session = None

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2):
                return True
        except OSError:
            return False

    def call(self, method, path, body=None, session=True):
        url = self.base + ("/session/%s" % self.session if session else "") + path
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            fail("WebDriver %s %s : %s" % (method, path, e.read().decode(errors="replace")[:500]))

    def start(self):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": self.launcher,
                                                                             "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps, session=False)["sessionId"]
        self.main = self.call("GET", "/window")

    def stop(self):
        self.call("DELETE", "")
        self.session = None
        time.sleep(1)

    def invoke(self, command, args=None):
        """Calls a command of the page's bridge from the main window."""
        self.switch(self.main)
        script = ("const done = arguments[arguments.length - 1];"
                  "const tryCall = () => { if (!window.__velmora) { setTimeout(tryCall, 100); return; }"
                  " window.__velmora.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: String(e)})); };"
                  "tryCall();")
        out = self.call("POST", "/execute/async", {"script": script, "args": [command, args or {}]})
        if out is None or "err" in out:
            fail("%s : %s" % (command, out))
        return out["ok"]

    def etat(self):
        return self.invoke("etat")

    def switch(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def url(self):
        return self.call("GET", "/url") or ""

    def other_window(self, pattern):
        """The handle of a window other than the main one whose address matches."""
        for handle in self.call("GET", "/window/handles") or []:
            if handle == self.main:
                continue
            self.switch(handle)
            if re.search(pattern, self.url()):
                return handle
        self.switch(self.main)
        return None

    def element(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css}) or []
        return next(iter(found[0].values())) if found else None

    def click(self, css):
        element = wait_for("élément " + css, lambda: self.element(css), 30)
        self.call("POST", "/element/%s/click" % element, {})

    def window_picture(self, fbdir, path):
        """The current window as a PNG, cut from Xvfb's screen (its -fbdir file):
        WebDriver's own screenshot does not answer for these views."""
        rect = self.call("GET", "/window/rect")
        with open(os.path.join(fbdir, "Xvfb_screen0"), "rb") as f:
            xwd = f.read()
        write_png(path, *crop_xwd(xwd, rect["x"], rect["y"], rect["width"], rect["height"]))


def crop_xwd(xwd, x, y, width, height):
    """RGB rows of a rectangle of a 24/32-bit ZPixmap XWD image."""
    fields = struct.unpack(">25I", xwd[:100])
    header_size, screen_w, screen_h = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel != 32:
        fail("écran Xvfb de %d bits par pixel" % bits_per_pixel)
    pixels = xwd[header_size + ncolors * 12:]
    x, y = max(0, x), max(0, y)
    width, height = min(width, screen_w - x), min(height, screen_h - y)
    rows = []
    for row in range(y, y + height):
        line = pixels[row * bytes_per_line + x * 4:row * bytes_per_line + (x + width) * 4]
        out = bytearray()
        for i in range(0, len(line), 4):
            b, g, r = (line[i], line[i + 1], line[i + 2]) if byte_order == 0 else (line[i + 3], line[i + 2], line[i + 1])
            out += bytes((r, g, b))
        rows.append(bytes(out))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def sign_in(driver):
    """Signs in as a user would: "connexion", then the dev hub's own page in
    the login window and its button. Answers the state once signed in."""
    driver.invoke("connexion")
    login = wait_for("page de connexion du hub", lambda: driver.other_window(r"/connexion\?code="), 30)
    driver.switch(login)
    driver.click("#confirmer")
    driver.switch(driver.main)
    return wait_for("connecte", lambda: (lambda s: s if s["connexion"] == "connecte" and s["utilisateur"] else None)(
        driver.etat()))
