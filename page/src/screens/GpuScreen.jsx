import { useEffect, useState } from 'preact/hooks'
import { shellCommands } from '../bridge.js'
import { formatSize } from '../format.js'
import { useDrawn } from '../hooks.js'
import { CheckLine, Toggle } from '../look.jsx'
import { settingsEditor } from '../settingsEditor.js'
import { NumberField } from '../NumberField.jsx'
import { ProgressBlock } from '../ProgressBlock.jsx'

const states = {
  desactive: ['Désactivé', 'mut'],
  preparation: ['Préparation', 'warn'],
  disponible: ['Partagé', 'ok'],
  en_pause: ['En pause', 'warn'],
}
const capabilityWords = { texte: 'texte', image: 'images', video: 'vidéo' }

const DEFAULT_IDLE_MINUTES = 10
const DEFAULT_MAX_TEMPERATURE = 83

/** The state's label and colour class; an unknown state shows as itself, muted. */
export function gpuStateLook(etat) {
  return states[etat] || [etat, 'mut']
}

/** "RTX 4070 · 12 Go · 54 °C": the memory and temperature pieces only when sampled. */
export function cardLine(gpu) {
  let line = `${gpu.carte || '—'} `
  if (gpu.vram_mo) line += `· ${Math.round(gpu.vram_mo / 1024)} Go`
  if (gpu.temperature) line += ` · ${gpu.temperature} °C`
  return line
}

const listOrDash = (items) => (items && items.length ? items.join(', ') : '—')
const fileName = (path) => path.slice(path.lastIndexOf('/') + 1)

/** A number field's value, or the fallback when it is empty or 0. */
export function typedNumber(text, fallback) {
  const value = Number(text)
  return text === '' || Number.isNaN(value) || value === 0 ? fallback : value
}

export function GpuScreen({ st }) {
  const { settings, edit } = settingsEditor()
  const [contribution, setContribution] = useState(null)
  const [entry, setEntry] = useState('')
  const drawn = useDrawn()
  const gpu = st.gpu || {}

  useEffect(() => {
    shellCommands.moi().then(
      (answer) => {
        if (drawn.current) setContribution(answer)
      },
      () => {},
    )
  }, [gpu.etat])

  if (!settings) return null
  const conf = settings.gpu
  const [label, colour] = gpuStateLook(gpu.etat)
  const thisPc = contribution && contribution.contributions ? contribution.contributions.ce_pc : undefined
  const reason = gpu.raison || (gpu.etat === 'disponible' ? 'carte prêtée au serveur' : '—')
  const progress = gpu.progression

  const setGpu = (field, value) =>
    edit((s) => {
      s.gpu[field] = value
      return s
    })

  const addProgramme = (e) => {
    if (e.key !== 'Enter') return
    const name = entry.trim()
    if (!name) return
    edit((s) => {
      const programmes = s.gpu.programmes || []
      if (!programmes.includes(name)) s.gpu.programmes = [...programmes, name]
      return s
    })
    setEntry('')
  }

  return (
    <section>
      <div class="head">
        <h1>Partage du GPU</h1>
        <Toggle on={conf.actif} onChange={(on) => setGpu('actif', on)} />
      </div>
      <p class="mut">
        Quand votre PC ne joue pas et ne fait rien de lourd, sa carte graphique aide le serveur de Velmora :
        réponses de Mervane, génération d'images et de vidéos selon ce que la carte sait faire. Dès qu'un jeu
        démarre, elle est rendue en quelques secondes.
      </p>
      <div class="card">
        <div class="kv">
          <span>État</span>
          <b class={colour}>{label}</b>
          <span>Pourquoi</span>
          <span>{reason}</span>
          <span>Carte</span>
          <span>{cardLine(gpu)}</span>
          <span>Sait faire</span>
          <span>{listOrDash((gpu.capacites || []).map((c) => capabilityWords[c] || c))}</span>
          <span>Modèles de texte</span>
          <span>{listOrDash(gpu.modeles)}</span>
          <span>Modèles d'image</span>
          <span>{listOrDash((gpu.modeles_image || []).map(fileName))}</span>
          {gpu.etat === 'disponible' ? (
            <>
              <span>En cours</span>
              <span>{gpu.requetes} requête(s)</span>
            </>
          ) : null}
          {thisPc ? (
            <>
              <span>Contribution</span>
              <span>
                {String(thisPc.gpu_heures)} h de calcul · {String(thisPc.requetes)} requêtes
              </span>
            </>
          ) : null}
        </div>
        {progress ? (
          <ProgressBlock
            text={
              progress.total
                ? `${progress.libelle} — ${formatSize(progress.fait)} / ${formatSize(progress.total)}`
                : `${progress.libelle} `
            }
            percent={progress.total ? (100 * progress.fait) / progress.total : 30}
          />
        ) : null}
      </div>
      <h2>Conditions</h2>
      <div class="card">
        <CheckLine
          on={conf.seulement_inactif}
          onChange={(on) => setGpu('seulement_inactif', on)}
          label="Seulement quand je n'utilise pas le PC"
        >
          {conf.seulement_inactif ? (
            <span class="small mut inline">
              depuis{' '}
              <NumberField
                value={conf.inactif_minutes}
                min="1"
                max="240"
                toStored={(text) => typedNumber(text, DEFAULT_IDLE_MINUTES)}
                onStore={(value) => setGpu('inactif_minutes', value)}
              />{' '}
              min
            </span>
          ) : null}
        </CheckLine>
        <CheckLine
          on={conf.pause_batterie}
          onChange={(on) => setGpu('pause_batterie', on)}
          label="Jamais sur batterie"
        />
        <div class="line">
          <span>Pause au-delà de</span>
          <NumberField
            value={conf.temperature_max}
            min="60"
            max="95"
            toStored={(text) => typedNumber(text, DEFAULT_MAX_TEMPERATURE)}
            onStore={(value) => setGpu('temperature_max', value)}
          />
          <span>°C</span>
        </div>
        <div class="line col">
          <span>
            Logiciels qui reprennent le GPU (en plus des jeux Steam, Epic, GOG, Xbox, Riot et du plein écran)
          </span>
          <div class="chips">
            {(conf.programmes || []).map((name, i) => (
              <span class="chip" key={`${name}\u0000${i}`}>
                {name}
                <button
                  type="button"
                  aria-label={`retirer ${name}`}
                  onClick={() =>
                    edit((s) => {
                      s.gpu.programmes = (s.gpu.programmes || []).filter((p) => p !== name)
                      return s
                    })
                  }
                >
                  ×
                </button>
              </span>
            ))}
            <input
              class="chipin"
              placeholder="ajouter (ex. blender)"
              value={entry}
              onInput={(e) => setEntry(e.currentTarget.value)}
              onKeyDown={addProgramme}
            />
          </div>
        </div>
      </div>
    </section>
  )
}
