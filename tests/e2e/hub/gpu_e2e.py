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
import ssl
import sys
import urllib.request

from e2e import Driver, Tray, fail, fake_gpu, fake_gpu_releases, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, stub, nvml, watcher, work = sys.argv[1:7]

files = fake_gpu(stub, nvml, work)
hub_url = start_devhub(devhub, work, ["--fichiers", files])
fake_gpu_releases(hub_url)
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
tray = Tray(watcher)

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
tray.click("Partager mon GPU")
wait_for("réglage enregistré par la barre", lambda: driver.invoke("reglages")["gpu"]["actif"], 30)
wait_for("service relancé", lambda: gpu_page(driver)["etat"] == "disponible", 120)
with open(os.path.join(local, "service.pid")) as f:
    second = int(f.read())
driver.stop()
wait_for("service arrêté avec le launcher", lambda: not alive(second), 30)
print("OK")
