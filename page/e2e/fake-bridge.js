// Screenshot harness only: stands in for the program's bridge. The scenario comes from the address
// (?scenario=...); each lays its fields over the program's initial snapshot, which the harness serves from
// page/fixtures (a C++ test keeps that file equal to the program's). Loaded as a classic script before the
// page's module, as the program's injected script is.
;(function () {
  const signedIn = { connexion: 'connecte', utilisateur: 'camille', appareil: 'pc-salon', hub_version: '1.4.0' }
  const scenarios = {
    login: { connexion: 'non_connecte', utilisateur: '' },
    'login-attente': { connexion: 'connexion', utilisateur: '' },
    'login-erreur': {
      connexion: 'non_connecte',
      utilisateur: '',
      erreur: 'le hub a refusé la demande de connexion (HTTP 503)',
    },
    connecte: (base) => ({
      admin: true,
      non_lues: 3,
      gpu: Object.assign({}, base.gpu, { etat: 'disponible' }),
      mise_a_jour: '0.6.0',
    }),
    'hors-ligne': { connexion: 'hors_ligne', utilisateur: '', erreur: 'hub injoignable : délai dépassé' },
  }
  const name = new URLSearchParams(location.search).get('scenario') || 'login'
  const snapshot = fetch('/__e2e/default-snapshot.json')
    .then((r) => r.json())
    .then((base) => {
      const over = scenarios[name] || {}
      return Object.assign({}, base, signedIn, typeof over === 'function' ? over(base) : over)
    })
  const listeners = {}
  window.__velmora = {
    invoke(cmd) {
      if (cmd === 'etat') return snapshot
      return Promise.resolve(null)
    },
    listen(event, handler) {
      ;(listeners[event] = listeners[event] || []).push(handler)
      return function () {
        listeners[event] = listeners[event].filter((h) => h !== handler)
      }
    },
    openDialog() {
      return Promise.resolve(null)
    },
    ready() {},
  }
})()
