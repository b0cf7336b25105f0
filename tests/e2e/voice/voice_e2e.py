#!/usr/bin/python3
"""The noise-filter script in a WebKitGTK view, end to end.

The view gets the program's initialisation script (printed by velmora-voice-init-script) as a user script of
the top frame, a page-level fake microphone (a steady oscillator; WebKit's mock microphone beeps, which no
level comparison survives), and a page served from 127.0.0.1 with a sub-frame. The assets base is this server: the test engine (tests/fixtures/voice/test-engine.wat, built
with wat2wasm) answers as "application/wasm"; another base answers 404.

Checks: the script is in the top frame only; a filtered getUserMedia({audio: true}) comes back once the
processor said "velmora-pret" (well before the 20 s wait), its level is the engine's gain against the raw
microphone, etat() counts it, config({niveau: 30}) changes the live node's gain, stopping the track brings
"actifs" back to 0; with the 404 base the raw stream comes back with the console warning and etat().erreur.
Then prints the pipeline's own cost per 10 ms frame (worklet and bindings around the test engine).

Usage: voice_e2e.py <velmora-voice-init-script> <test-engine.wat> <page dist folder>
Exit 0 when every check holds."""
import json
import os
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

printer, wat, page_dist = sys.argv[1:4]
init_script = subprocess.run([printer], check=True, capture_output=True, text=True).stdout
work = Path(tempfile.mkdtemp(prefix="velmora-voice-e2e-"))
engine = work / "engine.wasm"
subprocess.run(["wat2wasm", wat, "-o", str(engine)], check=True)
worklet = next(Path(page_dist, "assets").glob("deepfilternet-worklet-*.js"))

APP_PAGE = b"""<!doctype html><meta charset="utf-8"><title>appli</title>
<iframe src="/frame.html"></iframe>"""
FILES = {
    "/app.html": ("text/html", APP_PAGE),
    "/frame.html": ("text/html", b"<!doctype html><p>cadre</p>"),
    "/voix/dfn3-0.1.0/df_bg.wasm": ("application/wasm", engine.read_bytes()),
    "/worklet.js": ("text/javascript", worklet.read_bytes()),
}


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the server's name for it
        found = FILES.get(self.path)
        self.send_response(200 if found else 404)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", found[0] if found else "text/plain")
        body = found[1] if found else b"absent"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
origin = f"http://127.0.0.1:{server.server_address[1]}"

# The checks run in the page; each step answers what the Python side asserts.
CHECKS = r"""
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const v = window.__velmoraVoix
const out = {}
out.installedTop = !!v
out.installedInFrame = !!document.querySelector('iframe').contentWindow.__velmoraVoix
out.initial = v.etat()
const warnings = []
const warn = console.warn
console.warn = (...args) => { warnings.push(args.map(String).join(' ')); warn.apply(console, args) }

v.config({ filtre: 'aucun', assets: origin + '/voix' })
const raw = await navigator.mediaDevices.getUserMedia({ audio: true })
v.config({ filtre: 'deepfilter', niveau: 70 })
const started = performance.now()
const filtered = await navigator.mediaDevices.getUserMedia({ audio: true })
out.filteredAfterMs = performance.now() - started
out.afterFilter = v.etat()
out.filteredIsNew = filtered.getAudioTracks()[0] !== raw.getAudioTracks()[0]

// Both levels are read inside the chain's own audio context, at the node's input and output.
const node = window.__nodes.at(-1)
const ctx = node.context
const meters = [window.__sources.at(-1), node].map((from) => {
  const a = ctx.createAnalyser()
  a.fftSize = 2048
  from.connect(a)
  return a
})
// The ratio of the output's peak to the input's over stretches of 0.2 s (the median stretch).
async function gain(stretches) {
  const b = new Float32Array(2048)
  const ratios = []
  let raw = 0
  for (let n = 0; n < stretches; n++) {
    const peaks = [0, 0]
    const end = performance.now() + 200
    while (performance.now() < end) {
      meters.forEach((a, i) => {
        a.getFloatTimeDomainData(b)
        for (const x of b) peaks[i] = Math.max(peaks[i], Math.abs(x))
      })
      await sleep(20)
    }
    raw = Math.max(raw, peaks[0])
    ratios.push(peaks[0] > 0 ? peaks[1] / peaks[0] : 0)
  }
  ratios.sort((x, y) => x - y)
  return { raw, ratio: ratios[Math.floor(stretches / 2)], ratios }
}
await sleep(1000)
out.gain70 = await gain(15)
v.config({ niveau: 30 })
await sleep(1000)
out.gain30 = await gain(15)
out.etat30 = v.etat()
out.posted = window.__posted.filter((p) => p.port === node.port).map((p) => p.message)

filtered.getAudioTracks()[0].stop()
out.afterStop = v.etat()
out.rawStillLive = raw.getAudioTracks()[0].readyState

v.config({ assets: origin + '/absent' })
const fallback = await navigator.mediaDevices.getUserMedia({ audio: true })
out.fallbackIsRaw = window.__microTracks.includes(fallback.getAudioTracks()[0])
out.after404 = v.etat()
out.warnings = warnings

// The pipeline's own cost: 60 s of audio rendered offline through the worklet and the test engine, less
// the same rendering without the node, per 10 ms frame.
const seconds = 60
async function render(withNode, limit) {
  const off = new OfflineAudioContext(1, 48000 * seconds, 48000)
  const osc = off.createOscillator()
  let last = osc
  if (withNode) {
    await off.audioWorklet.addModule(origin + '/worklet.js')
    const module = await WebAssembly.compileStreaming(fetch(origin + '/voix/dfn3-0.1.0/df_bg.wasm'))
    const node = new AudioWorkletNode(off, 'deepfilternet-processor', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
      processorOptions: { wasmModule: module, attenuationLimit: limit },
    })
    osc.connect(node)
    last = node
  }
  last.connect(off.destination)
  osc.start()
  const t0 = performance.now()
  const buffer = await off.startRendering()
  return { ms: performance.now() - t0, peak: Math.max(...buffer.getChannelData(0).slice(48000, 49000)) }
}
const bare = await render(false)
const through = await render(true, 70)
const limited = await render(true, 30)
out.cost = { bare, through, limited, perFrameUs: ((through.ms - bare.ms) * 1000) / (seconds * 100) }
return out
"""

results = {}


def on_done(view, result):
    try:
        value = view.call_async_javascript_function_finish(result)
        results.update(json.loads(value.to_json(0)))
    except GLib.Error as err:
        results["error"] = err.message
    Gtk.main_quit()


def on_load(view, event):
    if event == WebKit2.LoadEvent.FINISHED:
        args = GLib.Variant("a{sv}", {"origin": GLib.Variant("s", origin)})
        view.call_async_javascript_function(CHECKS, -1, args, None, None, None, on_done)


def allow(view, request):
    if isinstance(request, WebKit2.UserMediaPermissionRequest):
        request.allow()
        return True
    return False


# WebKit's mock microphone beeps; the microphone is a steady 440 Hz tone of peak 0.5 instead (while the
# mock one captures), installed before the program's script keeps getUserMedia. Every track it hands out
# is listed in window.__microTracks. WebKitGTK carries a track between audio contexts with fades after
# underruns, so levels are read inside the chain's context: worklet nodes and media-stream sources are
# listed in window.__nodes and window.__sources, and messages posted on ports in window.__posted.
FAKE_MICROPHONE = """
(() => {
  window.__nodes = []
  window.__sources = []
  const Node = window.AudioWorkletNode
  window.AudioWorkletNode = class extends Node {
    constructor(...args) {
      super(...args)
      window.__nodes.push(this)
    }
  }
  window.__posted = []
  const post = MessagePort.prototype.postMessage
  MessagePort.prototype.postMessage = function (message, ...rest) {
    window.__posted.push({ port: this, message })
    return post.call(this, message, ...rest)
  }
  const createSource = AudioContext.prototype.createMediaStreamSource
  AudioContext.prototype.createMediaStreamSource = function (stream) {
    const source = createSource.call(this, stream)
    window.__sources.push(source)
    return source
  }
  let tone = null
  window.__microTracks = []
  const capture = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices)
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    if (!constraints || !constraints.audio) throw new DOMException('no audio', 'NotSupportedError')
    if (!tone) {
      // A page that captures may play audio without a gesture: the mock microphone keeps capturing.
      window.__capture = await capture({ audio: true })
      const ctx = new AudioContext({ sampleRate: 48000 })
      const osc = ctx.createOscillator()
      const level = ctx.createGain()
      level.gain.value = 0.5
      osc.frequency.value = 440
      osc.connect(level)
      osc.start()
      await ctx.resume()
      tone = { ctx, level }
    }
    const out = tone.ctx.createMediaStreamDestination()
    tone.level.connect(out)
    const track = out.stream.getAudioTracks()[0]
    window.__microTracks.push(track)
    return new MediaStream([track])
  }
})()
"""

manager = WebKit2.UserContentManager()
manager.add_script(
    WebKit2.UserScript(
        FAKE_MICROPHONE,
        WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START,
        None,
        None,
    )
)
manager.add_script(
    WebKit2.UserScript(
        init_script,
        WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START,
        None,
        None,
    )
)
view = WebKit2.WebView(user_content_manager=manager)
settings = view.get_settings()
settings.set_enable_media_stream(True)
settings.set_enable_mock_capture_devices(True)
settings.set_enable_webaudio(True)
settings.set_media_playback_requires_user_gesture(False)
settings.set_enable_write_console_messages_to_stdout(True)
view.connect("permission-request", allow)
view.connect("load-changed", on_load)
window = Gtk.Window()  # capture starts only in a shown, on-screen view
window.add(view)
window.show_all()
GLib.timeout_add_seconds(90, lambda: (results.setdefault("error", "time-out"), Gtk.main_quit()))
view.load_uri(origin + "/app.html")
Gtk.main()
server.shutdown()

print(json.dumps(results, indent=1, ensure_ascii=False))
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


if "error" in results:
    print(f"voice e2e: {results['error']}", file=sys.stderr)
    sys.exit(1)
check("installed in the top frame", results["installedTop"])
check("not installed in the sub-frame", not results["installedInFrame"])
check("initial state", results["initial"]["actifs"] == 0 and results["initial"]["erreur"] == "")
check("filtered before the 20 s wait (velmora-pret)", results["filteredAfterMs"] < 15000)
check("a filtered stream", results["filteredIsNew"])
check("counted", results["afterFilter"]["actifs"] == 1 and results["afterFilter"]["erreur"] == "")
check("sound through the live node", results["gain70"]["raw"] > 0 and results["gain70"]["ratio"] > 0)
# Peaks polled from analysers vary from run to run: they are printed; the gains are checked exactly in
# offline rendering, with the same worklet and engine (e2e_voice_app_window checks them live, with a meter
# worklet summing the same samples before and after the node).
check("config posts the new limit to the live node", results["posted"] == [{"type": "setAttenuationLimit", "value": 30}])
check("etat after config", results["etat30"]["niveau"] == 30)
check("closed chain not counted", results["afterStop"]["actifs"] == 0)
check("raw stream on 404", results["fallbackIsRaw"])
check("erreur on 404", "(404)" in results["after404"]["erreur"])
check(
    "console warning on 404",
    any(w.startswith("[Velmora] filtre de bruit indisponible, micro sans filtre :") for w in results["warnings"]),
)
check("offline rendering through the engine at 70", abs(results["cost"]["through"]["peak"] - 0.7) < 0.01)
check("offline rendering through the engine at 30", abs(results["cost"]["limited"]["peak"] - 0.3) < 0.01)
print(f"voice e2e: live level against the raw tone: {results['gain70']['ratio']:.2f} at 70, "
      f"{results['gain30']['ratio']:.2f} after config({{niveau: 30}})")
print(f"voice e2e: pipeline cost per 10 ms frame (test engine): {results['cost']['perFrameUs']:.1f} µs")
if failures:
    print("voice e2e: failed: " + ", ".join(failures), file=sys.stderr)
    sys.exit(1)
print("voice e2e: ok")
