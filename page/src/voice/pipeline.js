// The DeepFilterNet microphone pipeline, shared by the application windows' noise-filter script and the
// page's microphone test: engine loader, level clamp and limit push, filter node and chain, NVIDIA
// Broadcast detection and audio-input listing. Each document holds one pipeline (`createPipeline`).

export const ENGINE_PATH = '/dfn3-0.1.0/df_bg.wasm'
export const PROCESSOR_NAME = 'deepfilternet-processor'
export const DEFAULT_LEVEL = 70
export const READY_WAIT_MS = 20000

/**
 * A level as the processor takes it: rounded (halves upward) and held between 0 and 100. A value that is
 * not a number, or NaN, gives the default level.
 */
export function clampLevel(level) {
  if (typeof level !== 'number' || Number.isNaN(level)) return DEFAULT_LEVEL
  return Math.min(100, Math.max(0, Math.round(level)))
}

/** The text form of a failure, as the console prints it ("Error: message"). */
export function errorText(err) {
  return String(err)
}

// Defines what the engine needs in the worklet scope when the web view leaves it out.
export const POLYFILL_PREFIX = `(function () {
  if (typeof globalThis.TextDecoder === 'undefined') {
    globalThis.TextDecoder = class {
      decode(input) {
        if (input === undefined) return ''
        const b = input instanceof Uint8Array ? input
          : ArrayBuffer.isView(input) ? new Uint8Array(input.buffer, input.byteOffset, input.byteLength)
          : new Uint8Array(input)
        let out = ''
        for (let i = 0; i < b.length; ) {
          const c = b[i]
          if (c < 0x80) { out += String.fromCharCode(c); i += 1 }
          else if (c < 0xe0) { out += String.fromCharCode(((c & 0x1f) << 6) | (b[i + 1] & 0x3f)); i += 2 }
          else if (c < 0xf0) {
            out += String.fromCharCode(((c & 0x0f) << 12) | ((b[i + 1] & 0x3f) << 6) | (b[i + 2] & 0x3f)); i += 3
          } else {
            const p = (((c & 0x07) << 18) | ((b[i + 1] & 0x3f) << 12) | ((b[i + 2] & 0x3f) << 6) | (b[i + 3] & 0x3f)) - 0x10000
            out += String.fromCharCode(0xd800 + (p >> 10), 0xdc00 + (p & 0x3ff)); i += 4
          }
        }
        return out
      }
    }
  }
  if (typeof globalThis.crypto === 'undefined') globalThis.crypto = {}
  if (typeof globalThis.crypto.getRandomValues !== 'function') {
    globalThis.crypto.getRandomValues = (array) => {
      for (let i = 0; i < array.length; i++) array[i] = Math.floor(Math.random() * 256)
      return array
    }
  }
})();
`

const READY_ANCHOR = 'this.#ready = true;'
const FAILURE_BLOCK = /\}\s*catch\s*\{\s*this\.#ready = false;\s*\}/

/**
 * The worklet module patched to report its start on its port: "velmora-pret" after a successful start,
 * "velmora-erreur" with the exception's message from its failure block. Each patch applies only where its
 * anchor is found.
 */
export function patchWorkletModule(moduleText) {
  let text = moduleText
  const at = text.indexOf(READY_ANCHOR)
  if (at >= 0) {
    const end = at + READY_ANCHOR.length
    text = `${text.slice(0, end)} this.port.postMessage({ type: 'velmora-pret' });${text.slice(end)}`
  }
  return text.replace(
    FAILURE_BLOCK,
    () =>
      '} catch (e) { this.#ready = false; ' +
      "this.port.postMessage({ type: 'velmora-erreur', value: e && e.message ? e.message : String(e) }); }",
  )
}

/** The text added to an audio context's worklet: the polyfill prefix and the patched module. */
export function workletSource(moduleText) {
  return POLYFILL_PREFIX + patchWorkletModule(moduleText)
}

/** Adds the worklet source through an object URL of a Blob, revoked once added (or refused). */
export function blobWorkletLoader(moduleText) {
  return async (context) => {
    const url = URL.createObjectURL(new Blob([workletSource(moduleText)], { type: 'application/javascript' }))
    try {
      await context.audioWorklet.addModule(url)
    } finally {
      URL.revokeObjectURL(url)
    }
  }
}

/** Adds a worklet source that is served as a file (already patched when built). */
export function urlWorkletLoader(url) {
  return (context) => context.audioWorklet.addModule(url)
}

/**
 * One document's pipeline.
 * - `getUserMedia(constraints)`: the permission request of the audio-input listing;
 * - `addWorklet(context)`: adds the worklet source to an audio context;
 * - `env`: the globals used (tests hand in fakes): fetch, WebAssembly, AudioContext, AudioWorkletNode,
 *   MediaStream, mediaDevices, setTimeout, clearTimeout.
 */
export function createPipeline({ getUserMedia, addWorklet, env = globalThis }) {
  let engine = null
  let engineBase = ''
  const liveNodes = new Set()
  const prepared = new WeakSet()
  const media = () => env.mediaDevices ?? env.navigator?.mediaDevices

  function loadEngine(config) {
    const base = config.assets
    if (engine && engineBase === base) return engine
    engineBase = base
    const compilation = (async () => {
      const answer = await env.fetch(base + ENGINE_PATH, { mode: 'cors', credentials: 'omit' })
      if (!answer.ok) throw new Error(`moteur DeepFilterNet introuvable sur le serveur du launcher (${answer.status})`)
      const type = answer.headers.get('content-type') || ''
      const wasm = env.WebAssembly
      if (typeof wasm.compileStreaming === 'function' && type.includes('application/wasm'))
        return wasm.compileStreaming(answer)
      return wasm.compile(await answer.arrayBuffer())
    })()
    engine = compilation
    compilation.catch(() => {
      if (engine === compilation) engine = null
    })
    return compilation
  }

  function pushLimit(level) {
    const value = clampLevel(level)
    for (const node of liveNodes) node.port.postMessage({ type: 'setAttenuationLimit', value })
  }

  function waitReady(node) {
    return new Promise((resolve, reject) => {
      const done = () => {
        env.clearTimeout(timer)
        node.port.onmessage = null
      }
      const timer = env.setTimeout(() => {
        done()
        resolve()
      }, READY_WAIT_MS)
      node.port.onmessage = (event) => {
        const data = event.data || {}
        if (data.type === 'velmora-pret') {
          done()
          resolve()
        } else if (data.type === 'velmora-erreur') {
          done()
          reject(new Error(`moteur DeepFilterNet : ${data.value}`))
        }
      }
    })
  }

  async function createFilterNode(context, config) {
    const module = await loadEngine(config)
    if (!prepared.has(context)) {
      await addWorklet(context)
      prepared.add(context)
    }
    const node = new env.AudioWorkletNode(context, PROCESSOR_NAME, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions: { wasmModule: module, attenuationLimit: clampLevel(config.niveau) },
    })
    await waitReady(node)
    return node
  }

  /**
   * The filter chain on a stream's first audio track. `onClose` runs once, when the chain is closed
   * (through `fermer`, the stop of its output track, or the end of its input track).
   */
  async function filterChain(stream, config, onClose = () => {}) {
    const input = stream.getAudioTracks()[0]
    if (!input) return { stream, fermer: () => {}, node: null }
    const context = new env.AudioContext({ sampleRate: 48000, latencyHint: 'interactive' })
    let node
    try {
      node = await createFilterNode(context, config)
    } catch (err) {
      try {
        await context.close()
      } catch {
        // already closed
      }
      throw err
    }
    const source = context.createMediaStreamSource(new env.MediaStream([input]))
    const destination = context.createMediaStreamDestination()
    source.connect(node)
    node.connect(destination)
    liveNodes.add(node)
    if (context.state === 'suspended') context.resume().catch(() => {})
    const output = destination.stream.getAudioTracks()[0]

    let closed = false
    const fermer = () => {
      if (closed) return
      closed = true
      liveNodes.delete(node)
      try {
        input.stop()
      } catch {
        // a track that cannot stop is already gone
      }
      Promise.resolve()
        .then(() => context.close())
        .catch(() => {})
      onClose()
    }
    const formerStop = output.stop.bind(output)
    output.stop = () => {
      formerStop()
      fermer()
    }
    input.addEventListener('ended', () => output.stop())
    return { stream: new env.MediaStream([output, ...stream.getVideoTracks()]), fermer, node }
  }

  async function detectBroadcast() {
    try {
      const devices = await media().enumerateDevices()
      const found = devices.find((d) => d.kind === 'audioinput' && /nvidia broadcast/i.test(d.label || ''))
      return found ? found.deviceId : null
    } catch {
      return null
    }
  }

  async function listAudioInputs(allowPermission = true) {
    const inputs = async () => (await media().enumerateDevices()).filter((d) => d.kind === 'audioinput')
    let list = await inputs()
    if (allowPermission && list.length > 0 && list.every((d) => !d.label)) {
      const granted = await getUserMedia({ audio: true })
      for (const track of granted.getTracks()) track.stop()
      list = await inputs()
    }
    return list
  }

  async function findDeviceByLabel(label) {
    if (!label) return null
    try {
      const found = (await listAudioInputs()).find((d) => d.label === label)
      return found ? found.deviceId : null
    } catch {
      return null
    }
  }

  return {
    loadEngine,
    pushLimit,
    createFilterNode,
    filterChain,
    detectBroadcast,
    listAudioInputs,
    findDeviceByLabel,
    liveNodes,
  }
}
