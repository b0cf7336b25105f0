"""Sign in, restart, sign out: the real launcher, the development hub and the
Secret Service, with WebKitWebDriver calling the page's commands. The login is
confirmed on the dev hub's page in the login window, as a user does."""
import subprocess
import sys

from e2e import Driver, fail, procs, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, work = sys.argv[1], sys.argv[2], sys.argv[3]


def stored_token():
    r = subprocess.run(["secret-tool", "lookup", "service", "Velmora", "username", "jeton-appareil"],
                       capture_output=True, text=True)
    return r.stdout if r.returncode == 0 and r.stdout else None


hub_url = start_devhub(devhub, work)
write_settings({"hub_url": hub_url})
driver = Driver(launcher)

# 1. First start: no token; the login window shows the hub's page, whose
# button confirms the code.
driver.start()
state = wait_for("état initial", driver.etat)
if state["connexion"] != "non_connecte":
    fail("état initial : %s" % state["connexion"])
state = sign_in(driver)
if state["utilisateur"] != "Camille Martin" or not state["appareil"]:
    fail("champs de l'utilisateur : %s" % state)
token = stored_token()
if not token or not token.startswith("vlm_"):
    fail("jeton absent du Secret Service")
print("connecté par la page du hub :", state["utilisateur"], "/", state["appareil"])
driver.stop()

# 2. Restart: the stored token signs the PC in again, without a login.
driver.start()
wait_for("reconnexion", lambda: driver.etat()["connexion"] == "connecte")
if stored_token() != token:
    fail("le jeton a changé au redémarrage")
print("reconnecté sans connexion")

# 3. Sign out: the token leaves the Secret Service.
driver.invoke("deconnexion")
state = driver.etat()
if state["connexion"] != "non_connecte" or state["utilisateur"]:
    fail("après déconnexion : %s" % state)
if stored_token() is not None:
    fail("jeton encore dans le Secret Service")
print("déconnecté, jeton supprimé")
driver.stop()
for p in procs:
    p.terminate()
print("OK")
