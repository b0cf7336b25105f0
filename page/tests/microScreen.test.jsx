import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { act, fireEvent, render, screen } from '@testing-library/preact'
import { meterLevel, MicroScreen, strengthWord } from '../src/screens/MicroScreen.jsx'
import { createPipeline } from '../src/voice/pipeline.js'
import { flush, installFakeBridge, settle } from './fakeBridge.js'
import { saves, storedSettings } from './screenSettings.js'
import {
  device,
  FakeAudioContext,
  FakeAudioWorkletNode,
  fakeEnv,
  fakeMediaDevices,
  FakeStream,
  wasmAnswer,
} from './voiceFakes.js'

const h = vi.hoisted(() => ({ pipeline: null }))
vi.mock('../src/voice/page.js', () => ({
  ASSETS_BASE: 'https://dl.test/voix',
  pagePipeline: new Proxy({}, { get: (_, key) => h.pipeline[key] }),
}))

class MeterContext {
  constructor(options) {
    this.options = options
    this.close = vi.fn(async () => {})
    MeterContext.created.push(this)
  }
  createAnalyser() {
    return { fftSize: 0, getFloatTimeDomainData: (samples) => samples.fill(MeterContext.sample) }
  }
  createMediaStreamSource(stream) {
    this.stream = stream
    return { connect: vi.fn() }
  }
}

const INPUTS = [
  device('default', 'Par défaut - Casque'),
  device('communications', 'Communications - Casque'),
  device('cas', 'Casque'),
  device('usb1', 'Micro USB'),
  device('usb2', 'Micro USB'),
  device('nv', 'Micro (NVIDIA Broadcast)'),
  device('out', 'Haut-parleurs', 'audiooutput'),
]

let md
let env
let frames
beforeEach(() => {
  md = fakeMediaDevices(INPUTS)
  env = fakeEnv({ mediaDevices: md })
  h.pipeline = createPipeline({ env, addWorklet: vi.fn(async () => {}), getUserMedia: (c) => md.getUserMedia(c) })
  MeterContext.created = []
  MeterContext.sample = 0.1
  frames = []
  vi.stubGlobal('navigator', { ...navigator, mediaDevices: md })
  vi.stubGlobal('AudioContext', MeterContext)
  vi.stubGlobal('MediaStream', FakeStream)
  vi.stubGlobal('requestAnimationFrame', (fn) => frames.push(fn))
  vi.stubGlobal('cancelAnimationFrame', vi.fn())
  window.HTMLMediaElement.prototype.play = vi.fn(() => Promise.reject(new Error('refusé')))
})
afterEach(() => {
  vi.unstubAllGlobals()
})

async function drawLoaded(voix = {}) {
  const bridge = installFakeBridge()
  const view = render(<MicroScreen />)
  await bridge.answer('reglages', storedSettings({ voix: { ...storedSettings().voix, ...voix } }))
  await flush()
  return { bridge, ...view }
}

const entries = (container) => [...container.querySelectorAll('select option')].map((o) => [o.value, o.textContent])
const lastVoix = (bridge) => saves(bridge).at(-1).voix
const radio = (title) => screen.getByText(title).closest('label').querySelector('input')

async function startTest(container) {
  fireEvent.click(screen.getByText('Écouter mon micro'))
  expect(screen.getByText('Chargement du modèle…')).toBeTruthy()
  await vi.waitFor(() => expect(screen.queryByText('Arrêter')).toBeTruthy(), settle)
  // the effects of a state change made outside act() run on preact's next frame
  const player = container.querySelector('audio')
  await vi.waitFor(() => expect(player.srcObject).toBeTruthy(), settle)
  return player
}

describe('microphone numbers', () => {
  it.each([
    [0, '(léger)'],
    [29, '(léger)'],
    [30, '(équilibré)'],
    [70, '(équilibré)'],
    [74, '(équilibré)'],
    [75, '(fort)'],
    [100, '(fort)'],
  ])('intensity %j reads %s', (niveau, word) => {
    expect(strengthWord(niveau)).toBe(word)
  })

  it.each([
    [0, 0],
    [0.001, 0],
    [1, 100],
    [2, 100],
    [0.1, 66.67],
  ])('constant samples of %j read %j', (value, level) => {
    expect(meterLevel(new Float32Array(1024).fill(value))).toBeCloseTo(level, 1)
  })
})

describe('MicroScreen', () => {
  it('draws nothing before the settings, then the devices offered and NVIDIA Broadcast detected', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<MicroScreen />)
    await flush()
    expect(container.innerHTML).toBe('')
    await bridge.answer('reglages', storedSettings())
    await flush()
    expect(entries(container)).toEqual([
      ['', 'Micro par défaut du système'],
      ['Casque', 'Casque'],
      ['Micro USB', 'Micro USB'],
      ['Micro USB', 'Micro USB'],
      ['Micro (NVIDIA Broadcast)', 'Micro (NVIDIA Broadcast)'],
    ])
    expect(screen.getByText(/Son micro virtuel est choisi automatiquement — détecté$/)).toBeTruthy()
    expect(screen.getByText('70 (équilibré)')).toBeTruthy()
    expect(radio('DeepFilterNet (recommandé)').checked).toBe(true)
  })

  it('asks once for the permission when the labels are hidden, and says when NVIDIA Broadcast is absent', async () => {
    md = fakeMediaDevices([device('a', ''), device('b', '')], [device('a', 'Casque'), device('b', 'Micro')])
    env = fakeEnv({ mediaDevices: md })
    h.pipeline = createPipeline({ env, addWorklet: vi.fn(), getUserMedia: (c) => md.getUserMedia(c) })
    vi.stubGlobal('navigator', { ...navigator, mediaDevices: md })
    const { container } = await drawLoaded()
    await vi.waitFor(() => expect(entries(container)).toHaveLength(3), settle)
    expect(md.getUserMedia).toHaveBeenCalledWith({ audio: true })
    expect(md.streams[0].getTracks()[0].readyState).toBe('ended')
    expect(screen.getByText(/ — non détecté sur ce PC$/)).toBeTruthy()
  })

  it('shows an unplugged microphone as an extra entry, only once devices are listed', async () => {
    const { container } = await drawLoaded({ micro: 'Vieux micro' })
    expect(entries(container).at(-1)).toEqual(['Vieux micro', 'Vieux micro (débranché)'])
    expect(container.querySelector('select').value).toBe('Vieux micro')
    expect(screen.getByText(/Ce micro est débranché : le micro par défaut est utilisé en attendant\.$/)).toBeTruthy()

  })

  it('shows no unplugged microphone while the device list is empty', async () => {
    md.enumerateDevices.mockResolvedValue([])
    const { container } = await drawLoaded({ micro: 'Vieux micro' })
    expect(entries(container)).toEqual([['', 'Micro par défaut du système']])
    expect(screen.queryByText(/Ce micro est débranché/)).toBeNull()
  })

  it('with NVIDIA Broadcast: the list is disabled, the intensity hidden, the note points to its app', async () => {
    const { container } = await drawLoaded({ filtre: 'nvidia' })
    expect(container.querySelector('select').disabled).toBe(true)
    expect(container.querySelector('input[type=range]')).toBeNull()
    expect(screen.getByText("Avec NVIDIA Broadcast, le micro réel se choisit dans l'appli NVIDIA Broadcast.")).toBeTruthy()
  })

  it('saves the filter, the microphone and the intensity, each as one edit', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(radio('Aucun'))
    expect(lastVoix(bridge)).toEqual({ filtre: 'aucun', niveau: 70, micro: '' })
    fireEvent.click(radio('DeepFilterNet (recommandé)'))
    fireEvent.change(container.querySelector('select'), { target: { value: 'Casque' } })
    expect(lastVoix(bridge)).toEqual({ filtre: 'deepfilter', niveau: 70, micro: 'Casque' })
    fireEvent.input(container.querySelector('input[type=range]'), { target: { value: '29' } })
    expect(lastVoix(bridge).niveau).toBe(29)
    expect(screen.getByText('29 (léger)')).toBeTruthy()
    expect(saves(bridge)).toHaveLength(4)
  })

  it('tests the saved microphone through DeepFilterNet, plays it, meters it and stops', async () => {
    const { container } = await drawLoaded({ filtre: 'aucun', micro: 'Micro USB', niveau: 40 })
    const player = await startTest(container)
    expect(md.getUserMedia).toHaveBeenLastCalledWith({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: true, deviceId: { exact: 'usb1' } },
    })
    const [node] = FakeAudioWorkletNode.created
    expect(node.options.processorOptions.attenuationLimit).toBe(40)
    expect(env.fetch).toHaveBeenCalledWith('https://dl.test/voix/dfn3-0.1.0/df_bg.wasm', expect.anything())
    expect(screen.queryByText('Chargement du modèle…')).toBeNull()

    const filtered = player.srcObject
    expect(filtered.getAudioTracks()[0]).not.toBe(md.streams.at(-1).getAudioTracks()[0])
    expect(screen.getByText('Filtré').className).toBe('primary')
    await act(() => frames.splice(0).forEach((frame) => frame()))
    expect(container.querySelector('.vu > div').style.width).toMatch(/^66\.6/)

    fireEvent.click(screen.getByText('Sans filtre'))
    expect(screen.getByText('Sans filtre').className).toBe('primary')
    expect(player.srcObject.getTracks()).toEqual([md.streams.at(-1).getAudioTracks()[0]])
    expect(MeterContext.created[0].close).toHaveBeenCalled()

    fireEvent.click(screen.getByText('Arrêter'))
    expect(md.streams.at(-1).getAudioTracks()[0].readyState).toBe('ended')
    expect(h.pipeline.liveNodes.size).toBe(0)
    await vi.waitFor(() => expect(FakeAudioContext.created[0].close).toHaveBeenCalled(), settle)
    expect(screen.getByText('Écouter mon micro')).toBeTruthy()
  })

  it('posts a new intensity to the running test at once', async () => {
    const { container } = await drawLoaded()
    await startTest(container)
    fireEvent.input(container.querySelector('input[type=range]'), { target: { value: '12' } })
    expect(FakeAudioWorkletNode.created[0].posted).toEqual([{ type: 'setAttenuationLimit', value: 12 }])
  })

  it('restarts the test on the microphone chosen during it', async () => {
    const { container } = await drawLoaded()
    await startTest(container)
    const first = md.streams.at(-1)
    fireEvent.change(container.querySelector('select'), { target: { value: 'Casque' } })
    expect(first.getAudioTracks()[0].readyState).toBe('ended')
    await vi.waitFor(() => expect(FakeAudioWorkletNode.created).toHaveLength(2), settle)
    await vi.waitFor(() => expect(screen.queryByText('Arrêter')).toBeTruthy(), settle)
    expect(md.getUserMedia.mock.lastCall[0].audio.deviceId).toEqual({ exact: 'cas' })
  })

  it('says why a test is impossible and releases the microphone', async () => {
    env.fetch.mockImplementation(async () => wasmAnswer({ status: 404 }))
    await drawLoaded()
    fireEvent.click(screen.getByText('Écouter mon micro'))
    const text = 'Test impossible : Error: moteur DeepFilterNet introuvable sur le serveur du launcher (404)'
    await vi.waitFor(() => expect(screen.getByText(text).className).toBe('ko'), settle)
    expect(md.streams.at(-1).getAudioTracks()[0].readyState).toBe('ended')
    expect(screen.getByText('Écouter mon micro')).toBeTruthy()
  })

  it('shows a listing failure and lists again on a device change, until dropped', async () => {
    const refusal = new Error('Permission refusée')
    refusal.name = 'NotAllowedError'
    md.enumerateDevices.mockRejectedValueOnce(refusal)
    const { container, unmount } = await drawLoaded()
    expect(screen.getByText('Micros inaccessibles : NotAllowedError: Permission refusée').className).toBe('ko')
    expect(entries(container)).toHaveLength(1)
    const [listener] = md.listeners.devicechange
    await act(async () => listener())
    expect(entries(container)).toHaveLength(5)

    await startTest(container)
    unmount()
    expect(md.removeEventListener).toHaveBeenCalledWith('devicechange', listener)
    expect(md.streams.at(-1).getAudioTracks()[0].readyState).toBe('ended')
    expect(h.pipeline.liveNodes.size).toBe(0)
  })
})
