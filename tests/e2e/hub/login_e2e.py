"""Sign in, restart, sign out: the real launcher, the development hub and the
Secret Service, with WebKitWebDriver calling the page's commands."""
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request

launcher, devhub, work = sys.argv[1], sys.argv[2], sys.argv[3]
procs = []


def fail(message):
    print("ÉCHEC :", message, file=sys.stderr)
    for p in procs:
        p.kill()
    sys.exit(1)


def wait_for(what, check, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.25)
    fail("délai dépassé : " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stored_token():
    r = subprocess.run(["secret-tool", "lookup", "service", "Velmora", "username", "jeton-appareil"],
                       capture_output=True, text=True)
    return r.stdout if r.returncode == 0 and r.stdout else None


# The development hub on a free port, its CA added to the system roots.
bundle = os.path.join(work, "bundle.pem")
hub = subprocess.Popen([devhub, "--port", "0", "--ca-out", os.path.join(work, "ca.pem"), "--ca-bundle-out", bundle],
                       stdout=subprocess.PIPE, text=True)
procs.append(hub)
hub_url = None
for line in hub.stdout:
    m = re.search(r"(https://127\.0\.0\.1:\d+)$", line.strip())
    if m and "Velmora" in line:
        hub_url = m.group(1)
        break
if not hub_url:
    fail("le hub de développement n'a pas démarré")
tls = ssl.create_default_context(cafile=bundle)
os.environ["SSL_CERT_FILE"] = bundle

settings_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "cloud.velmora.launcher")
os.makedirs(settings_dir, exist_ok=True)
with open(os.path.join(settings_dir, "reglages.json"), "w") as f:
    json.dump({"hub_url": hub_url}, f)

driver_port = free_port()
driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % driver_port], stdout=subprocess.DEVNULL)
procs.append(driver)
base = "http://127.0.0.1:%d" % driver_port


def wd(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"{}").get("value")
    except urllib.error.HTTPError as e:
        fail("WebDriver %s %s : %s" % (method, path, e.read().decode(errors="replace")[:500]))


def wd_ready():
    try:
        with urllib.request.urlopen(base + "/status", timeout=2):
            return True
    except OSError:
        return False


wait_for("WebKitWebDriver", wd_ready)


def start_launcher():
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": launcher, "args": ["--automation"]}}}}
    session = wd("POST", "/session", caps)["sessionId"]
    return session


def invoke(session, command, args=None):
    script = ("const done = arguments[arguments.length - 1];"
              "const tryCall = () => { if (!window.__velmora) { setTimeout(tryCall, 100); return; }"
              " window.__velmora.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: String(e)})); };"
              "tryCall();")
    out = wd("POST", "/session/%s/execute/async" % session, {"script": script, "args": [command, args or {}]})
    if out is None or "err" in out:
        fail("%s : %s" % (command, out))
    return out["ok"]


def etat(session):
    return invoke(session, "etat")


# 1. First start: no token, sign in with a device code confirmed on the hub.
session = start_launcher()
state = wait_for("état initial", lambda: etat(session))
if state["connexion"] != "non_connecte":
    fail("état initial : %s" % state["connexion"])
invoke(session, "connexion")
wait_for("fenêtre de connexion", lambda: etat(session)["connexion"] == "connexion")

# The code is in the login page's address; confirming it is what the hub's button does.
def login_code():
    handles = wd("GET", "/session/%s/window/handles" % session) or []
    main = wd("GET", "/session/%s/window" % session)
    for handle in handles:
        if handle == main:
            continue
        wd("POST", "/session/%s/window" % session, {"handle": handle})
        url = wd("GET", "/session/%s/url" % session) or ""
        wd("POST", "/session/%s/window" % session, {"handle": main})
        m = re.search(r"code=([A-Z0-9-]+)", url)
        if m:
            return m.group(1)
    return None


code = wait_for("code de connexion", login_code, 20)
form = urllib.parse.urlencode({"code": code}).encode()
urllib.request.urlopen(urllib.request.Request(hub_url + "/connexion", data=form, method="POST"), context=tls).read()
state = wait_for("connecte", lambda: (lambda s: s if s["connexion"] == "connecte" and s["utilisateur"] else None)(etat(session)))
if state["utilisateur"] != "Camille Martin" or not state["appareil"]:
    fail("champs de l'utilisateur : %s" % state)
token = stored_token()
if not token or not token.startswith("vlm_"):
    fail("jeton absent du Secret Service")
print("connecté :", state["utilisateur"], "/", state["appareil"])
wd("DELETE", "/session/%s" % session)
time.sleep(1)

# 2. Restart: the stored token signs the PC in again, without a login.
session = start_launcher()
state = wait_for("reconnexion", lambda: (lambda s: s if s["connexion"] == "connecte" else None)(etat(session)))
if stored_token() != token:
    fail("le jeton a changé au redémarrage")
print("reconnecté sans connexion")

# 3. Sign out: the token leaves the Secret Service.
invoke(session, "deconnexion")
state = etat(session)
if state["connexion"] != "non_connecte" or state["utilisateur"]:
    fail("après déconnexion : %s" % state)
if stored_token() is not None:
    fail("jeton encore dans le Secret Service")
print("déconnecté, jeton supprimé")
wd("DELETE", "/session/%s" % session)
for p in procs:
    p.terminate()
print("OK")
