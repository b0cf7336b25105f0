import { useEffect, useState } from 'preact/hooks'
import { ignoreFailure, shellCommands } from '../bridge.js'
import { formatAge } from '../format.js'
import { useDrawn, useEvent } from '../hooks.js'

const unread = (notif) => notif.lu !== true

/**
 * The hub's notifications, fetched each time the screen is shown and on each new one. A card changes only
 * when a reloaded list says so; the sidebar's badge follows the snapshot.
 */
export function NotificationsScreen() {
  const [list, setList] = useState(null)
  const drawn = useDrawn()

  const load = () => {
    shellCommands.notifications().then(
      (answer) => {
        if (!drawn.current) return
        setList(answer && Array.isArray(answer.notifications) ? answer.notifications : [])
      },
      () => {
        if (drawn.current) setList([])
      },
    )
  }

  useEffect(load, [])
  useEvent('notification', load)

  const markRead = (ids) => {
    shellCommands.marquer_lues({ ids }).then(
      () => {
        if (drawn.current) load()
      },
      () => {},
    )
  }

  const open = (notif) => {
    ignoreFailure(shellCommands.ouvrir_appli({ appli: { id: 'notif', nom: notif.app, type: 'web', url: notif.lien } }))
    markRead([notif.id])
  }

  return (
    <section>
      <div class="head">
        <h1>Notifications</h1>
        {list && list.some(unread) ? (
          <button type="button" onClick={() => markRead('tout')}>
            Tout marquer comme lu
          </button>
        ) : null}
      </div>
      {list && list.length === 0 ? <p class="mut">Aucune notification.</p> : null}
      {(list || []).map((notif, i) => (
        <div key={`${JSON.stringify(notif.id)}\u0000${i}`} class={unread(notif) ? 'card notif new' : 'card notif'}>
          <div class="top">
            <b>{notif.titre}</b>
            <span class="small mut">
              {notif.app} · {formatAge(notif.ts)}
            </span>
          </div>
          {notif.texte ? <p>{notif.texte}</p> : null}
          <div class="row">
            {notif.lien ? (
              <button type="button" onClick={() => open(notif)}>
                Ouvrir
              </button>
            ) : null}
            {unread(notif) ? (
              <button type="button" class="ghost" onClick={() => markRead([notif.id])}>
                Marquer comme lu
              </button>
            ) : null}
          </div>
        </div>
      ))}
    </section>
  )
}
