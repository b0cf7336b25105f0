"""A site whose certificate is refused: the login window and an application
window show the launcher's own French page naming the host and the error,
never WebKit's English one. The site is an https server on 127.0.0.1 with a
throwaway self-signed certificate that nothing trusts.

Run through run.sh (Xvfb, D-Bus, a home folder of its own):
  run.sh tls_e2e.py <velmora-launcher> <velmora-devhub>"""
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gi

from e2e import Driver, fail, procs, start_devhub, wait_for, write_settings

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

launcher, devhub, work = sys.argv[1], sys.argv[2], sys.argv[3]

cert, key = os.path.join(work, "refuse.pem"), os.path.join(work, "refuse-key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)


class Site(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the server's name for it
        body = b"<!doctype html><title>site</title><p>contenu du site</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # the refused handshakes


site = QuietServer(("127.0.0.1", 0), Site)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
site.socket = tls.wrap_socket(site.socket, server_side=True)
threading.Thread(target=site.serve_forever, daemon=True).start()
site_url = "https://127.0.0.1:%d/page" % site.server_address[1]

EXPECTED = ["Connexion non sécurisée", "Velmora n'a pas ouvert « 127.0.0.1 »",
            "Erreur : le certificat n'est pas signé par une autorité reconnue"]


def check_text(where, text):
    print("%s : %r" % (where, text[:300]))
    missing = [e for e in EXPECTED if e not in text]
    if missing:
        fail("%s : %s absent de la page montrée" % (where, missing))
    for english in ("Unacceptable", "TLS certificate", "contenu du site"):
        if english in text:
            fail("%s : « %s » dans la page montrée" % (where, english))


def page_text(driver):
    """The shown document's text; None while a load is under way."""
    req = urllib.request.Request(
        driver.base + "/session/%s/execute/sync" % driver.session, method="POST",
        data=json.dumps({"script": "return document.readyState === 'complete' ? document.body.innerText : null",
                         "args": []}).encode(), headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read()).get("value")
    except (urllib.error.URLError, OSError, ValueError):
        return None


hub_url = start_devhub(devhub, work)
write_settings({"hub_url": hub_url})
os.environ["ASAN_OPTIONS"] = "detect_leaks=0"  # GTK and WebKit keep caches alive until exit
driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)

# 1. The login window, sent to the site by its page.
driver.invoke("connexion")
login = wait_for("fenêtre de connexion", lambda: driver.other_window(r"/connexion\?code="), 30)
driver.switch(login)
driver.call("POST", "/execute/sync", {"script": "location.href = arguments[0]", "args": [site_url]})
text = wait_for("page du certificat refusé (connexion)",
                lambda: (lambda t: t if t and "Connexion non sécurisée" in t else None)(page_text(driver)), 60,
                context=lambda: "texte montré : %r" % page_text(driver))
check_text("fenêtre de connexion", text)
driver.switch(driver.main)


# 2. An application window opening the site, read through the accessibility bus.
def children(node):
    return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c]


def documents_text():
    while GLib.MainContext.default().pending():
        GLib.MainContext.default().iteration(False)
    texts = []
    pending = list(children(Atspi.get_desktop(0)))
    while pending:
        node = pending.pop()
        try:
            role = node.get_role()
            if role in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
                words = []
                stack = [node]
                while stack:
                    n = stack.pop()
                    t = n.get_text_iface()
                    if t is not None:
                        words.append(t.get_text(0, t.get_character_count()))
                    stack += reversed(children(n))
                texts.append(" ".join(words))
            else:
                pending += children(node)
        except GLib.Error:
            continue
    return texts


driver.invoke("ouvrir_appli", {"appli": {"id": "refuse", "nom": "Refusé", "type": "web", "url": site_url}})
found = wait_for("page du certificat refusé (application)",
                 lambda: next((t for t in documents_text() if "Connexion non sécurisée" in t), None), 60,
                 context=lambda: "documents : %r" % documents_text())
check_text("fenêtre d'application", " ".join(found.split()))
driver.stop()
site.shutdown()
for p in procs:
    p.terminate()
print("OK")
