"""Downloads: a page's attachment lands in the user's download folder under a
safe, unique name in an application window, and nowhere from the login window.
The home and XDG folders are the run's own (see run.sh)."""
import glob
import http.server
import os
import sys
import threading

from e2e import Driver, fail, procs, start_devhub, wait_for, write_settings

launcher, devhub, work = sys.argv[1], sys.argv[2], sys.argv[3]
home = os.environ["HOME"]
downloads = os.path.join(home, "Downloads")  # no user-dirs.dirs: the fallback

ATTACHMENTS = {"/f/evil": ".evil.desktop", "/f/up": "../x"}
requested = []


ATTACHMENT = b"[Desktop Entry]\nExec=false\n"


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        requested.append(self.path)
        if self.path == "/":
            body = b"<html><body><a id=evil href=/f/evil>evil</a> <a id=up href=/f/up>up</a></body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
        elif self.path in ATTACHMENTS:
            body = ATTACHMENT
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % ATTACHMENTS[self.path])
        else:
            body = b""
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
threading.Thread(target=site.serve_forever, daemon=True).start()
site_url = "http://127.0.0.1:%d/" % site.server_address[1]


def files_everywhere():
    """Every file under the run's folders except the launcher's own data."""
    found = []
    for root, _, names in os.walk(work):
        found += [os.path.join(root, n) for n in names]
    return found


def landed():
    return sorted(os.listdir(downloads)) if os.path.isdir(downloads) else []


hub_url = start_devhub(devhub, work)
write_settings({"hub_url": hub_url})
driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
before = set(files_everywhere())

# 1. The login window refuses: its page's attachment is requested, never saved.
driver.invoke("connexion")
login = wait_for("fenêtre de connexion", lambda: driver.other_window(r"/connexion\?code="), 30)
driver.call("POST", "/url", {"url": site_url})
driver.click("#evil")
wait_for("requête du téléchargement refusé", lambda: "/f/evil" in requested, 30)
log_dir = os.path.join(os.environ["XDG_DATA_HOME"], "cloud.velmora.launcher", "logs")


def refusal_logged():
    for path in glob.glob(os.path.join(log_dir, "*")):
        with open(path, errors="replace") as f:
            if "téléchargement refusé dans la fenêtre connexion" in f.read():
                return True
    return False


wait_for("refus inscrit au journal", refusal_logged, 30)
print("fenêtre de connexion : téléchargement refusé")
driver.switch(driver.main)

# 2. An application window saves each attachment under a safe name, and a
# second copy under a new one.
app = driver.call("POST", "/window/new", {"type": "window"})["handle"]
driver.switch(app)
driver.call("POST", "/url", {"url": site_url})
def in_flight(name):
    """WebKit's partial file, or GIO's temporary one beside it while it writes."""
    return name.endswith(".wkdownload") or name.startswith(".goutputstream-")


def settled(count):
    """One more file, whole, and nothing of the download still being written: the
    name is reserved before WebKit writes, so a count alone is met too soon."""
    names = landed()
    if len(names) != count + 1 or any(in_flight(n) for n in names):
        return False
    return all(open(os.path.join(downloads, n), "rb").read() == ATTACHMENT for n in names)


for link in ("#evil", "#up", "#evil"):
    count = len(landed())
    driver.click(link)
    wait_for("fichier téléchargé " + link, lambda: settled(count), 30)
names = landed()
print("téléchargements :", names)
if any(n.startswith(".") for n in names):
    fail("un fichier caché a été écrit : %s" % names)
# WebKit already drops the leading dot and the path from the names it
# suggests; ours is the second line of defence (see the unit tests).
if names != sorted(["evil.desktop", "evil (1).desktop", "x"]):
    fail("noms inattendus : %s" % names)
new_files = set(files_everywhere()) - before
outside = [p for p in new_files if not p.startswith(downloads + os.sep)
           and not p.startswith(os.path.join(work, "data") + os.sep)
           and not p.startswith(os.path.join(work, "keyring") + os.sep)
           and not p.startswith(os.path.join(home, ".cache") + os.sep)]
if outside:
    fail("fichiers écrits hors du dossier de téléchargements : %s" % sorted(outside))
driver.stop()
for p in procs:
    p.terminate()
print("OK")
