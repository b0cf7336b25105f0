"""The end of the program with work in flight: signed in, with the hub session
open and a blob fetch of the backup storage half-way, the launcher is asked to
stop (SIGTERM, as at log-out); it must end, and cleanly (no sanitizer error).
The wait only stops a hang; how long the end took is printed, not judged."""
import glob
import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from e2e import Driver, fail, procs, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, work = sys.argv[1], sys.argv[2], sys.argv[3]
store = os.path.join(work, "sauvegarde")
os.makedirs(store)
hub_url = start_devhub(devhub, work)
tls = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
write_settings({"hub_url": hub_url, "stockage": {"actif": True, "dossier": store, "quota_go": 1}})

# Signed in once through the page; the token stays in the keyring.
driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
sign_in(driver)
driver.stop()

log_dir = os.path.join(os.environ["XDG_DATA_HOME"], "cloud.velmora.launcher", "logs")


def log_text():
    text = ""
    for path in sorted(glob.glob(os.path.join(log_dir, "*"))):
        with open(path, errors="replace") as f:
            text += f.read()
    return text


def admin(action, **form):
    data = urllib.parse.urlencode(form).encode()
    urllib.request.urlopen(urllib.request.Request(hub_url + "/admin/" + action, data=data, method="POST"),
                           context=tls).read()


connected_before = log_text().count("connecté au hub")
stderr_path = os.path.join(work, "launcher.err")
with open(stderr_path, "w") as err:
    app = subprocess.Popen([launcher], stdout=subprocess.DEVNULL, stderr=err)
procs.append(app)
wait_for("session avec le hub", lambda: log_text().count("connecté au hub") > connected_before, 60)

# The largest fetch the dev hub offers; it is still being written when the stop comes.
admin("fetch", taille=str(64 << 20))
wait_for("réception du blob en cours", lambda: glob.glob(os.path.join(store, "**", "*.part"), recursive=True), 60)
stop_asked = time.monotonic()
app.send_signal(signal.SIGTERM)
try:
    code = app.wait(timeout=20)
except subprocess.TimeoutExpired:
    fail("le launcher ne s'arrête pas")
took = time.monotonic() - stop_asked
with open(stderr_path, errors="replace") as f:
    errors = f.read()
for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer",
               "terminate called"):
    if marker in errors:
        fail("arrêt : %s\n%s" % (marker, errors[-4000:]))
print("arrêté en %.2f s (code %d) ; fin du journal :" % (took, code))
print("\n".join(log_text().splitlines()[-12:]))
for p in procs:
    p.terminate()
print("OK")
