// Small fakes of the web view's media and audio interfaces for the noise-filter tests.
import { vi } from 'vitest'

let nextTrack = 1

export class FakeTrack {
  constructor(kind = 'audio', label = '') {
    this.kind = kind
    this.label = label
    this.id = `t${nextTrack++}`
    this.readyState = 'live'
    this.listeners = {}
  }

  stop() {
    // a stopped track fires no "ended"
    this.readyState = 'ended'
  }

  addEventListener(type, fn) {
    ;(this.listeners[type] ??= []).push(fn)
  }

  /** The device went away: the track ends and says so. */
  end() {
    this.readyState = 'ended'
    for (const fn of this.listeners.ended ?? []) fn()
  }
}

export class FakeStream {
  constructor(tracks = []) {
    this.tracks = [...tracks]
  }
  getTracks() {
    return [...this.tracks]
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio')
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video')
  }
}

export const device = (deviceId, label, kind = 'audioinput') => ({ deviceId, label, kind, groupId: 'g' })

/**
 * Media devices: `devices` before any permission, `afterPermission` once getUserMedia has answered
 * (labels appear then). getUserMedia answers a stream with one audio track (and a video track when asked).
 */
export function fakeMediaDevices(devices = [], afterPermission = devices) {
  let granted = false
  const md = {
    listeners: {},
    enumerateDevices: vi.fn(async () => (granted ? afterPermission : devices)),
    getUserMedia: vi.fn(async (constraints) => {
      if (md.refuse) throw md.refuse
      granted = true
      const tracks = []
      if (constraints && constraints.audio) tracks.push(new FakeTrack('audio'))
      if (constraints && constraints.video) tracks.push(new FakeTrack('video'))
      const stream = new FakeStream(tracks)
      md.streams.push(stream)
      return stream
    }),
    addEventListener: vi.fn((type, fn) => (md.listeners[type] ??= new Set()).add(fn)),
    removeEventListener: vi.fn((type, fn) => md.listeners[type]?.delete(fn)),
    streams: [],
    refuse: null,
  }
  return md
}

/** How new worklet nodes answer: "pret", "erreur" (with `failure`) or nothing. */
export const nodeBehaviour = { answer: 'pret', failure: 'panic' }

export class FakeAudioWorkletNode {
  constructor(context, name, options) {
    this.context = context
    this.name = name
    this.options = options
    this.posted = []
    this.connected = []
    this.port = { onmessage: null, postMessage: (m) => this.posted.push(m) }
    FakeAudioWorkletNode.created.push(this)
    const { answer, failure } = nodeBehaviour
    queueMicrotask(() => {
      const send = (data) => this.port.onmessage && this.port.onmessage({ data })
      if (answer === 'pret') send({ type: 'velmora-pret' })
      else if (answer === 'erreur') send({ type: 'velmora-erreur', value: failure })
    })
  }
  connect(target) {
    this.connected.push(target)
  }
}
FakeAudioWorkletNode.created = []

export class FakeAudioContext {
  constructor(options) {
    this.options = options
    this.state = 'suspended'
    this.audioWorklet = { addModule: vi.fn(async () => {}) }
    this.close = vi.fn(async () => {
      this.state = 'closed'
    })
    this.resume = vi.fn(async () => {
      this.state = 'running'
    })
    FakeAudioContext.created.push(this)
  }
  createMediaStreamSource(stream) {
    return { stream, connect: vi.fn() }
  }
  createMediaStreamDestination() {
    return { stream: new FakeStream([new FakeTrack('audio')]) }
  }
}
FakeAudioContext.created = []

export function wasmAnswer({ status = 200, type = 'application/wasm', body = new ArrayBuffer(8) } = {}) {
  return {
    ok: status >= 200 && status < 300,
    status,
    headers: { get: (name) => (name.toLowerCase() === 'content-type' ? type : null) },
    arrayBuffer: async () => body,
  }
}

/** Globals for a pipeline: fetch, WebAssembly, audio and media interfaces, timers. */
export function fakeEnv({ mediaDevices = fakeMediaDevices(), fetch = vi.fn(async () => wasmAnswer()) } = {}) {
  FakeAudioContext.created = []
  FakeAudioWorkletNode.created = []
  nodeBehaviour.answer = 'pret'
  return {
    fetch,
    WebAssembly: {
      compileStreaming: vi.fn(async () => ({ compiled: 'streaming' })),
      compile: vi.fn(async () => ({ compiled: 'bytes' })),
    },
    AudioContext: FakeAudioContext,
    AudioWorkletNode: FakeAudioWorkletNode,
    MediaStream: FakeStream,
    mediaDevices,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
  }
}
