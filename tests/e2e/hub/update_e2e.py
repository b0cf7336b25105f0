"""Self-update from end to end. The program run from its build folder is
offered a newer signed package (through the development aid that serves only
a program in its build tree) and refuses to install it, its folder left as it
was. The launcher installed with `cmake --install` into a temporary prefix
ignores that aid, and WebKit's automation until the test marks its folder; its
compiled update address, aimed at a local https update server, offers it a
newer build (a copy of the same program whose version constant says 0.6.0); a
tampered package first leaves the old version running and its tree untouched;
the signed one is installed, the program restarts and shows the new version in
its snapshot."""
import base64
import glob
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import urllib.request

from e2e import Driver, fail, free_port, procs, start_devhub, wait_for, write_settings

launcher, devhub, build_dir, release_tool, work = sys.argv[1:6]
repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
secret_key = os.path.join(repo, "tests", "fixtures", "update", "test.key")


def run(*args):
    out = subprocess.run(args, capture_output=True, text=True)
    if out.returncode != 0:
        fail("%s : %s" % (" ".join(args), out.stderr[-2000:]))
    return out.stdout


def install(prefix):
    run("cmake", "--install", build_dir, "--prefix", prefix)
    return os.path.join(prefix, "lib", "velmora-launcher")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def file_list(folder):
    """Every file and folder under `folder`, relative to it."""
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in dirs + files]
    return sorted(found)


# The update server's address, compiled into the installed programs below in
# place of the distribution host (the same length: the build may have taken
# the length of the text as a constant).
port = free_port()
base = "https://127.0.0.1:%d" % port
with open(os.path.join(build_dir, "generated", "velmora", "config.h")) as f:
    dist_url = re.search(r'dist_url = "([^"]*)"', f.read()).group(1).encode()
local_url = base.encode()
if len(local_url) > len(dist_url):
    fail("adresse de distribution trop courte pour le test : %s" % dist_url)
if len(local_url) < len(dist_url):
    local_url += b"/" + b"u" * (len(dist_url) - len(local_url) - 1)


def aim_at_update_server(path):
    with open(path, "rb") as f:
        binary = f.read()
    aimed = binary.replace(dist_url + b"\x00", local_url + b"\x00")
    if aimed == binary:
        fail("adresse de distribution introuvable dans le programme")
    with open(path, "wb") as f:
        f.write(aimed)


# The installed program, its marker, its menu entry and its icon; the build
# folder has no marker: only the installation writes it.
build_folder = os.path.dirname(os.path.realpath(launcher))
if os.path.exists(os.path.join(build_folder, "velmora-launcher.installed")):
    fail("marqueur d'installation dans le dossier de construction")
# The test's own marker that lets WebKit's automation drive an installed
# program; installing never writes it.
automation_marker = "velmora-launcher.test-automation"
prefix = os.path.join(work, "prefix")
tree = install(prefix)
program = os.path.join(tree, "velmora-launcher")
if not os.path.isfile(os.path.join(tree, "velmora-launcher.installed")):
    fail("marqueur d'installation absent de l'arbre installé")
if os.path.exists(os.path.join(tree, automation_marker)):
    fail("l'installation a écrit le marqueur d'automatisation")
aim_at_update_server(program)
entry = os.path.join(prefix, "share", "applications", "cloud.velmora.launcher.desktop")
with open(entry) as f:
    entry_text = f.read()
if "Exec=\"%s/bin/velmora-launcher\"" % prefix not in entry_text or "Icon=cloud.velmora.launcher" not in entry_text:
    fail("entrée de menu : " + entry_text)
if not os.path.isfile(os.path.join(prefix, "share", "icons", "hicolor", "128x128", "apps", "cloud.velmora.launcher.png")):
    fail("icône hicolor absente")
if os.path.realpath(os.path.join(prefix, "bin", "velmora-launcher")) != os.path.realpath(program):
    fail("lien bin/velmora-launcher")

# The newer build: the same program with its version constant set to 0.6.0.
next_tree = install(os.path.join(work, "next"))
next_program = os.path.join(next_tree, "velmora-launcher")
with open(next_program, "rb") as f:
    binary = f.read()
patched = binary.replace(b"\x000.5.0\x00", b"\x000.6.0\x00").replace(b"/0.5.0\x00", b"/0.6.0\x00")
if patched == binary:
    fail("constante de version introuvable dans le programme")
with open(next_program, "wb") as f:
    f.write(patched)
aim_at_update_server(next_program)
# The package's marker names its version, which must be the release record's.
with open(os.path.join(next_tree, "velmora-launcher.installed"), "w") as f:
    f.write("velmora-launcher 0.6.0\n")
# The package carries the automation marker for the restarted program.
with open(os.path.join(next_tree, automation_marker), "w"):
    pass
package = os.path.join(work, "velmora-launcher-0.6.0-linux-x86_64.tar.zst")
run("tar", "--zstd", "-C", next_tree, "-cf", package, ".")
signature = run(release_tool, "sign", secret_key, package).strip()
tampered = os.path.join(work, "tampered.tar.zst")
shutil.copy(package, tampered)
with open(tampered, "r+b") as f:
    f.seek(os.path.getsize(tampered) // 2)
    byte = f.read(1)
    f.seek(-1, os.SEEK_CUR)
    f.write(bytes([byte[0] ^ 0xFF]))

# The update server: https with a throwaway CA of its own, added to the trust bundle.
hub_url = start_devhub(devhub, work)
ca_key, ca_cert = os.path.join(work, "upd-ca.key"), os.path.join(work, "upd-ca.pem")
srv_key, srv_csr, srv_cert = (os.path.join(work, n) for n in ("upd.key", "upd.csr", "upd.pem"))
ext = os.path.join(work, "upd.ext")
with open(ext, "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
    "-out", ca_cert, "-days", "1", "-subj", "/CN=velmora update test CA")
run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", srv_key,
    "-out", srv_csr, "-subj", "/CN=127.0.0.1")
run("openssl", "x509", "-req", "-in", srv_csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", srv_cert,
    "-days", "1", "-extfile", ext)
bundle = os.path.join(work, "bundle-update.pem")
with open(bundle, "w") as out:
    for part in (os.environ["SSL_CERT_FILE"], ca_cert):
        with open(part) as f:
            out.write(f.read())
os.environ["SSL_CERT_FILE"] = bundle

served = {"package": tampered}
# Whether the decoy record below was ever asked for.
asked = set()


def record(version):
    return json.dumps({"version": version, "notes": "test", "pub_date": "2026-12-01T00:00:00Z",
                       "platforms": {"linux-x86_64": {"url": base + "/paquet.tar.zst",
                                                      "signature": signature}}}).encode()


class Updates(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        asked.add(self.path)
        if self.path.endswith("/latest.json"):
            body, kind = record("0.6.0"), "application/json"
        elif self.path == "/leurre.json":
            # Offered only through the development aid, which an installed program ignores.
            body, kind = record("0.7.0"), "application/json"
        elif self.path == "/paquet.tar.zst":
            with open(served["package"], "rb") as f:
                body = f.read()
            kind = "application/octet-stream"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Updates)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(srv_cert, srv_key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()

write_settings({"hub_url": hub_url})


def answer(driver, command):
    """The command's answer as {"ok": value} or {"err": text}."""
    script = ("const done = arguments[arguments.length - 1];"
              "window.__velmora.invoke(arguments[0], {}).then(v => done({ok: v}), e => done({err: String(e)}));")
    return driver.call("POST", "/execute/async", {"script": script, "args": [command]})


# A launcher's single-instance socket: an installed program's, or one whose
# name carries a mark of the build folder.
def launcher_sockets():
    return glob.glob(os.path.join(os.environ["XDG_RUNTIME_DIR"], "cloud.velmora.launcher*.sock"))


# 1. The program in its build folder: the development aid offers it the
# update, which it refuses to install; the folder is left as it was.
files_before = file_list(build_folder)
folder_inode, program_digest = os.stat(build_folder).st_ino, digest(launcher)
os.environ["VELMORA_DEV_UPDATE_URL"] = base + "/latest.json"
built = Driver(launcher)
built.start()
del os.environ["VELMORA_DEV_UPDATE_URL"]
wait_for("état initial (dossier de construction)", built.etat)
if built.invoke("verifier_mise_a_jour") != "0.6.0":
    fail("dossier de construction : la mise à jour 0.6.0 n'est pas proposée")
refused = answer(built, "installer_mise_a_jour")
text = (refused or {}).get("err", "")
if "n'a pas été installé avec « make install »" not in text or build_folder not in text:
    fail("dossier de construction : %s" % refused)
if built.etat()["version"] != "0.5.0":
    fail("dossier de construction : le launcher ne tourne plus en 0.5.0")
built.stop()
wait_for("fin du launcher du dossier de construction", lambda: not launcher_sockets(), 60)
if os.stat(build_folder).st_ino != folder_inode or digest(launcher) != program_digest:
    fail("dossier de construction remplacé")
if file_list(build_folder) != files_before:
    fail("dossier de construction modifié : %s" % sorted(set(files_before) ^ set(file_list(build_folder))))
if os.path.exists(build_folder + ".old") or os.path.exists(build_folder + ".part"):
    fail("dossier de construction : un arbre .old ou .part est apparu")
print("dossier de construction : mise à jour refusée, dossier intact")

# 2. The installed program. As installed it refuses WebKit's automation, a test
# aid; the marker written beside it lets the driver in.
plain_out = os.path.join(work, "launcher-plain.out")


def plain_output():
    with open(plain_out, errors="replace") as f:
        return f.read()


with open(plain_out, "w") as out:
    plain = subprocess.Popen([os.path.join(prefix, "bin", "velmora-launcher"), "--automation"], stdout=out,
                             stderr=subprocess.STDOUT)
procs.append(plain)
wait_for("--automation refusé par le programme installé", lambda: "--automation ignoré" in plain_output(), 60)
# Ended this early it may leave its socket behind, which the next start clears.
plain.send_signal(signal.SIGTERM)
plain.wait(timeout=60)
with open(os.path.join(tree, automation_marker), "w"):
    pass

# It is started here (not by the driver) so that the same process, after it has
# replaced itself, can be driven again: the driver attaches to its inspector
# port, which the restarted program opens again. The development aid points at
# the decoy: the installed program must not read it.
inspector = free_port()
env = dict(os.environ, VELMORA_DEV_UPDATE_URL=base + "/leurre.json",
           WEBKIT_INSPECTOR_SERVER="127.0.0.1:%d" % inspector)
stderr_path = os.path.join(work, "launcher.err")
with open(stderr_path, "w") as err:
    app = subprocess.Popen([os.path.join(prefix, "bin", "velmora-launcher"), "--automation"], env=env,
                           stdout=subprocess.DEVNULL, stderr=err)
procs.append(app)


class AttachedDriver(Driver):
    """WebKitWebDriver attached to the running launcher's inspector port."""

    def __init__(self):
        self.launcher = program
        port = free_port()
        procs.append(subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--target=127.0.0.1:%d" % inspector],
                                      stdout=subprocess.DEVNULL))
        self.base = "http://127.0.0.1:%d" % port
        wait_for("WebKitWebDriver", self._ready)
        self.session = None


def attach():
    driver = AttachedDriver()

    def session():
        try:
            req = urllib.request.Request(driver.base + "/session", method="POST",
                                         data=json.dumps({"capabilities": {}}).encode(),
                                         headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read())["value"]["sessionId"]
        except OSError:
            return None
    driver.session = wait_for("session WebDriver", session, 90)
    driver.main = driver.call("GET", "/window")
    return driver


driver = attach()
state = wait_for("état initial", driver.etat)
if state["version"] != "0.5.0":
    fail("version au départ : %s" % state["version"])
if driver.invoke("verifier_mise_a_jour") != "0.6.0" or driver.etat()["mise_a_jour"] != "0.6.0":
    fail("la mise à jour 0.6.0 n'est pas proposée")
if "/leurre.json" in asked:
    fail("le programme installé a lu VELMORA_DEV_UPDATE_URL")


# A tampered package: refused, the installed tree untouched, the program still running.
before = digest(program)
refused = answer(driver, "installer_mise_a_jour")
if not refused or "signature du paquet de mise à jour invalide" not in refused.get("err", ""):
    fail("paquet modifié : %s" % refused)
if digest(program) != before or os.path.exists(tree + ".old") or os.path.exists(tree + ".part"):
    fail("paquet modifié : l'installation a changé")
if app.poll() is not None or driver.etat()["version"] != "0.5.0":
    fail("paquet modifié : le launcher ne tourne plus en 0.5.0")

# The signed package: installed, and the program restarts into it (same process, new image).
served["package"] = package
driver.call("POST", "/execute/async", {"script": "window.__velmora.invoke('installer_mise_a_jour', {});"
                                       "arguments[arguments.length - 1](null);", "args": []})
installed_inode = os.stat(program).st_ino


def replaced():
    try:
        return os.stat(program).st_ino != installed_inode
    except OSError:  # between the two renames
        return False


wait_for("arbre installé remplacé", replaced, 120)
if digest(program) != digest(next_program):
    fail("le programme installé n'est pas celui du paquet")
# Between the swap and the restart the process still runs the previous tree's program.
wait_for("redémarrage dans le nouveau programme",
         lambda: os.readlink("/proc/%d/exe" % app.pid) == os.path.realpath(program), 60)
driver = attach()
state = wait_for("état après redémarrage", driver.etat, 60)
if state["version"] != "0.6.0":
    fail("version après la mise à jour : %s" % state["version"])
if app.poll() is not None:
    fail("le launcher s'est arrêté au lieu de redémarrer")
wait_for("arbre précédent retiré", lambda: not os.path.exists(tree + ".old"), 60)
if driver.invoke("verifier_mise_a_jour") is not None or driver.etat()["mise_a_jour"] is not None:
    fail("0.6.0 se propose encore comme mise à jour")
if "/leurre.json" in asked:
    fail("le programme installé a lu VELMORA_DEV_UPDATE_URL")

app.send_signal(signal.SIGTERM)
try:
    app.wait(timeout=30)
except subprocess.TimeoutExpired:
    fail("le launcher ne s'arrête pas")
with open(stderr_path, errors="replace") as f:
    errors = f.read()
for marker in ("ERROR: AddressSanitizer", "runtime error:", "terminate called"):
    if marker in errors:
        fail("%s\n%s" % (marker, errors[-4000:]))
server.shutdown()
for p in procs:
    p.terminate()
print("OK")
