#!/usr/bin/python3
"""Screenshot harness only: loads each address in a WebKitGTK view (the engine the program uses), waits until
the page's text holds the expected words and its fonts are loaded, then writes a PNG of the visible view.
The view is 1100x720 unless the address asks for another size (size=WIDTHxHEIGHT in its query).
Each page gets at most 15 s. Exit 0 when every shot was taken, 1 otherwise.
Usage: webkit-shot.py URL EXPECTED_TEXT OUT.png [URL EXPECTED_TEXT OUT.png ...]"""
import sys
from urllib.parse import parse_qs, urlparse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_foreign("cairo")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

args = sys.argv[1:]
jobs = [tuple(args[i : i + 3]) for i in range(0, len(args) - 2, 3)]
POLL_MS, MAX_POLLS = 100, 150
state = {"job": -1, "polls": 0, "failed": 0, "load_failed": -1}

window = Gtk.OffscreenWindow()
view = WebKit2.WebView()
view.set_size_request(1100, 720)
window.add(view)
window.show_all()


def view_size(url):
    size = parse_qs(urlparse(url).query).get("size", ["1100x720"])[0]
    try:
        width, height = (int(n) for n in size.split("x"))
        return width, height
    except ValueError:
        return 1100, 720


def next_job(failed=False):
    if failed:
        state["failed"] += 1
    state["job"] += 1
    state["polls"] = 0
    if state["job"] >= len(jobs):
        Gtk.main_quit()
    else:
        url = jobs[state["job"]][0]
        width, height = view_size(url)
        view.set_size_request(width, height)
        # An offscreen window keeps its larger size unless asked to shrink.
        window.resize(width, height)
        view.load_uri(url)
    return False


def on_snapshot(v, result):
    try:
        v.get_snapshot_finish(result).write_to_png(jobs[state["job"]][2])
        next_job()
    except Exception as err:  # noqa: BLE001 - any failure is reported and the next page goes on
        print(f"webkit-shot: snapshot failed: {err}", file=sys.stderr)
        next_job(failed=True)


def snapshot():
    view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, on_snapshot)
    return False


def on_text(v, result, job):
    if job != state["job"]:
        return
    url, expected, _ = jobs[job]
    try:
        text = v.evaluate_javascript_finish(result).to_string()
    except GLib.Error:
        text = ""
    if expected in text and text.endswith("|fonts:loaded"):
        # One more frame so that what the text shows is also painted.
        GLib.timeout_add(POLL_MS, snapshot)
        return
    state["polls"] += 1
    if state["polls"] >= MAX_POLLS:
        print(f"webkit-shot: {url}: {expected!r} not drawn; page text: {text[:300]!r}", file=sys.stderr)
        next_job(failed=True)
        return
    GLib.timeout_add(POLL_MS, poll, job)


def poll(job):
    if job == state["job"]:
        script = "document.body.innerText + '|fonts:' + document.fonts.status"
        view.evaluate_javascript(script, -1, None, None, None, on_text, job)
    return False


def on_load(v, event):
    if event == WebKit2.LoadEvent.FINISHED and state["load_failed"] != state["job"]:
        poll(state["job"])


def on_failed(v, event, uri, err):
    print(f"webkit-shot: {uri}: load failed: {err.message}", file=sys.stderr)
    state["load_failed"] = state["job"]
    GLib.idle_add(next_job, True)
    return True


view.connect("load-changed", on_load)
view.connect("load-failed", on_failed)
next_job()
if jobs:
    Gtk.main()
sys.exit(1 if state["failed"] else 0)
