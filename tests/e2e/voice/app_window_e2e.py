#!/usr/bin/python3
"""The noise-filter script in a real application window of the launcher, end to end.

The launcher (started by WebKitWebDriver, WebKit's mock microphone through VELMORA_TEST_MOCK_CAPTURE,
voice settings "deepfilter" at level 70) opens an application whose site is an https server on 127.0.0.1
(its certificate trusted through VELMORA_TEST_APP_CERT). That site is also the assets base: the test engine
(tests/fixtures/voice/test-engine.wat, built with wat2wasm) answers as "application/wasm" under /voix, and
every other base answers 404. The site's page runs the checks itself and posts what it saw to /rapport;
the microphone question is read through the accessibility bus (its text, where its buttons are) and answered
with the pointer (xdotool), as a user would: first "Refuser", then, in a new document, "Autoriser".

Run through tests/e2e/hub/run.sh (Xvfb, D-Bus, a home folder of its own, which it adds as the last argument):
  run.sh ../voice/app_window_e2e.py <velmora-launcher> <test-engine.wat> <page dist folder>
Exit 0 when every check holds."""
import json
import os
import queue
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "hub"))
import e2e  # noqa: E402
import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

launcher, wat, page_dist, work = sys.argv[1:5]
work = Path(work)

engine = work / "engine.wasm"
subprocess.run(["wat2wasm", wat, "-o", str(engine)], check=True)
worklet = next(Path(page_dist, "assets").glob("deepfilternet-worklet-*.js"))

# A throwaway certificate for 127.0.0.1: the application window accepts exactly it.
cert, key = work / "site.pem", work / "site-key.pem"
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)

PAGE = (Path(__file__).resolve().parent / "app_window_page.html").read_bytes()
FILES = {
    "/appli": ("text/html; charset=utf-8", PAGE),
    "/cadre": ("text/html", b"<!doctype html><title>cadre</title><p>cadre</p>"),
    "/voix/dfn3-0.1.0/df_bg.wasm": ("application/wasm", engine.read_bytes()),
    "/worklet.js": ("text/javascript", worklet.read_bytes()),
}
reports = queue.Queue()


class Site(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the server's name for it
        found = FILES.get(self.path.split("?")[0])
        body = found[1] if found else b"absent"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", found[0] if found else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):  # noqa: N802
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/rapport":
            reports.put(json.loads(body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Site)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
origin = f"https://127.0.0.1:{server.server_address[1]}"

bundle = work / "bundle.pem"
bundle.write_bytes(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes() + cert.read_bytes())
os.environ.update({
    "SSL_CERT_FILE": str(bundle),
    "VELMORA_TEST_APP_CERT": str(cert),
    "VELMORA_TEST_MOCK_CAPTURE": "1",
    # GTK and WebKit keep caches alive until exit; leak reports there are not ours.
    "ASAN_OPTIONS": "detect_leaks=0",
})
e2e.write_settings({"voix": {"filtre": "deepfilter", "niveau": 70, "micro": ""}})


def x(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def size_of(wid):
    lines = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True, text=True).stdout
    geometry = dict(line.strip().split(": ", 1) for line in lines.splitlines()[1:])
    return tuple(int(v) for v in geometry.get("Geometry", "0x0").split("x"))


def capture_dialog():
    """The microphone question's window, once its size holds: titled "Velmora" like the main window, but
    dialog-sized."""
    for wid in x("search", "--onlyvisible", "--name", "^Velmora$"):
        size = size_of(wid)
        if 0 < size[0] < 700:
            time.sleep(0.1)
            if size_of(wid) == size:
                return wid, *size
    return None


def children(node):
    return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c]


def question():
    """The launcher's question as the accessibility bus shows it: its texts and the screen centre of each of
    its buttons; None while there is none."""
    # The bus's news (windows shown and gone) first: they keep the library's cache current.
    while GLib.MainContext.default().pending():
        GLib.MainContext.default().iteration(False)
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        for window in children(app):
            if window.get_role() != Atspi.Role.ALERT:
                continue
            texts, buttons = [], {}
            pending = [window]
            while pending:
                node = pending.pop()
                if node.get_role() == Atspi.Role.LABEL:
                    texts.append(node.get_name())
                elif node.get_role() == Atspi.Role.PUSH_BUTTON:
                    r = node.get_extents(Atspi.CoordType.SCREEN)
                    if r.width > 0 and r.height > 0:
                        buttons[node.get_name()] = (r.x + r.width // 2, r.y + r.height // 2)
                pending += children(node)
            if len(buttons) == 2:
                return texts, buttons
    return None


def answer(button):
    """Clicks a button of the question with the pointer; answers the question's texts."""
    wid, *_ = e2e.wait_for("la question du micro", capture_dialog, 60)
    texts, buttons = e2e.wait_for("la question sur le bus d'accessibilité", question, 30)
    if button not in buttons:
        e2e.fail(f"pas de bouton {button} : {list(buttons)}")
    x("mousemove", "--sync", *(str(v) for v in buttons[button]), "click", "1")
    e2e.wait_for("la question refermée", lambda: wid not in x("search", "--onlyvisible", "--name", "^Velmora$"), 30)
    return texts


def report(step, limit=90):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            got = reports.get(timeout=0.2)
        except queue.Empty:
            continue
        if got.get("etape") != step:
            e2e.fail(f"rapport {got.get('etape')} reçu, {step} attendu : {got}")
        return got
    e2e.fail("délai dépassé : rapport " + step)


started = time.monotonic()
driver = e2e.Driver(launcher)
driver.start()
e2e.wait_for("la page du launcher", lambda: driver.url().startswith("velmora://"), 30)
driver.invoke("ouvrir_appli", {"appli": {"id": "voix", "nom": "Voix", "type": "web", "url": origin + "/appli"}})

failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


# First document: the user refuses.
QUESTION = "« 127.0.0.1 » demande à utiliser votre micro."
asked = answer("Refuser")
refused = report("refus")
check("the question names the site and the microphone", QUESTION in asked)
check("Refuser: NotAllowedError", refused["erreur"] == "NotAllowedError")
check("Refuser: nothing counted", refused["etat"]["actifs"] == 0)

# Second document: the user allows; later requests of that document are allowed too.
asked = answer("Autoriser")
check("the question again in the new document", QUESTION in asked)
stop = threading.Event()


later_questions = []


def keep_allowing():
    while not stop.is_set():
        if capture_dialog():
            answer("Autoriser")
            later_questions.append(1)
        stop.wait(0.2)


threading.Thread(target=keep_allowing, daemon=True).start()
out = report("fin")
stop.set()
driver.stop()
server.shutdown()

print(json.dumps(out, indent=1, ensure_ascii=False))
check("installed in the top frame", out["installeHaut"])
check("not installed in the sub-frame", out["installeCadre"] is False)
check("initial state", out["initial"]["actifs"] == 0 and out["initial"]["filtre"] == "deepfilter"
      and out["initial"]["niveau"] == 70)
check("the processor answered velmora-pret", "velmora-pret" in out["messages"])
check("a filtered stream", out["filtreNeuf"])
check("counted", out["apresFiltre"]["actifs"] == 1 and out["apresFiltre"]["erreur"] == "")
# Live levels, each pair over the same stretch: the chain's source and node inside the chain's own context
# (3 s, sample for sample), and the raw and the filtered track as the application holds them, read in an
# audio context of the page (windows of 1 s until one shows the gain: that path lags behind under load).
for where, at70, at30 in (("chain", "niveau70", "niveau30"), ("tracks", "pistes70", "pistes30")):
    check(f"{where}: sound at the microphone", out[at70]["brut"] > 0.01 and out[at30]["brut"] > 0.01)
    check(f"{where}: live gain 0.70 at level 70", abs(out[at70]["rapport"] - 0.70) < 0.02)
    check(f"{where}: live gain 0.30 after config({{niveau: 30}})", abs(out[at30]["rapport"] - 0.30) < 0.02)
check("etat after config", out["etat30"]["niveau"] == 30)
check("closed chain not counted", out["apresFermeture"]["actifs"] == 0)
check("microphone stopped with the chain", out["brutApresFermeture"] == "ended")
check("raw stream on 404", out["repliBrut"])
check("erreur on 404", "introuvable sur le serveur du launcher (404)" in out["apres404"]["erreur"]
      and out["apres404"]["actifs"] == 0)
check("console warning on 404",
      any(w.startswith("[Velmora] filtre de bruit indisponible, micro sans filtre :") for w in out["avertissements"]))
check("offline rendering through the engine", abs(out["cout"]["pic"] - 0.7) < 0.01)
print(f"voice app window e2e: refused: {refused['erreur']}; questions after the first allowed one: "
      f"{len(later_questions)}")
print(f"voice app window e2e: live gain of the tracks {out['pistes70']['rapport']:.4f} at 70, "
      f"{out['pistes30']['rapport']:.4f} after config({{niveau: 30}}); in the chain {out['niveau70']['rapport']:.4f}, "
      f"{out['niveau30']['rapport']:.4f} (microphone RMS {out['niveau70']['brut']:.3f}); windows of the tracks "
      f"{[round(r, 3) for r in out['pistes70']['fenetres'] + out['pistes30']['fenetres']]}")
print(f"voice app window e2e: pipeline cost per 10 ms frame (test engine): {out['cout']['parTrameUs']:.1f} µs")
print(f"voice app window e2e: {time.monotonic() - started:.0f} s")
if failures:
    print("voice app window e2e: failed: " + ", ".join(failures), file=sys.stderr)
    sys.exit(1)
print("voice app window e2e: ok")
