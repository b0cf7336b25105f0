import { useCallback, useEffect, useRef, useState } from 'preact/hooks'
import { shellCommands } from './bridge.js'
import { useDrawn, useEvent } from './hooks.js'

/**
 * The settings editor that each settings screen holds for itself (a hook). `settings` is null until the
 * program's settings arrive; `edit(change)` applies `change` to a deep copy of the settings as they stand
 * after all earlier edits, sends the whole copy without waiting and shows it at once; `reload()` asks the
 * program again.
 *
 * A save the program refuses would leave the screen showing values that were never stored, so once every
 * save in flight has been answered after a refusal, the settings are loaded again. A load answer that was
 * requested before a later edit is dropped: that edit's own save carries everything shown.
 */
export function settingsEditor() {
  const [settings, setSettings] = useState(null)
  const drawn = useDrawn()
  const shown = useRef(null)
  const edits = useRef(0)
  const savesInFlight = useRef(0)
  const refused = useRef(false)

  const reload = useCallback(() => {
    const editsAtRequest = edits.current
    shellCommands.reglages().then(
      (loaded) => {
        if (!drawn.current || edits.current !== editsAtRequest) return
        shown.current = loaded
        setSettings(loaded)
      },
      () => {},
    )
  }, [])

  useEffect(() => {
    reload()
  }, [])
  useEvent('reglages-change', reload)

  const saveAnswered = (accepted) => {
    savesInFlight.current -= 1
    if (!accepted) refused.current = true
    if (savesInFlight.current === 0 && refused.current) {
      refused.current = false
      if (drawn.current) reload()
    }
  }

  const edit = useCallback((change) => {
    if (shown.current === null || shown.current === undefined) return
    const copy = JSON.parse(JSON.stringify(shown.current))
    const changed = change(copy)
    const next = changed === undefined ? copy : changed
    edits.current += 1
    shown.current = next
    setSettings(next)
    savesInFlight.current += 1
    shellCommands.enregistrer_reglages({ reglages: next }).then(
      () => saveAnswered(true),
      () => saveAnswered(false),
    )
  }, [])

  return { settings, edit, reload }
}
