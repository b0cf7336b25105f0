import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  clampLevel,
  createPipeline,
  ENGINE_PATH,
  patchWorkletModule,
  POLYFILL_PREFIX,
  READY_WAIT_MS,
  workletSource,
} from '../src/voice/pipeline.js'
import { install, namesDevice, PRELOAD_DELAY_MS } from '../src/voice/script.js'
import { settle } from './fakeBridge.js'
import {
  device,
  FakeAudioContext,
  FakeAudioWorkletNode,
  fakeEnv,
  fakeMediaDevices,
  FakeStream,
  FakeTrack,
  nodeBehaviour,
  wasmAnswer,
} from './voiceFakes.js'

const ASSETS = 'https://dl.test/voix'
const deepfilter = { filtre: 'deepfilter', niveau: 70, assets: ASSETS }

function pipelineWith(env = fakeEnv()) {
  const addWorklet = vi.fn(async () => {})
  const getUserMedia = vi.fn((c) => env.mediaDevices.getUserMedia(c))
  return { env, addWorklet, getUserMedia, pipeline: createPipeline({ env, addWorklet, getUserMedia }) }
}

beforeEach(() => {
  URL.createObjectURL = vi.fn(() => 'blob:velmora-worklet')
  URL.revokeObjectURL = vi.fn()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('level clamp', () => {
  it.each([
    [70, 70],
    [30.6, 31],
    [30.5, 31],
    [-0.5, 0],
    [-5, 0],
    [250, 100],
    [Infinity, 100],
    [NaN, 70],
    ['40', 70],
    [undefined, 70],
    [null, 70],
  ])('%j gives %j', (level, clamped) => {
    expect(clampLevel(level)).toBe(clamped)
  })
})

describe('worklet source', () => {
  const module = [
    'class P extends AudioWorkletProcessor { #ready = false; constructor() { super(); try {',
    '  this.#ready = true;',
    '} catch {',
    '      this.#ready = false;',
    '  }',
    '} }',
  ].join('\n')

  it('reports a start and a failed start on the port, after the polyfill prefix', () => {
    const text = workletSource(module)
    expect(text.startsWith(POLYFILL_PREFIX)).toBe(true)
    expect(text).toContain("this.#ready = true; this.port.postMessage({ type: 'velmora-pret' });")
    expect(text).toContain('} catch (e) { this.#ready = false; ')
    expect(text).toContain("type: 'velmora-erreur', value: e && e.message ? e.message : String(e)")
    expect(text).not.toContain('} catch {')
  })

  it('leaves a module without the anchors as it is', () => {
    expect(patchWorkletModule('registerProcessor("x", X)')).toBe('registerProcessor("x", X)')
  })

  it('polyfills TextDecoder (UTF-8, surrogate pairs) and getRandomValues where the scope lacks them', () => {
    const scope = {}
    new Function('globalThis', POLYFILL_PREFIX)(scope)
    const bytes = new TextEncoder().encode('aé€😀')
    const decoder = new scope.TextDecoder()
    expect(decoder.decode(bytes)).toBe('aé€😀')
    expect(decoder.decode(new DataView(bytes.buffer))).toBe('aé€😀')
    expect(decoder.decode()).toBe('')
    const random = scope.crypto.getRandomValues(new Uint8Array(64))
    expect(random.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)).toBe(true)
  })
})

describe('engine loader', () => {
  it('compiles while streaming when the answer is application/wasm, once per base', async () => {
    const { env, pipeline } = pipelineWith()
    const [a, b] = await Promise.all([pipeline.loadEngine(deepfilter), pipeline.loadEngine(deepfilter)])
    expect(a).toEqual({ compiled: 'streaming' })
    expect(b).toBe(a)
    expect(env.fetch).toHaveBeenCalledTimes(1)
    expect(env.fetch).toHaveBeenCalledWith(ASSETS + ENGINE_PATH, { mode: 'cors', credentials: 'omit' })
    await pipeline.loadEngine({ ...deepfilter, assets: 'https://other.test/voix' })
    expect(env.fetch).toHaveBeenCalledTimes(2)
    expect(env.fetch).toHaveBeenLastCalledWith('https://other.test/voix' + ENGINE_PATH, expect.anything())
  })

  it.each([
    ['another content type', 'application/octet-stream', true],
    ['no streaming compilation', 'application/wasm', false],
  ])('compiles the bytes with %s', async (_, type, streaming) => {
    const body = new ArrayBuffer(4)
    const env = fakeEnv({ fetch: vi.fn(async () => wasmAnswer({ type, body })) })
    if (!streaming) delete env.WebAssembly.compileStreaming
    const { pipeline } = pipelineWith(env)
    expect(await pipeline.loadEngine(deepfilter)).toEqual({ compiled: 'bytes' })
    expect(env.WebAssembly.compile).toHaveBeenCalledWith(body)
  })

  it('fails on a status that is not a success, and starts again at the next call', async () => {
    const fetch = vi.fn(async () => wasmAnswer({ status: 404 }))
    const { pipeline } = pipelineWith(fakeEnv({ fetch }))
    await expect(pipeline.loadEngine(deepfilter)).rejects.toThrow(
      'moteur DeepFilterNet introuvable sur le serveur du launcher (404)',
    )
    fetch.mockImplementation(async () => wasmAnswer())
    expect(await pipeline.loadEngine(deepfilter)).toEqual({ compiled: 'streaming' })
    expect(fetch).toHaveBeenCalledTimes(2)
  })

  it('passes a failed fetch on and clears the engine', async () => {
    const fetch = vi.fn(async () => {
      throw new TypeError('Load failed')
    })
    const { pipeline } = pipelineWith(fakeEnv({ fetch }))
    await expect(pipeline.loadEngine(deepfilter)).rejects.toThrow('Load failed')
    await expect(pipeline.loadEngine(deepfilter)).rejects.toThrow('Load failed')
    expect(fetch).toHaveBeenCalledTimes(2)
  })
})

describe('filter node and chain', () => {
  it('builds the chain: 48 kHz context, one worklet per context, node options, output with the video', async () => {
    const { pipeline, addWorklet } = pipelineWith()
    const input = new FakeTrack('audio')
    const video = new FakeTrack('video')
    const chain = await pipeline.filterChain(new FakeStream([input, new FakeTrack('audio'), video]), {
      ...deepfilter,
      niveau: 30.6,
    })
    const [context] = FakeAudioContext.created
    expect(context.options).toEqual({ sampleRate: 48000, latencyHint: 'interactive' })
    expect(context.resume).toHaveBeenCalled()
    expect(addWorklet).toHaveBeenCalledWith(context)
    expect(chain.node.name).toBe('deepfilternet-processor')
    expect(chain.node.options).toEqual({
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions: { wasmModule: { compiled: 'streaming' }, attenuationLimit: 31 },
    })
    expect(chain.stream.getAudioTracks()).toHaveLength(1)
    expect(chain.stream.getAudioTracks()[0]).not.toBe(input)
    expect(chain.stream.getVideoTracks()).toEqual([video])
    // the worklet is added once per context
    await pipeline.createFilterNode(context, deepfilter)
    expect(addWorklet).toHaveBeenCalledTimes(1)
  })

  it('pushes a clamped limit to the live nodes only, until the chain is closed', async () => {
    const { pipeline } = pipelineWith()
    const input = new FakeTrack('audio')
    const onClose = vi.fn()
    const chain = await pipeline.filterChain(new FakeStream([input]), deepfilter, onClose)
    pipeline.pushLimit(30.6)
    pipeline.pushLimit(-5)
    expect(chain.node.posted).toEqual([
      { type: 'setAttenuationLimit', value: 31 },
      { type: 'setAttenuationLimit', value: 0 },
    ])
    chain.fermer()
    chain.fermer()
    expect(onClose).toHaveBeenCalledTimes(1)
    expect(input.readyState).toBe('ended')
    await vi.waitFor(() => expect(FakeAudioContext.created[0].close).toHaveBeenCalledTimes(1), settle)
    pipeline.pushLimit(50)
    expect(chain.node.posted).toHaveLength(2)
  })

  it.each([
    ['stopping its output track', (chain) => chain.stream.getAudioTracks()[0].stop()],
    ['the end of its input track', (chain, input) => input.end()],
  ])('closes through %s', async (_, close) => {
    const { pipeline } = pipelineWith()
    const input = new FakeTrack('audio')
    const onClose = vi.fn()
    const chain = await pipeline.filterChain(new FakeStream([input]), deepfilter, onClose)
    close(chain, input)
    expect(onClose).toHaveBeenCalledTimes(1)
    expect(chain.stream.getAudioTracks()[0].readyState).toBe('ended')
    expect(pipeline.liveNodes.size).toBe(0)
  })

  it('hands a stream without audio back unchanged', async () => {
    const { pipeline } = pipelineWith()
    const stream = new FakeStream([new FakeTrack('video')])
    const chain = await pipeline.filterChain(stream, deepfilter)
    expect(chain.stream).toBe(stream)
    expect(chain.node).toBeNull()
    expect(FakeAudioContext.created).toHaveLength(0)
  })

  it('fails with the processor\'s message and closes its context', async () => {
    const { pipeline } = pipelineWith()
    nodeBehaviour.answer = 'erreur'
    nodeBehaviour.failure = 'unreachable'
    await expect(pipeline.filterChain(new FakeStream([new FakeTrack()]), deepfilter)).rejects.toThrow(
      'moteur DeepFilterNet : unreachable',
    )
    expect(FakeAudioContext.created[0].close).toHaveBeenCalled()
  })

  it('uses a node that never answers after the 20 s wait', async () => {
    vi.useFakeTimers()
    const { pipeline } = pipelineWith()
    nodeBehaviour.answer = 'none'
    let chain = null
    pipeline.filterChain(new FakeStream([new FakeTrack()]), deepfilter).then((c) => (chain = c))
    await vi.advanceTimersByTimeAsync(READY_WAIT_MS - 1)
    expect(chain).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(chain.node).toBe(FakeAudioWorkletNode.created[0])
  })
})

describe('device lookups', () => {
  const hidden = [device('default', ''), device('a1', '')]
  const labelled = [
    device('default', 'Par défaut'),
    device('a1', 'Casque USB'),
    device('b1', 'NVIDIA Broadcast', 'audiooutput'),
    device('a2', 'Micro (NVIDIA BROADCAST)'),
  ]

  it('lists the audio inputs, asking once for the permission when every label is hidden', async () => {
    const { env, pipeline, getUserMedia } = pipelineWith(fakeEnv({ mediaDevices: fakeMediaDevices(hidden, labelled) }))
    const list = await pipeline.listAudioInputs()
    expect(list.map((d) => d.deviceId)).toEqual(['default', 'a1', 'a2'])
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true })
    expect(env.mediaDevices.streams[0].getTracks().every((t) => t.readyState === 'ended')).toBe(true)
    expect((await pipeline.listAudioInputs(false)).length).toBe(3)
    expect(getUserMedia).toHaveBeenCalledTimes(1)
  })

  it('detects NVIDIA Broadcast among the labelled inputs, never asking for permission', async () => {
    const { pipeline, getUserMedia } = pipelineWith(fakeEnv({ mediaDevices: fakeMediaDevices(labelled) }))
    expect(await pipeline.detectBroadcast()).toBe('a2')
    const before = pipelineWith(fakeEnv({ mediaDevices: fakeMediaDevices(hidden, labelled) }))
    expect(await before.pipeline.detectBroadcast()).toBeNull()
    expect(getUserMedia).not.toHaveBeenCalled()
    const failing = fakeMediaDevices()
    failing.enumerateDevices.mockRejectedValue(new Error('no'))
    expect(await pipelineWith(fakeEnv({ mediaDevices: failing })).pipeline.detectBroadcast()).toBeNull()
  })

  it('finds a device by its exact label', async () => {
    const { pipeline } = pipelineWith(fakeEnv({ mediaDevices: fakeMediaDevices(hidden, labelled) }))
    expect(await pipeline.findDeviceByLabel('Casque USB')).toBe('a1')
    expect(await pipeline.findDeviceByLabel('casque usb')).toBeNull()
    expect(await pipeline.findDeviceByLabel('')).toBeNull()
  })
})

// ---- the application windows' script ----

function fakeWindow({ devices = [], voix, mediaDevices } = {}) {
  const md = mediaDevices ?? fakeMediaDevices(devices)
  const win = { ...fakeEnv({ mediaDevices: md }), navigator: { mediaDevices: md }, console: { warn: vi.fn() } }
  delete win.mediaDevices
  win.top = win
  if (voix) win.__VELMORA_VOIX__ = voix
  const webViewGetUserMedia = md.getUserMedia
  install(win, 'registerProcessor("deepfilternet-processor", class {})')
  return { win, md, webViewGetUserMedia }
}

const labelledInputs = [device('default', 'Par défaut'), device('cas', 'Casque'), device('nv', 'NVIDIA Broadcast')]

describe('noise-filter script', () => {
  it('installs once, in the top window only, and only with getUserMedia', () => {
    const { win } = fakeWindow()
    const first = win.__velmoraVoix
    install(win, '')
    expect(win.__velmoraVoix).toBe(first)
    expect(first.etat()).toEqual({ filtre: 'aucun', niveau: 70, micro: undefined, actifs: 0, erreur: '' })

    const frame = { navigator: { mediaDevices: fakeMediaDevices() }, top: {} }
    install(frame, '')
    expect(frame.__velmoraVoix).toBeUndefined()
    const bare = { navigator: {} }
    bare.top = bare
    install(bare, '')
    expect(bare.__velmoraVoix).toBeUndefined()
  })

  it('config overlays the settings and pushes the level; etat reports them unrounded', async () => {
    const { win } = fakeWindow({ devices: labelledInputs, voix: { ...deepfilter, micro: 'Casque' } })
    await win.navigator.mediaDevices.getUserMedia({ audio: true })
    const node = FakeAudioWorkletNode.created[0]
    win.__velmoraVoix.config({ niveau: 30.6 })
    expect(node.posted).toEqual([{ type: 'setAttenuationLimit', value: 31 }])
    win.__velmoraVoix.config({ filtre: 'aucun', niveau: 'fort' })
    expect(node.posted.at(-1)).toEqual({ type: 'setAttenuationLimit', value: 70 })
    expect(win.__velmoraVoix.etat()).toEqual({
      filtre: 'aucun',
      niveau: 'fort',
      micro: 'Casque',
      actifs: 1,
      erreur: '',
    })
  })

  // [case, settings, constraints, devices, what reaches the web view (null: the constraints unchanged), filtered]
  const cases = [
    ['no constraints', deepfilter, undefined, labelledInputs, null, false],
    ['video only', deepfilter, { video: true }, labelledInputs, null, false],
    ['audio false', deepfilter, { audio: false, video: true }, labelledInputs, null, false],
    [
      'aucun keeps the application\'s own noise suppression',
      { filtre: 'aucun' },
      { audio: { noiseSuppression: true } },
      labelledInputs,
      { audio: { noiseSuppression: true } },
      false,
    ],
    [
      'deepfilter turns the web view\'s suppression off and filters',
      deepfilter,
      { audio: true, video: true },
      labelledInputs,
      { audio: { noiseSuppression: false }, video: true },
      true,
    ],
    [
      'nvidia found takes its device over the application\'s',
      { filtre: 'nvidia', micro: 'Casque' },
      { audio: { deviceId: { exact: 'cas' } } },
      labelledInputs,
      { audio: { deviceId: { exact: 'nv' }, noiseSuppression: false } },
      false,
    ],
    [
      'nvidia not found passes the request unchanged',
      { filtre: 'nvidia', micro: 'Casque' },
      { audio: { noiseSuppression: true } },
      [device('cas', 'Casque')],
      null,
      false,
    ],
    [
      'micro replaces "default"',
      { filtre: 'aucun', micro: 'Casque' },
      { audio: { deviceId: 'default' } },
      labelledInputs,
      { audio: { deviceId: { exact: 'cas' } } },
      false,
    ],
    [
      'micro replaces "communications" (ideal)',
      { filtre: 'aucun', micro: 'Casque' },
      { audio: { deviceId: { ideal: 'communications' } } },
      labelledInputs,
      { audio: { deviceId: { exact: 'cas' } } },
      false,
    ],
    [
      'an explicit device stays',
      { filtre: 'aucun', micro: 'Casque' },
      { audio: { deviceId: ['other'] } },
      labelledInputs,
      { audio: { deviceId: ['other'] } },
      false,
    ],
    [
      'a micro no device carries adds no constraint',
      { ...deepfilter, micro: 'Débranché' },
      { audio: true },
      labelledInputs,
      { audio: { noiseSuppression: false } },
      true,
    ],
  ]

  it.each(cases)('%s', async (_, voix, constraints, devices, reaching, filtered) => {
    const { win, md, webViewGetUserMedia } = fakeWindow({ devices, voix })
    const stream = await win.navigator.mediaDevices.getUserMedia(constraints)
    expect(webViewGetUserMedia).toHaveBeenCalledTimes(1)
    const request = webViewGetUserMedia.mock.calls[0][0]
    if (reaching === null) expect(request).toBe(constraints)
    else expect(request).toEqual(reaching)
    expect(stream === md.streams[0]).toBe(!filtered)
    expect(win.__velmoraVoix.etat().actifs).toBe(filtered ? 1 : 0)
    expect(FakeAudioWorkletNode.created.length).toBe(filtered ? 1 : 0)
  })

  it('counts filtered streams down when stopped by the page or when the microphone goes away', async () => {
    const { win, md } = fakeWindow({ voix: deepfilter })
    const gum = win.navigator.mediaDevices.getUserMedia
    const a = await gum({ audio: true })
    await gum({ audio: true })
    expect(win.__velmoraVoix.etat().actifs).toBe(2)
    a.getAudioTracks()[0].stop()
    a.getAudioTracks()[0].stop()
    expect(win.__velmoraVoix.etat().actifs).toBe(1)
    md.streams[1].getAudioTracks()[0].end()
    expect(win.__velmoraVoix.etat().actifs).toBe(0)
  })

  it('answers the raw stream with the error kept and a warning when the engine is missing', async () => {
    const { win, md } = fakeWindow({ voix: deepfilter })
    win.fetch.mockImplementation(async () => wasmAnswer({ status: 404 }))
    const stream = await win.navigator.mediaDevices.getUserMedia({ audio: true })
    expect(stream).toBe(md.streams[0])
    const text = 'Error: moteur DeepFilterNet introuvable sur le serveur du launcher (404)'
    expect(win.__velmoraVoix.etat()).toMatchObject({ actifs: 0, erreur: text })
    expect(win.console.warn).toHaveBeenCalledWith(
      '[Velmora] filtre de bruit indisponible, micro sans filtre :',
      expect.any(Error),
    )
    win.fetch.mockImplementation(async () => wasmAnswer())
    await win.navigator.mediaDevices.getUserMedia({ audio: true })
    expect(win.__velmoraVoix.etat()).toMatchObject({ actifs: 1, erreur: '' })
    expect(win.fetch).toHaveBeenCalledTimes(2)
  })

  it('passes the web view\'s refusal on unchanged', async () => {
    const md = fakeMediaDevices()
    const refusal = new Error('NotAllowedError')
    const { win } = fakeWindow({ mediaDevices: md, voix: deepfilter })
    md.refuse = refusal
    await expect(win.navigator.mediaDevices.getUserMedia({ audio: true })).rejects.toBe(refusal)
  })

  it('pre-loads the engine 2 s after installation with deepfilter and an assets base', async () => {
    vi.useFakeTimers()
    const { win } = fakeWindow({ voix: deepfilter })
    win.setTimeout = (fn, ms) => setTimeout(fn, ms)
    await vi.advanceTimersByTimeAsync(PRELOAD_DELAY_MS)
    expect(win.fetch).toHaveBeenCalledTimes(1)

    const failing = fakeWindow({ voix: deepfilter })
    failing.win.fetch.mockImplementation(async () => wasmAnswer({ status: 500 }))
    await vi.advanceTimersByTimeAsync(PRELOAD_DELAY_MS)
    expect(failing.win.__velmoraVoix.etat().erreur).toContain('(500)')

    const without = fakeWindow({ voix: { ...deepfilter, assets: '' } })
    await vi.advanceTimersByTimeAsync(PRELOAD_DELAY_MS)
    expect(without.win.fetch).not.toHaveBeenCalled()
  })

  it('adds the worklet through a Blob URL that it revokes', async () => {
    const { win } = fakeWindow({ voix: deepfilter })
    await win.navigator.mediaDevices.getUserMedia({ audio: true })
    const context = FakeAudioContext.created[0]
    expect(context.audioWorklet.addModule).toHaveBeenCalledWith('blob:velmora-worklet')
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:velmora-worklet')
  })
})

describe('namesDevice', () => {
  it.each([
    [{}, false],
    [{ deviceId: 'x' }, true],
    [{ deviceId: '' }, false],
    [{ deviceId: 'default' }, false],
    [{ deviceId: { exact: 'communications' } }, false],
    [{ deviceId: { exact: 'x' } }, true],
    [{ deviceId: { ideal: 'x' } }, true],
    [{ deviceId: ['x', 'y'] }, true],
    [{ deviceId: ['default'] }, false],
  ])('%j → %j', (audio, named) => {
    expect(namesDevice(audio)).toBe(named)
  })
})
