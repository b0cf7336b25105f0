import { useEffect, useRef, useState } from 'preact/hooks'
import { useDrawn } from '../hooks.js'
import { settingsEditor } from '../settingsEditor.js'
import { errorText } from '../voice/pipeline.js'
import { ASSETS_BASE, pagePipeline } from '../voice/page.js'

const LOADING = 'Chargement du modèle…'
const METER_FFT = 1024

/** The strength word shown after the intensity. */
export function strengthWord(niveau) {
  if (niveau < 30) return '(léger)'
  if (niveau < 75) return '(équilibré)'
  return '(fort)'
}

/** The meter's reading for time-domain samples: -60 dB and below read 0, 0 dB reads 100. */
export function meterLevel(samples) {
  let sum = 0
  for (const s of samples) sum += s * s
  const r = Math.sqrt(sum / samples.length)
  const d = 20 * Math.log10(r + 1e-9)
  return Math.min(100, Math.max(0, ((d + 60) / 60) * 100))
}

/** Ends a test: its output tracks stop (which closes the chain), then the chain is closed. */
function endTest(test) {
  for (const track of test.f.stream.getTracks()) track.stop()
  test.f.fermer()
}

const FILTERS = [
  {
    value: 'deepfilter',
    title: 'DeepFilterNet (recommandé)',
    text: "Réseau de neurones calculé sur le processeur, qualité proche de RTX Voice, quelques % d'un cœur",
  },
  {
    value: 'nvidia',
    title: 'NVIDIA Broadcast',
    text: "Calcul sur une carte RTX ; il faut l'appli gratuite NVIDIA Broadcast. Son micro virtuel est choisi automatiquement",
  },
  { value: 'aucun', title: 'Aucun', text: 'Seulement la réduction de bruit de base du navigateur' },
]

/**
 * The microphone that the applications get, the noise filter that cleans it and its strength, and a test
 * that plays the user's own microphone through DeepFilterNet with a level meter.
 */
export function MicroScreen() {
  const { settings, edit } = settingsEditor()
  const [devices, setDevices] = useState([])
  const [broadcast, setBroadcast] = useState(null)
  const [test, setTest] = useState(null)
  const [mode, setMode] = useState('filtre')
  const [message, setMessage] = useState('')
  const [level, setLevel] = useState(0)
  const drawn = useDrawn()
  const audio = useRef(null)
  const current = useRef({ test: null, devices: [], settings: null })
  current.current.devices = devices
  current.current.settings = settings

  useEffect(() => {
    const media = navigator.mediaDevices
    const list = async () => {
      try {
        const inputs = await pagePipeline.listAudioInputs()
        if (drawn.current) setDevices(inputs.filter((d) => d.deviceId !== 'communications'))
      } catch (err) {
        if (drawn.current) setMessage(`Micros inaccessibles : ${errorText(err)}`)
      }
      const id = await pagePipeline.detectBroadcast()
      if (drawn.current) setBroadcast(id !== null)
    }
    list()
    // Without media devices (not a secure context) the listing says so and nothing is watched.
    if (media) media.addEventListener('devicechange', list)
    return () => {
      if (media) media.removeEventListener('devicechange', list)
      if (current.current.test) endTest(current.current.test)
      current.current.test = null
    }
  }, [])

  useEffect(() => {
    const element = audio.current
    if (!test || !element) return
    element.srcObject = mode === 'filtre' ? test.f.stream : new MediaStream([test.brut])
    const playing = element.play()
    if (playing && playing.catch) playing.catch(() => {})
  }, [test, mode])

  useEffect(() => {
    if (!test) {
      setLevel(0)
      return
    }
    const stream = mode === 'filtre' ? test.f.stream : new MediaStream([test.brut])
    const context = new AudioContext()
    const analyser = context.createAnalyser()
    analyser.fftSize = METER_FFT
    context.createMediaStreamSource(stream).connect(analyser)
    const samples = new Float32Array(METER_FFT)
    let frame = 0
    const read = () => {
      analyser.getFloatTimeDomainData(samples)
      setLevel(meterLevel(samples))
      frame = requestAnimationFrame(read)
    }
    frame = requestAnimationFrame(read)
    return () => {
      cancelAnimationFrame(frame)
      context.close().catch(() => {})
    }
  }, [test, mode])

  if (!settings) return null
  const voix = settings.voix

  const setVoix = (field, value) =>
    edit((s) => {
      s.voix[field] = value
      return s
    })

  const startTest = async (label) => {
    setMessage(LOADING)
    let stream = null
    try {
      const found = label ? current.current.devices.find((d) => d.label === label) : undefined
      const wanted = { echoCancellation: false, noiseSuppression: false, autoGainControl: true }
      if (found) wanted.deviceId = { exact: found.deviceId }
      stream = await navigator.mediaDevices.getUserMedia({ audio: wanted })
      const brut = stream.getAudioTracks()[0]
      const niveau = current.current.settings.voix.niveau
      const f = await pagePipeline.filterChain(stream, { filtre: 'deepfilter', niveau, assets: ASSETS_BASE })
      const started = { f, brut }
      if (!drawn.current) {
        endTest(started)
        return
      }
      const former = current.current.test
      current.current.test = started
      if (former) endTest(former)
      setTest(started)
      setMessage('')
    } catch (err) {
      if (stream) for (const track of stream.getTracks()) track.stop()
      if (drawn.current) setMessage(`Test impossible : ${errorText(err)}`)
    }
  }

  const stopTest = () => {
    if (current.current.test) endTest(current.current.test)
    current.current.test = null
    setTest(null)
  }

  const chooseMicro = (label) => {
    setVoix('micro', label)
    if (current.current.test) {
      stopTest()
      startTest(label)
    }
  }

  const chooseLevel = (value) => {
    pagePipeline.pushLimit(value)
    setVoix('niveau', value)
  }

  const nvidia = voix.filtre === 'nvidia'
  const unplugged = voix.micro !== '' && devices.length > 0 && !devices.some((d) => d.label === voix.micro)
  const broadcastNote = broadcast === null ? '' : broadcast ? ' — détecté' : ' — non détecté sur ce PC'
  const failed = message.startsWith('Test impossible') || message.startsWith('Micros')

  return (
    <section>
      <div class="head">
        <h1>Micro</h1>
      </div>
      <p class="mut">
        Micro et réduction de bruit utilisés dans les applis ouvertes par le launcher (Stoat, appels Nextcloud
        Talk…) : clavier, ventilateurs, souffle, bruits de la pièce. Les autres membres entendent ta voix
        nettoyée.
      </p>

      <h2>Micro</h2>
      <div class="card">
        <div class="line">
          <span style="width: 90px">Entrée</span>
          <select class="grow" value={voix.micro} disabled={nvidia} onChange={(e) => chooseMicro(e.currentTarget.value)}>
            <option value="">Micro par défaut du système</option>
            {devices
              .filter((d) => d.label && d.deviceId !== 'default')
              .map((d, i) => (
                <option key={`${d.deviceId}-${i}`} value={d.label}>
                  {d.label}
                </option>
              ))}
            {unplugged ? <option value={voix.micro}>{voix.micro} (débranché)</option> : null}
          </select>
        </div>
        <p class="small mut">
          {nvidia
            ? "Avec NVIDIA Broadcast, le micro réel se choisit dans l'appli NVIDIA Broadcast."
            : "Utilisé par toutes les applis du launcher, sauf si tu choisis un autre micro dans les réglages de l'appli elle-même." +
              (unplugged ? ' Ce micro est débranché : le micro par défaut est utilisé en attendant.' : '')}
        </p>
      </div>

      <h2>Réduction de bruit</h2>
      <div class="card">
        {FILTERS.map((f) => (
          <label class="radio" key={f.value}>
            <input
              type="radio"
              name="filtre"
              checked={voix.filtre === f.value}
              onChange={() => setVoix('filtre', f.value)}
            />
            <span>
              <b>{f.title}</b>
              <span class="small">{f.text + (f.value === 'nvidia' ? broadcastNote : '')}</span>
            </span>
          </label>
        ))}
        {voix.filtre === 'deepfilter' ? (
          <div class="line">
            <span style="width: 90px">Intensité</span>
            <input
              type="range"
              class="grow"
              min="0"
              max="100"
              step="1"
              value={voix.niveau}
              onInput={(e) => chooseLevel(Math.round(Number(e.currentTarget.value)))}
            />
            <span class="small mut" style="width: 130px">
              {voix.niveau} {strengthWord(voix.niveau)}
            </span>
          </div>
        ) : null}
        <p class="small mut">
          Un changement de micro ou de filtre s'applique au prochain appel (raccroche puis reviens dans le salon) ;
          l'intensité change tout de suite.
        </p>
      </div>

      <h2>Tester</h2>
      <div class="card">
        <p class="small mut">Avec un casque, pour ne pas faire d'écho. Le test utilise toujours DeepFilterNet.</p>
        {test ? (
          <>
            <div class="row">
              <button type="button" class={mode === 'filtre' ? 'primary' : ''} onClick={() => setMode('filtre')}>
                Filtré
              </button>
              <button type="button" class={mode === 'brut' ? 'primary' : ''} onClick={() => setMode('brut')}>
                Sans filtre
              </button>
              <button type="button" class="ghost" onClick={stopTest}>
                Arrêter
              </button>
              <div class="vu">
                <div style={`width: ${level}%`} />
              </div>
            </div>
            <audio ref={audio} autoplay />
          </>
        ) : (
          <div class="row">
            <button type="button" class="primary" onClick={() => startTest(voix.micro)}>
              Écouter mon micro
            </button>
          </div>
        )}
        {message ? <p class={failed ? 'ko' : 'mut'}>{message}</p> : null}
      </div>
    </section>
  )
}
