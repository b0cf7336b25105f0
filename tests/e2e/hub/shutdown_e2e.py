"""The end of the program with work in flight: signed in, with the hub session
open, GPU sharing running (the fake NVML library, the service stub standing in
for Ollama) and a blob fetch of the backup storage half-way, the launcher is
asked to stop, once by SIGTERM (as at log-out) and once by the tray's
"Quitter". Each time it must end, cleanly (no sanitizer error) and quietly:
its log holds no line at error level. The waits only stop a hang; how long the
end took is printed, not judged."""
import glob
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from e2e import Driver, Tray, fail, fake_gpu, fake_gpu_releases, procs, sign_in, start_devhub, wait_for, \
    write_settings

launcher, devhub, stub, nvml, watcher, work = sys.argv[1:7]
store = os.path.join(work, "sauvegarde")
os.makedirs(store)
files = fake_gpu(stub, nvml, work)
hub_url = start_devhub(devhub, work, ["--fichiers", files])
fake_gpu_releases(hub_url)
tls = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
write_settings({"hub_url": hub_url, "stockage": {"actif": True, "dossier": store, "quota_go": 1},
                "gpu": {"actif": True, "pause_batterie": False}})
tray = Tray(watcher)

# Signed in once through the page; the token stays in the keyring.
driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
sign_in(driver)
driver.stop()

log_dir = os.path.join(os.environ["XDG_DATA_HOME"], "cloud.velmora.launcher", "logs")
# The logger's pattern is "[date][time][target][level] message".
loud_levels = ("][error] ", "][critical] ")


def log_text():
    text = ""
    for path in sorted(glob.glob(os.path.join(log_dir, "*.log"))):
        with open(path, errors="replace") as f:
            text += f.read()
    return text


def hub_view():
    with urllib.request.urlopen(hub_url + "/admin/etat.json", context=tls) as r:
        return json.loads(r.read())


def admin(action, **form):
    data = urllib.parse.urlencode(form).encode()
    urllib.request.urlopen(urllib.request.Request(hub_url + "/admin/" + action, data=data, method="POST"),
                           context=tls).read()


def context():
    """What a failed wait reports: the hub's storage log and the end of the launcher's."""
    return "stockage au hub : %s\njournal :\n%s" % (hub_view()["storage_log"], log_text()[-4000:])


def parts():
    return set(glob.glob(os.path.join(store, "**", "*.part"), recursive=True))


def sigterm(app, registered_before):
    app.send_signal(signal.SIGTERM)


def quit_from_tray(app, registered_before):
    tray.click("Quitter", registered_before)


for name, stop in (("SIGTERM", sigterm), ("Quitter", quit_from_tray)):
    # Each run starts with empty log files, so that what is read is this run's.
    for path in glob.glob(os.path.join(log_dir, "*.log")):
        os.remove(path)
    registered_before = len(tray.items)
    states_before = len(hub_view()["gpu_states"])
    stderr_path = os.path.join(work, "launcher-%s.err" % name)
    with open(stderr_path, "w") as err:
        app = subprocess.Popen([launcher], stdout=subprocess.DEVNULL, stderr=err)
    procs.append(app)
    wait_for("%s : session avec le hub" % name, lambda: "connecté au hub" in log_text(), 60, context)
    # Sharing on: after the grace of 30 s, the service runs (installed by the first run).
    wait_for("%s : partage du GPU en cours" % name,
             lambda: "available" in hub_view()["gpu_states"][states_before:], 180, context)
    # The largest fetch the dev hub offers, within the room the launcher last
    # reported (free disk less its reserve); it is still being written when
    # the stop comes. A disk without room gets no fetch, and says so.
    parts_before = parts()
    log_before = len(hub_view()["storage_log"])
    wait_for("%s : état du stockage" % name, lambda: (hub_view()["storage"] or {}).get("free") is not None, 60, context)
    room = hub_view()["storage"]["free"]
    size = min(64 << 20, room // 2)
    if size >= 1 << 20:
        admin("fetch", taille=str(size))
        answer = wait_for("%s : réception du blob en cours" % name,
                          lambda: parts() - parts_before or hub_view()["storage_log"][log_before:], 60, context)
        if not isinstance(answer, set):
            fail("%s : la réception n'a pas commencé\n%s" % (name, context()))
    else:
        print("%s : %d octets de place seulement : arrêt sans réception en cours" % (name, room))
    stop_asked = time.monotonic()
    stop(app, registered_before)
    try:
        code = app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        # Where each thread waits, for the failure's text.
        stacks = subprocess.run(["gdb", "-batch", "-p", str(app.pid), "-ex", "thread apply all bt 30"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                errors="replace").stdout if shutil.which("gdb") else ""
        fail("%s : le launcher ne s'arrête pas\n%s" % (name, stacks))
    took = time.monotonic() - stop_asked
    with open(stderr_path, errors="replace") as f:
        errors = f.read()
    for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer",
                   "terminate called"):
        if marker in errors:
            fail("%s : %s\n%s" % (name, marker, errors[-4000:]))
    text = log_text()
    loud = [line for line in text.splitlines() if any(level in line for level in loud_levels)]
    if loud:
        fail("%s : erreurs au journal à l'arrêt :\n%s" % (name, "\n".join(loud)))
    print("%s : arrêté en %.2f s (code %d), réception %s ; fin du journal :"
          % (name, took, code, "en cours" if (parts() - parts_before) else "finie"))
    print("\n".join(text.splitlines()[-12:]))
for p in procs:
    p.terminate()
print("OK")
