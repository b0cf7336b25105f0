import { useEffect, useMemo, useRef, useState } from 'preact/hooks'
import { shellCommands } from '../bridge.js'
import { useDrawn, useEvent } from '../hooks.js'
import { Icon } from '../look.jsx'
import { AppIcon } from '../AppIcon.jsx'

const COPIED_FOR_MS = 2500

const INSTALLED_TITLE = 'Installée sur ce PC — cliquer pour retirer les raccourcis'
const INSTALL_TITLE =
  "Installer : raccourcis dans le menu des applications (dossier Velmora) et sur le bureau s'il existe, " +
  "pour l'ouvrir sans le launcher"
const PIN_HELP =
  "Pour l'épingler : ouvrez-la, puis clic droit sur son icône dans le dock ou le gestionnaire de tâches, " +
  '« Épingler au dash » (GNOME) ou « Épingler au gestionnaire de tâches » (KDE).'

/**
 * The places the shortcuts went to or were removed from, as `installer_appli` and `desinstaller_appli`
 * answer them ({ menu, bureau }): `into` for the installation banner, `from` for the removal text.
 */
function shortcutPlaces(answer, into) {
  const places = []
  if (answer?.menu) places.push(into ? 'dans le menu des applications (dossier Velmora)' : 'du menu des applications')
  if (answer?.bureau) places.push(into ? 'sur le bureau' : 'du bureau')
  return places
}

const installedMessage = (nom, answer) => {
  const places = shortcutPlaces(answer, true)
  const written = places.length > 1 ? 'raccourcis' : 'raccourci'
  return `${nom} est installée${places.length ? ` : ${written} ${places.join(' et ')}` : ''}. ${PIN_HELP}`
}
const removedMessage = (nom, answer) => {
  const places = shortcutPlaces(answer, false)
  return `${nom} : raccourcis retirés${places.length ? ` ${places.join(' et ')}` : ''}.`
}

/**
 * Catalogue entries kept by the search (name and description, lower-cased, untrimmed), grouped by category
 * in the order of each group's first entry.
 */
export function groupCatalogue(applis, search) {
  const needle = search.toLowerCase()
  const groups = new Map()
  for (const appli of applis) {
    if (needle) {
      const text = `${appli.nom ?? ''} ${appli.description ?? ''}`.toLowerCase()
      if (!text.includes(needle)) continue
    }
    const category = appli.categorie ?? ''
    if (!groups.has(category)) groups.set(category, [])
    groups.get(category).push(appli)
  }
  return [...groups.entries()]
}

/** The address line: `url`, else `adresse`, without its scheme and one trailing "/". */
export function shownAddress(appli) {
  const address = appli.url || appli.adresse || ''
  return address.replace(/^https?:\/\//, '').replace(/\/$/, '')
}

export function AppsScreen() {
  const [applis, setApplis] = useState(null)
  const [error, setError] = useState('')
  const [search, setSearch] = useState('')
  const [copiedId, setCopiedId] = useState('')
  const [installed, setInstalled] = useState([])
  const [message, setMessage] = useState('')
  const [busyId, setBusyId] = useState('')
  const drawn = useDrawn()
  const copiedTimers = useRef([])

  const loadCatalogue = () => {
    shellCommands.catalogue().then(
      (answer) => {
        if (!drawn.current) return
        // An answer without a list leaves the screen as it was ("Chargement…" before any list).
        if (answer && Array.isArray(answer.applis)) setApplis(answer.applis)
        setError('')
      },
      (text) => {
        if (drawn.current) setError(text)
      },
    )
  }

  useEffect(() => {
    shellCommands.applis_installees().then(
      (ids) => {
        if (drawn.current && Array.isArray(ids)) setInstalled(ids)
      },
      () => {},
    )
    loadCatalogue()
    return () => copiedTimers.current.forEach(clearTimeout)
  }, [])
  useEvent('catalogue-change', loadCatalogue)

  const groups = useMemo(() => groupCatalogue(applis || [], search), [applis, search])

  const open = async (appli) => {
    if (appli.type === 'jeu' && appli.adresse) {
      try {
        await navigator.clipboard.writeText(appli.adresse)
      } catch {
        // The launch goes on without the copy.
      }
      if (!drawn.current) return
      setCopiedId(appli.id)
      // Each click's timer clears whichever tile shows the mark by then.
      copiedTimers.current.push(setTimeout(() => setCopiedId(''), COPIED_FOR_MS))
    }
    shellCommands.ouvrir_appli({ appli }).catch((text) => {
      if (drawn.current) setError(text)
    })
  }

  const toggleInstall = async (appli) => {
    setBusyId(appli.id)
    setError('')
    try {
      if (installed.includes(appli.id)) {
        const removed = await shellCommands.desinstaller_appli({ id: appli.id })
        if (drawn.current) setMessage(removedMessage(appli.nom, removed))
      } else {
        const written = await shellCommands.installer_appli({ appli })
        if (drawn.current) setMessage(installedMessage(appli.nom, written))
      }
      const ids = await shellCommands.applis_installees()
      if (drawn.current && Array.isArray(ids)) setInstalled(ids)
    } catch (text) {
      if (drawn.current) setError(text)
    }
    if (drawn.current) setBusyId('')
  }

  return (
    <section>
      <div class="head">
        <h1>Applis</h1>
        <input
          class="search"
          type="search"
          placeholder="Rechercher…"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
      </div>
      {error ? <div class="alert">{error}</div> : null}
      {message ? (
        <div class="banner">
          <span>{message}</span>
          <button type="button" class="ghost" onClick={() => setMessage('')}>
            OK
          </button>
        </div>
      ) : null}
      {applis === null && !error ? <p class="mut">Chargement…</p> : null}
      {groups.map(([category, entries]) => (
        <div key={category}>
          <h2>
            {category} <span class="count">{entries.length}</span>
          </h2>
          <div class="tiles">
            {entries.map((appli, i) => (
              <Tile
                key={`${appli.id}\u0000${i}`}
                appli={appli}
                copied={copiedId !== '' && copiedId === appli.id}
                installed={installed.includes(appli.id)}
                busy={busyId !== '' && busyId === appli.id}
                onOpen={() => open(appli)}
                onInstall={() => toggleInstall(appli)}
              />
            ))}
          </div>
        </div>
      ))}
    </section>
  )
}

function Tile({ appli, copied, installed, busy, onOpen, onInstall }) {
  const address = shownAddress(appli)
  return (
    <div class="tilewrap">
      <button type="button" class="tile" title={appli.url || appli.adresse || ''} onClick={onOpen}>
        <AppIcon appli={appli} />
        <div class="tiletext">
          <b>{appli.nom}</b>
          <span class="small">{copied ? '✓ adresse copiée' : appli.description}</span>
          {address ? <span class="addr">{address}</span> : null}
        </div>
        {appli.type === 'externe' ? (
          <span class="ext">
            <Icon name="externe" />
          </span>
        ) : null}
      </button>
      {appli.type === 'web' ? (
        <button
          type="button"
          class={installed ? 'install on' : 'install'}
          title={installed ? INSTALLED_TITLE : INSTALL_TITLE}
          disabled={busy}
          onClick={onInstall}
        >
          <Icon name={installed ? 'installee' : 'installer'} />
        </button>
      ) : null}
    </div>
  )
}
