import { useLayoutEffect, useState } from 'preact/hooks'
import { announceReady, listenEvent, shellCommands } from './bridge.js'
import { LoginScreen } from './LoginScreen.jsx'
import { ShellLayout } from './ShellLayout.jsx'
import { AppsScreen } from './screens/AppsScreen.jsx'
import { NotificationsScreen } from './screens/NotificationsScreen.jsx'
import { GpuScreen } from './screens/GpuScreen.jsx'
import { MicroScreen } from './screens/MicroScreen.jsx'
import { BackupScreen } from './screens/BackupScreen.jsx'
import { SettingsScreen } from './screens/SettingsScreen.jsx'

/** The screen of each view, and whether it is given the snapshot. */
export const views = {
  accueil: { Screen: AppsScreen, withSnapshot: false },
  notifications: { Screen: NotificationsScreen, withSnapshot: false },
  gpu: { Screen: GpuScreen, withSnapshot: true },
  micro: { Screen: MicroScreen, withSnapshot: false },
  sauvegarde: { Screen: BackupScreen, withSnapshot: true },
  reglages: { Screen: SettingsScreen, withSnapshot: true },
}

export function isLoginState(connexion) {
  return connexion === 'non_connecte' || connexion === 'connexion'
}

/**
 * Holds the program's snapshot (replaced whole by each `etat` answer and "etat" event, in arrival order)
 * and the current view, which outlives the switches to the login screen and back.
 */
export function PageRoot() {
  const [st, setSt] = useState(null)
  const [currentView, setCurrentView] = useState('accueil')

  // Right after the first draw: a plain effect would wait for the next frame before asking.
  useLayoutEffect(() => {
    let live = true
    let unlisten = null
    const take = (snapshot) => {
      if (live && snapshot && typeof snapshot === 'object') setSt(snapshot)
    }
    shellCommands.etat().then(take, () => {})
    listenEvent('etat', (e) => take(e.payload)).then(
      (stop) => {
        if (!live) return stop()
        unlisten = stop
        announceReady()
      },
      () => {},
    )
    return () => {
      live = false
      if (unlisten) unlisten()
    }
  }, [])

  if (!st) return null
  if (isLoginState(st.connexion)) return <LoginScreen st={st} />

  const { Screen, withSnapshot } = views[currentView] || views.accueil
  return (
    <ShellLayout st={st} currentView={currentView} setView={setCurrentView}>
      {withSnapshot ? <Screen st={st} /> : <Screen />}
    </ShellLayout>
  )
}
