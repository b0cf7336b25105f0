import { useState } from 'preact/hooks'
import { openDialog, shellCommands } from '../bridge.js'
import { formatSize } from '../format.js'
import { useDrawn } from '../hooks.js'
import { Toggle } from '../look.jsx'
import { settingsEditor } from '../settingsEditor.js'
import { NumberField } from '../NumberField.jsx'
import { ProgressBlock } from '../ProgressBlock.jsx'

const MIN_QUOTA_GO = 10
const PICKER_TITLE = "Dossier pour la sauvegarde de Velmora"

/** The quota typed in the field, raised to at least 10 (an empty field or 0 gives 10). */
export function typedQuota(text) {
  const value = Number(text)
  if (text === '' || Number.isNaN(value)) return MIN_QUOTA_GO
  return Math.max(MIN_QUOTA_GO, value)
}

/** Used share of the allotted space, in per cent: 0 without a quota, never above 100. */
export function usagePercent(status) {
  if (!status.quota_octets) return 0
  return Math.min(100, (100 * status.utilise_octets) / status.quota_octets)
}

/**
 * The disk space lent to the server's backup. The switch and the folder follow the settings copy; the
 * usage, free space and error follow the storage status of the snapshot.
 */
export function BackupScreen({ st }) {
  const { settings, edit, reload } = settingsEditor()
  const [confirming, setConfirming] = useState(false)
  const drawn = useDrawn()
  const status = st.stockage || {}

  if (!settings) return null
  const conf = settings.stockage

  const setStorage = (field, value) =>
    edit((s) => {
      s.stockage[field] = value
      return s
    })

  const chooseFolder = () => {
    openDialog({ directory: true, title: PICKER_TITLE }).then(
      (path) => {
        if (drawn.current && typeof path === 'string') setStorage('dossier', path)
      },
      () => {},
    )
  }

  const release = () => {
    shellCommands.liberer_sauvegarde().then(
      () => {
        if (!drawn.current) return
        setConfirming(false)
        reload()
      },
      () => {
        if (drawn.current) reload()
      },
    )
  }

  return (
    <section>
      <div class="head">
        <h1>Sauvegarde du serveur</h1>
        <Toggle on={conf.actif} disabled={!conf.dossier} onChange={(on) => setStorage('actif', on)} />
      </div>
      <p class="mut">
        Prêtez un peu de place disque : le serveur y range des morceaux de sa sauvegarde, chiffrés avant de
        partir. Personne ne peut les lire sur votre PC, et chaque morceau existe chez plusieurs membres.
      </p>
      <div class="card">
        <div class="line">
          <span>Dossier</span>
          <code class="grow">{conf.dossier || 'aucun'}</code>
          <button type="button" onClick={chooseFolder}>
            Choisir…
          </button>
        </div>
        <div class="line">
          <span>Place allouée</span>
          <NumberField
            value={conf.quota_go}
            min="10"
            max="100000"
            toStored={typedQuota}
            onStore={(value) => setStorage('quota_go', value)}
          />
          <span>Go</span>
          {status.libre_disque_octets > 0 ? (
            <span class="small mut">({formatSize(status.libre_disque_octets)} libres sur ce disque)</span>
          ) : null}
        </div>
        {status.actif ? (
          <ProgressBlock
            text={
              `${formatSize(status.utilise_octets)} utilisés sur ${formatSize(status.quota_octets)}` +
              ` · ${status.fichiers} fichier(s)`
            }
            percent={usagePercent(status)}
          />
        ) : null}
        {status.erreur ? <div class="alert">{status.erreur}</div> : null}
      </div>
      {conf.dossier ? (
        <div class="card">
          <b>Libérer la place</b>
          <p class="small mut">
            Arrête le prêt et supprime tout le dossier Velmora-sauvegarde de ce PC. Le serveur refera ces copies
            ailleurs.
          </p>
          {confirming ? (
            <div class="row">
              <button type="button" class="danger" onClick={release}>
                Oui, tout supprimer
              </button>
              <button type="button" class="ghost" onClick={() => setConfirming(false)}>
                Annuler
              </button>
            </div>
          ) : (
            <button type="button" class="danger" onClick={() => setConfirming(true)}>
              Libérer la place…
            </button>
          )}
        </div>
      ) : null}
    </section>
  )
}
