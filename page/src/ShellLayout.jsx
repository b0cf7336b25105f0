import { ignoreFailure, shellCommands } from './bridge.js'
import { domainEnding } from './brand.js'
import { Icon, Logo } from './look.jsx'
import { UpdateBanner } from './UpdateBanner.jsx'

export const navEntries = [
  { view: 'accueil', label: 'Applis', icon: 'applis' },
  { view: 'notifications', label: 'Notifications', icon: 'cloche' },
  { view: 'gpu', label: 'Partage du GPU', icon: 'gpu' },
  { view: 'micro', label: 'Micro', icon: 'micro' },
  { view: 'sauvegarde', label: 'Sauvegarde', icon: 'disque' },
  { view: 'reglages', label: 'Réglages', icon: 'reglages' },
]

function entryMark(view, st) {
  if (view === 'notifications' && st.non_lues > 0) return <span class="badge">{st.non_lues}</span>
  if (view === 'gpu' && st.gpu && st.gpu.etat === 'disponible') return <span class="dot ok" />
  return null
}

/** The signed-in frame: sidebar (brand, navigation, connection line) and the scrolling main area. */
export function ShellLayout({ st, currentView, setView, children }) {
  const connected = st.connexion === 'connecte'
  return (
    <div class="shell">
      <aside class="side">
        <div class="brand">
          <Logo />
          <div>
            Velmora<span>{domainEnding}</span>
          </div>
        </div>
        <nav>
          {navEntries.map(({ view, label, icon }) => (
            <button
              type="button"
              key={view}
              class={view === currentView ? 'on' : undefined}
              onClick={() => setView(view)}
            >
              <Icon name={icon} />
              <span>{label}</span>
              {entryMark(view, st)}
            </button>
          ))}
          {st.admin === true ? (
            <button type="button" onClick={() => ignoreFailure(shellCommands.ouvrir_admin())}>
              <Icon name="admin" />
              <span>Administration</span>
            </button>
          ) : null}
        </nav>
        <div class="me">
          <span class={connected ? 'dot ok' : 'dot ko'} />
          <div>
            <b>{st.utilisateur || '…'}</b>
            <span class="small">{connected ? 'connecté' : 'hors ligne — reconnexion…'}</span>
          </div>
        </div>
      </aside>
      <main>
        {st.mise_a_jour ? <UpdateBanner version={st.mise_a_jour} /> : null}
        {st.erreur ? <div class="alert">{st.erreur}</div> : null}
        {children}
      </main>
    </div>
  )
}
