// The noise-filter script of the application windows: takes over navigator.mediaDevices.getUserMedia in
// the top document and applies the voice settings (microphone, filter, level) to every microphone request.
import { blobWorkletLoader, createPipeline, errorText } from './pipeline.js'

export const PRELOAD_DELAY_MS = 2000
const WARNING = '[Velmora] filtre de bruit indisponible, micro sans filtre :'

/** Whether audio constraints name a device other than the system's default or communications device. */
export function namesDevice(audio) {
  let id = audio.deviceId
  if (Array.isArray(id)) id = id[0]
  else if (id && typeof id === 'object') id = id.exact !== undefined ? id.exact : id.ideal
  return typeof id === 'string' && id !== '' && id !== 'default' && id !== 'communications'
}

/**
 * Installs the script in `win` (the window of the document), unless it is already there, the window is
 * not the top window, or the web view has no getUserMedia. `workletModule` is the worklet module's text.
 */
export function install(win, workletModule) {
  if (win.__velmoraVoix || win !== win.top) return
  const devices = win.navigator.mediaDevices
  if (!devices || typeof devices.getUserMedia !== 'function') return

  const config = { filtre: 'aucun', niveau: 70, assets: '' }
  if (win.__VELMORA_VOIX__ && typeof win.__VELMORA_VOIX__ === 'object') Object.assign(config, win.__VELMORA_VOIX__)
  let lastError = ''
  let active = 0
  const keptGetUserMedia = devices.getUserMedia.bind(devices)
  const pipeline = createPipeline({
    getUserMedia: keptGetUserMedia,
    addWorklet: blobWorkletLoader(workletModule),
    env: win,
  })

  async function wrapper(constraints) {
    if (!constraints || !constraints.audio) return keptGetUserMedia(constraints)
    const audio = typeof constraints.audio === 'object' ? { ...constraints.audio } : {}
    if (config.filtre === 'nvidia') {
      const broadcast = await pipeline.detectBroadcast()
      if (!broadcast) return keptGetUserMedia(constraints)
      return keptGetUserMedia({ ...constraints, audio: { ...audio, deviceId: { exact: broadcast }, noiseSuppression: false } })
    }
    if (config.micro && !namesDevice(audio)) {
      const id = await pipeline.findDeviceByLabel(config.micro)
      if (id) audio.deviceId = { exact: id }
    }
    if (config.filtre === 'aucun') return keptGetUserMedia({ ...constraints, audio })
    audio.noiseSuppression = false
    const raw = await keptGetUserMedia({ ...constraints, audio })
    try {
      let counted = false
      const chain = await pipeline.filterChain(raw, config, () => {
        if (counted) active -= 1
        counted = false
      })
      if (chain.node) {
        active += 1
        counted = true
      }
      lastError = ''
      return chain.stream
    } catch (err) {
      lastError = errorText(err)
      win.console.warn(WARNING, err)
      return raw
    }
  }

  devices.getUserMedia = wrapper
  win.__velmoraVoix = {
    config(partial) {
      Object.assign(config, partial)
      pipeline.pushLimit(config.niveau)
    },
    etat() {
      return { filtre: config.filtre, niveau: config.niveau, micro: config.micro, actifs: active, erreur: lastError }
    },
  }

  if (config.filtre === 'deepfilter' && config.assets) {
    win.setTimeout(() => {
      pipeline.loadEngine(config).catch((err) => {
        lastError = errorText(err)
      })
    }, PRELOAD_DELAY_MS)
  }
}
