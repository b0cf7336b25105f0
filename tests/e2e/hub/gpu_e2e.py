"""GPU sharing from end to end: a fake NVML library stands in for the card and
the service stub for Ollama's program, installed from a release archive that
the dev hub serves (VELMORA_DEV_OLLAMA_RELEASES points the launcher there).
Sharing switched on through the page → "préparation (téléchargement)" → the
service runs → the hub receives "gpu" with "available"; switched off →
"draining" then "off"; on again through the tray's menu (a StatusNotifier
watcher lets the tray register; its menu is clicked over D-Bus); the program
quits → the service is gone."""
import json
import os
import re
import subprocess
import threading
import ssl
import sys
import tarfile
import time
import urllib.request

from e2e import Driver, fail, procs, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, stub, nvml, watcher, work = sys.argv[1:7]

files = os.path.join(work, "fichiers")
os.makedirs(files)
# Ollama's Linux archive: bin/ollama (gzip under the .tar.zst name: the reader detects the filter).
with tarfile.open(os.path.join(files, "ollama-linux-amd64.tar.zst"), "w:gz") as tar:
    tar.add(stub, arcname="bin/ollama")
libs = os.path.join(work, "nvml")
os.makedirs(libs)
os.symlink(nvml, os.path.join(libs, "libnvidia-ml.so.1"))
os.environ["LD_LIBRARY_PATH"] = libs + (":" + os.environ["LD_LIBRARY_PATH"] if os.environ.get("LD_LIBRARY_PATH") else "")

hub_url = start_devhub(devhub, work, ["--fichiers", files])
os.environ["VELMORA_DEV_OLLAMA_RELEASES"] = hub_url + "/fichiers"
tls = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
write_settings({"hub_url": hub_url, "gpu": {"actif": False, "pause_batterie": False}})
local = os.path.join(os.environ["XDG_DATA_HOME"], "cloud.velmora.launcher")


def hub_view():
    with urllib.request.urlopen(hub_url + "/admin/etat.json", context=tls) as r:
        return json.loads(r.read())


def gpu_page(driver):
    return driver.etat()["gpu"]


def share(driver, on):
    settings = driver.invoke("reglages")
    settings["gpu"]["actif"] = on
    driver.invoke("enregistrer_reglages", {"reglages": settings})


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# The tray registers only where a StatusNotifier watcher runs.
tray_items = []
sni = subprocess.Popen([watcher], stdout=subprocess.PIPE, text=True)
procs.append(sni)
if sni.stdout.readline().strip() != "READY":
    fail("sni-watcher n'a pas démarré")


def read_items():
    for line in sni.stdout:
        parts = line.split()
        if len(parts) == 3 and parts[0] == "ITEM":
            tray_items.append((parts[1], parts[2]))


threading.Thread(target=read_items, daemon=True).start()


def gdbus(bus, path, method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", bus, "--object-path", path, "--method", method,
                          *args], capture_output=True, text=True, timeout=20)
    if out.returncode != 0:
        fail("gdbus %s : %s" % (method, out.stderr))
    return out.stdout


def tray_click(label):
    """Clicks an item of the tray's menu as a panel would (com.canonical.dbusmenu)."""
    bus, path = wait_for("icône de la barre", lambda: tray_items[-1] if tray_items else None, 30)
    menu = re.search(r"objectpath '([^']+)'",
                     gdbus(bus, path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"))
    if not menu:
        fail("menu de la barre introuvable")
    layout = gdbus(bus, menu.group(1), "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "[]")
    item = re.search(r"\((\d+), \{[^{}]*'label': <'%s'>" % re.escape(label), layout)
    if not item:
        fail("élément « %s » absent du menu : %s" % (label, layout[:2000]))
    gdbus(bus, menu.group(1), "com.canonical.dbusmenu.Event", item.group(1), "clicked", "<0>", "0")


driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
sign_in(driver)

share(driver, True)
# The grace of 30 s comes first, then the installation.
wait_for("préparation", lambda: gpu_page(driver)["raison"] == "préparation (téléchargement)", 90)
wait_for("service prêt", lambda: gpu_page(driver)["etat"] == "disponible", 120)
wait_for("hub : available", lambda: (hub_view()["gpu"] or {}).get("state") == "available", 30)
with open(os.path.join(local, "service.pid")) as f:
    first = int(f.read())
if not alive(first):
    fail("le service ne tourne pas")

share(driver, False)
wait_for("hub : off", lambda: (hub_view()["gpu"] or {}).get("state") == "off", 60)
states = hub_view()["gpu_states"]
tail = states[states.index("available"):]
if "draining" not in tail or tail.index("draining") > tail.index("off"):
    fail("états reçus par le hub : %s" % states)
wait_for("service arrêté", lambda: not alive(first), 30)

# On again through the tray's item; running when the program quits, the
# service ends with it.
tray_click("Partager mon GPU")
wait_for("réglage enregistré par la barre", lambda: driver.invoke("reglages")["gpu"]["actif"], 30)
wait_for("service relancé", lambda: gpu_page(driver)["etat"] == "disponible", 120)
with open(os.path.join(local, "service.pid")) as f:
    second = int(f.read())
driver.stop()
wait_for("service arrêté avec le launcher", lambda: not alive(second), 30)
print("OK")
