"""The README's picture: the real launcher signed in to the development hub,
its main window as a PNG at $VELMORA_SCREENSHOT_OUT, cut from Xvfb's screen
(kept in $VELMORA_E2E_FBDIR); $VELMORA_SCREENSHOT_VIEW opens another view first."""
import os
import sys
import time

from e2e import Driver, procs, sign_in, start_devhub, wait_for, write_settings

launcher, devhub, work = sys.argv[1], sys.argv[2], sys.argv[3]
out = os.environ["VELMORA_SCREENSHOT_OUT"]

hub_url = start_devhub(devhub, work)
write_settings({"hub_url": hub_url})
driver = Driver(launcher)
driver.start()
wait_for("état initial", driver.etat)
state = sign_in(driver)
driver.switch(driver.main)
# The page has drawn the signed-in shell once the user's name is on it.
wait_for("page connectée", lambda: driver.call("POST", "/execute/sync", {
    "script": "return document.body.innerText.includes(arguments[0])", "args": [state["utilisateur"]]}), 30)
# $VELMORA_SCREENSHOT_VIEW names a sidebar entry to open before the capture ("Micro").
view = os.environ.get("VELMORA_SCREENSHOT_VIEW")
if view:
    driver.call("POST", "/execute/sync", {"script": "[...document.querySelectorAll('.side nav button')]"
                ".find((b) => b.textContent.includes(arguments[0])).click()", "args": [view]})
    wait_for("vue " + view, lambda: driver.call("POST", "/execute/sync", {
        "script": "return [...document.querySelectorAll('.side nav button.on')]"
                  ".some((b) => b.textContent.includes(arguments[0]))", "args": [view]}), 30)
time.sleep(1)  # the last frame of the shell's transitions
driver.window_picture(os.environ["VELMORA_E2E_FBDIR"], out)
print("capture :", out)
driver.stop()
for p in procs:
    p.terminate()
