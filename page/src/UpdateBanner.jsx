import { useState } from 'preact/hooks'
import { shellCommands } from './bridge.js'
import { useDrawn } from './hooks.js'

/**
 * Offers the pending update. A successful call leaves the button on "Installation…": the program restarts
 * into the new version, or (no update after all) the banner goes with the next snapshot.
 */
export function UpdateBanner({ version }) {
  const [installing, setInstalling] = useState(false)
  const [error, setError] = useState('')
  const drawn = useDrawn()

  const install = () => {
    setInstalling(true)
    shellCommands.installer_mise_a_jour().catch((text) => {
      if (!drawn.current) return
      setError(text)
      setInstalling(false)
    })
  }

  return (
    <div class="banner">
      <span>La version {version} du launcher est disponible.</span>
      <button type="button" class="primary" disabled={installing} onClick={install}>
        {installing ? 'Installation…' : 'Mettre à jour'}
      </button>
      {error ? <span class="ko">{error}</span> : null}
    </div>
  )
}
