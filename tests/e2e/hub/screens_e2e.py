"""The signed-in screens in the real launcher against the development hub (its
sample catalogue and notifications, lending enabled with one stored piece, the
fake NVML library in place of the driver's): each screen reached through the
sidebar at the default, the minimum and a 1920x1080 window, its layout checked
for horizontal overflow and its picture kept as <out>/<screen>-<size>.png (and
once an installation's outcome and the backup release's confirmation)."""
import json
import os
import ssl
import sys
import time
import urllib.request

from e2e import Driver, fail, procs, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, fake_nvml, out, work = sys.argv[1:6]
fbdir = os.environ["VELMORA_E2E_FBDIR"]
os.makedirs(out, exist_ok=True)

SIZES = [("defaut", 1100, 720), ("min", 760, 520), ("1920x1080", 1920, 1080)]

# Each screen: its sidebar entry's position, its title, and what shows it has
# its data (a script answering true).
SCREENS = [
    ("applis", 1, "Applis",
     "return document.querySelectorAll('.tile').length === 4"
     " && !document.querySelector('.appico.letter:empty')"),
    ("notifications", 2, "Notifications",
     "return document.querySelectorAll('.card.notif').length === 3"),
    ("gpu", 3, "Partage du GPU",
     "return document.querySelector('.kv') !== null && document.querySelector('.kv').innerText.includes('Contribution')"),
    ("sauvegarde", 5, "Sauvegarde du serveur",
     "const p = document.querySelector('.progress');"
     " return p !== null && p.innerText.includes('1 fichier(s)') && document.body.innerText.includes('libres sur ce disque')"),
    ("reglages", 6, "Réglages",
     "return document.body.innerText.includes('Connecté en tant que')"
     " && document.body.innerText.includes('Lancer Velmora à l\\'ouverture de session')"),
]

# The main area scrolls on its own, so both it and the document must fit.
OVERFLOW = ("const m = document.querySelector('main');"
            " return {doc: document.documentElement.scrollWidth, inner: innerWidth,"
            " main: m.scrollWidth, mainClient: m.clientWidth}")


def run(script, *args):
    return driver.call("POST", "/execute/sync", {"script": script, "args": list(args)})


def hub_admin(hub_url, action, form):
    """One action of the dev hub's control page (as its form posts it)."""
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    data = "&".join("%s=%s" % kv for kv in form.items()).encode()
    req = urllib.request.Request(hub_url + "/admin/" + action, data=data, method="POST",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(req, timeout=30, context=context):
        pass


# The launcher finds the fake library under NVML's own name.
nvml_dir = os.path.join(work, "nvml")
os.makedirs(nvml_dir)
os.symlink(fake_nvml, os.path.join(nvml_dir, "libnvidia-ml.so.1"))
os.environ["LD_LIBRARY_PATH"] = nvml_dir + (":" + os.environ["LD_LIBRARY_PATH"]
                                            if os.environ.get("LD_LIBRARY_PATH") else "")

backup = os.path.join(work, "sauvegarde")
os.makedirs(backup)
hub_url = start_devhub(devhub, work)
# Never the real release address: an installation started after the grace asks the dev hub.
os.environ["VELMORA_DEV_OLLAMA_RELEASES"] = hub_url + "/fichiers"
write_settings({"hub_url": hub_url, "stockage": {"actif": True, "dossier": backup, "quota_go": 20},
                "gpu": {"actif": True}})
driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
state = sign_in(driver)
driver.switch(driver.main)

# One piece of backup for the usage line.
wait_for("stockage actif", lambda: (driver.etat().get("stockage") or {}).get("actif"), 30)
hub_admin(hub_url, "fetch", {"taille": "3000000"})
wait_for("morceau stocké", lambda: (driver.etat().get("stockage") or {}).get("fichiers") == 1, 30)

problems = []
for size, width, height in SIZES:
    driver.call("POST", "/window/rect", {"x": 0, "y": 0, "width": width, "height": height})
    wait_for("fenêtre de %dx%d" % (width, height),
             lambda: run("return [innerWidth, innerHeight]") == [width, height], 15)
    for name, position, title, ready in SCREENS:
        driver.click("aside nav button:nth-child(%d)" % position)
        wait_for("écran " + name, lambda: run(
            "const h = document.querySelector('main h1'); return h !== null && h.innerText === arguments[0]",
            title), 15)
        wait_for("données de l'écran " + name, lambda: run(ready), 30)
        time.sleep(0.6)  # the last frame of the transitions (bars, toggles)
        if name == "gpu":
            # The programme entry keeps its own small padding and corners
            # against the general field rule.
            look = run("const s = getComputedStyle(document.querySelector('input.chipin'));"
                       " return [s.paddingTop, s.borderTopLeftRadius]")
            if look != ["3px", "3px"]:
                problems.append("champ des logiciels à %s : %s" % (size, look))
        widths = run(OVERFLOW)
        if widths["doc"] > widths["inner"] or widths["main"] > widths["mainClient"]:
            problems.append("%s à %s déborde : %s" % (name, size, json.dumps(widths)))
        picture = os.path.join(out, "%s-%s.png" % (name, size))
        driver.window_picture(fbdir, picture)
        print("capture :", picture)
        if name == "applis" and size == "defaut":
            # Installing the first web application: the success banner, or the
            # shell's refusal in the alert box.
            run("document.querySelector('.tilewrap .install').click()")
            wait_for("fin de l'installation", lambda: run(
                "return document.querySelector('.banner') !== null || document.querySelector('.alert') !== null"), 30)
            print("installation :", run("return (document.querySelector('.banner')"
                                        " || document.querySelector('.alert')).innerText"))
            time.sleep(0.6)
            picture = os.path.join(out, "applis-installation-%s.png" % size)
            driver.window_picture(fbdir, picture)
            print("capture :", picture)
        if name == "sauvegarde" and size == "defaut":
            # The release's confirmation row, then back.
            driver.click("button.danger")
            wait_for("confirmation", lambda: run("return document.body.innerText.includes('Oui, tout supprimer')"), 15)
            time.sleep(0.6)
            picture = os.path.join(out, "sauvegarde-confirmation-%s.png" % size)
            driver.window_picture(fbdir, picture)
            print("capture :", picture)
            driver.click(".row button.ghost")
            wait_for("confirmation annulée", lambda: run("return document.body.innerText.includes('Libérer la place…')"), 15)

driver.stop()
for p in procs:
    p.terminate()
if problems:
    fail("; ".join(problems))
print("OK")
