import { useEffect, useState } from 'preact/hooks'
import { ignoreFailure, shellCommands } from '../bridge.js'
import { useDrawn } from '../hooks.js'
import { CheckLine } from '../look.jsx'
import { settingsEditor } from '../settingsEditor.js'

/** The launcher's own options, the account, the version with a manual update check, and the hub address. */
export function SettingsScreen({ st }) {
  const { settings, edit } = settingsEditor()
  // null while undetermined: the log-on line stays hidden.
  const [autostart, setAutostart] = useState(null)
  const [updateMessage, setUpdateMessage] = useState('')
  const [hubText, setHubText] = useState('')
  const drawn = useDrawn()
  const savedHub = settings ? settings.hub_url : null

  useEffect(() => {
    shellCommands.autostart_etat().then(
      (on) => {
        if (drawn.current) setAutostart(!!on)
      },
      () => {},
    )
  }, [])

  useEffect(() => {
    if (savedHub !== null) setHubText(savedHub)
  }, [savedHub])

  if (!settings) return null

  const setTop = (field, value) =>
    edit((s) => {
      s[field] = value
      return s
    })

  const switchAutostart = (on) => {
    shellCommands.autostart({ actif: on }).then(
      () => {
        if (drawn.current) setAutostart(on)
      },
      () => {},
    )
  }

  const checkUpdate = () => {
    setUpdateMessage('Vérification…')
    shellCommands.verifier_mise_a_jour().then(
      (version) => {
        if (!drawn.current) return
        const found = typeof version === 'string'
        setUpdateMessage(found ? `Version ${version} disponible (bandeau en haut)` : 'Le launcher est à jour')
      },
      (text) => {
        if (drawn.current) setUpdateMessage(text)
      },
    )
  }

  return (
    <section>
      <div class="head">
        <h1>Réglages</h1>
      </div>
      <div class="card">
        {autostart !== null ? (
          <CheckLine
            on={autostart}
            onChange={switchAutostart}
            label="Lancer Velmora à l'ouverture de session (dans la zone de notification)"
          />
        ) : null}
        <CheckLine
          on={settings.fermer_dans_la_barre}
          onChange={(on) => setTop('fermer_dans_la_barre', on)}
          label="La croix réduit dans la zone de notification au lieu de quitter"
        />
        <CheckLine
          on={settings.notifications_windows}
          onChange={(on) => setTop('notifications_windows', on)}
          label="Notifications du bureau"
        />
      </div>
      <h2>Compte</h2>
      <div class="card">
        <div class="line">
          <span class="grow">
            Connecté en tant que <b>{st.utilisateur}</b> ({st.appareil})
          </span>
          <button type="button" class="ghost" onClick={() => ignoreFailure(shellCommands.deconnexion())}>
            Se déconnecter
          </button>
        </div>
      </div>
      <h2>Launcher</h2>
      <div class="card">
        <div class="line">
          <span>
            Version {st.version}
            {st.hub_version ? <span class="mut"> · hub {st.hub_version}</span> : null}
          </span>
          <button type="button" onClick={checkUpdate}>
            Vérifier les mises à jour
          </button>
          {updateMessage ? <span class="small mut">{updateMessage}</span> : null}
        </div>
        <div class="line">
          <span>Adresse du hub</span>
          <input
            class="grow"
            type="text"
            value={hubText}
            onInput={(e) => setHubText(e.currentTarget.value)}
          />
          {hubText !== settings.hub_url ? (
            <button type="button" onClick={() => setTop('hub_url', hubText.trim())}>
              Enregistrer
            </button>
          ) : null}
        </div>
        <div class="line">
          <button type="button" class="ghost" onClick={() => ignoreFailure(shellCommands.ouvrir_journaux())}>
            Ouvrir les journaux
          </button>
        </div>
      </div>
    </section>
  )
}
