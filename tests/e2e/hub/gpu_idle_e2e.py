"""Idle-only sharing in a Wayland session, where X cannot tell the idle time: the
launcher runs with "seulement_inactif" (1 minute) and a Wayland session's
environment, the card being the fake NVML library and Ollama the service stub.
No compositor yet → the idle time is unknown and the PC counts as in use;
a stand-in compositor with ext-idle-notify-v1 → the launcher asks to be told
after a minute, in use until the seat idles, free after, in use once input
resumes; mutter then runs headless on the session bus → its idle monitor tells an idle
time below the minute, still in use; once the monitor says a minute or more the
card is lent (grace, installation, "available" at the hub); the idle time
reset (the user is back) → sharing stops."""
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.request

from e2e import Driver, fail, fake_gpu, fake_gpu_releases, procs, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, stub, nvml, idle_compositor, work = sys.argv[1:7]

IN_USE = "PC utilisé (partage après 1 min sans activité)"
GRACE = "PC libre : partage dans quelques secondes"
WAYLAND = "velmora-e2e-wayland"
MONITOR = ["--dest", "org.gnome.Mutter.IdleMonitor", "--object-path", "/org/gnome/Mutter/IdleMonitor/Core",
           "--method"]

files = fake_gpu(stub, nvml, work)
hub_url = start_devhub(devhub, work, ["--fichiers", files])
fake_gpu_releases(hub_url)
tls = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
write_settings({"hub_url": hub_url,
                "gpu": {"actif": True, "pause_batterie": False, "seulement_inactif": True, "inactif_minutes": 1}})

# A Wayland session's environment; the window itself stays on the X server of
# the test so that WebDriver drives it as in the other scripts.
os.environ.update({"WAYLAND_DISPLAY": WAYLAND, "XDG_SESSION_TYPE": "wayland", "GDK_BACKEND": "x11"})


def hub_gpu():
    with urllib.request.urlopen(hub_url + "/admin/etat.json", context=tls) as r:
        return json.loads(r.read())["gpu"] or {}


def reason(driver):
    return driver.etat()["gpu"]["raison"]


def monitor(method):
    """Calls the compositor's idle monitor; its answer, or None."""
    out = subprocess.run(["gdbus", "call", "--session", *MONITOR, "org.gnome.Mutter.IdleMonitor." + method],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def idle_ms():
    answer = monitor("GetIdletime")  # "(uint64 1234,)"
    return int(answer.split()[1].rstrip(",)")) if answer else None


def holds(what, check, seconds):
    """`check` stays true for `seconds` (about three evaluations and more)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not check():
            fail(what)
        time.sleep(0.5)


driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
sign_in(driver)

# 1. No idle monitor in the session: unknown, so the user counts as present.
wait_for("règle d'inactivité, temps inconnu", lambda: reason(driver) == IN_USE, 60,
         context=lambda: "raison : %r" % reason(driver))
holds("le PC sans temps d'inactivité doit rester « utilisé »",
      lambda: reason(driver) == IN_USE and hub_gpu().get("state") != "available", 10)

# 2. A compositor that tells idleness by notifications only (as wlroots ones do),
# on the socket that WAYLAND_DISPLAY names in XDG_RUNTIME_DIR.
compositor = subprocess.Popen([idle_compositor, "--socket", os.path.join(os.environ["XDG_RUNTIME_DIR"], WAYLAND)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
procs.append(compositor)
if compositor.stdout.readline().strip() != "READY":
    fail("idle-compositor n'a pas démarré")


def say(command):
    """A command to the stand-in compositor; its answer, once its events are sent."""
    compositor.stdin.write(command + "\n")
    compositor.stdin.flush()
    return compositor.stdout.readline().strip()


wait_for("notification après une minute d'inactivité", lambda: say("timeouts") == "60000", 30,
         context=lambda: "délais : %r" % say("timeouts"))
holds("sans « idled » le PC doit rester « utilisé »", lambda: reason(driver) == IN_USE, 7)
if say("idle") != "OK":
    fail("idle-compositor : « idle » refusé")
wait_for("PC libre après « idled »", lambda: reason(driver) == GRACE, 30,
         context=lambda: "raison : %r" % reason(driver))
if say("resume") != "OK":
    fail("idle-compositor : « resume » refusé")
wait_for("retour de l'utilisateur après « resumed »", lambda: reason(driver) == IN_USE, 30,
         context=lambda: "raison : %r" % reason(driver))
compositor.stdin.close()  # it ends and removes its socket: mutter takes the name next
compositor.wait(timeout=30)

# 3. Mutter starts; its idle time counts from its start.
mutter = subprocess.Popen(["mutter", "--wayland", "--headless", "--no-x11", "--virtual-monitor", "640x480",
                           "--wayland-display", WAYLAND],
                          env=dict(os.environ, MUTTER_DEBUG_RESET_IDLETIME="1"),
                          stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "mutter.log"), "w"))
procs.append(mutter)
wait_for("moniteur d'inactivité de mutter", lambda: idle_ms() is not None, 60,
         context=lambda: open(os.path.join(work, "mutter.log")).read()[-2000:])
if idle_ms() >= 40000:
    fail("mutter a mis trop longtemps à démarrer pour voir un temps d'inactivité court")
holds("moins d'une minute d'inactivité doit laisser le PC « utilisé »",
      lambda: reason(driver) == IN_USE and hub_gpu().get("state") != "available", 10)

# 4. A minute without input: the grace, then the card is lent.
wait_for("PC libre", lambda: reason(driver) != IN_USE, 90, context=lambda: "raison : %r" % reason(driver))
idle = idle_ms()
if idle is None or idle < 60000:
    fail("le partage a repris après %s ms d'inactivité seulement" % idle)
if reason(driver) not in (GRACE, "préparation (téléchargement)", ""):
    fail("raison après une minute d'inactivité : %r" % reason(driver))
wait_for("service prêt", lambda: driver.etat()["gpu"]["etat"] == "disponible", 150,
         context=lambda: "raison : %r" % reason(driver))
wait_for("hub : available", lambda: hub_gpu().get("state") == "available", 30)

# 5. The user is back: sharing stops with the rule's reason.
if monitor("ResetIdletime") is None:
    fail("ResetIdletime refusé par mutter")
wait_for("retour de l'utilisateur", lambda: reason(driver) == IN_USE, 30,
         context=lambda: "raison : %r" % reason(driver))
wait_for("hub : off", lambda: hub_gpu().get("state") == "off", 60)

driver.stop()
mutter.terminate()
mutter.wait(timeout=30)
print("OK")
