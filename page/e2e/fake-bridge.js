// Screenshot harness only: stands in for the program's bridge. The scenario comes from the address
// (?scenario=...). Loaded as a classic script before the page's module, as the program's injected script is.
;(function () {
  const base = {
    connexion: 'connecte',
    utilisateur: 'camille',
    admin: false,
    appareil: 'pc-salon',
    hub_version: '1.4.0',
    gpu: {
      etat: 'desactive',
      raison: '',
      carte: '',
      vram_mo: 0,
      temperature: 0,
      mode: 'llm',
      capacites: [],
      modeles: [],
      modeles_image: [],
      progression: null,
      requetes: 0,
    },
    stockage: {
      actif: false,
      dossier: '',
      quota_octets: 0,
      utilise_octets: 0,
      fichiers: 0,
      libre_disque_octets: 0,
      erreur: '',
    },
    non_lues: 0,
    mise_a_jour: null,
    version: '0.5.0',
    erreur: '',
  }
  const scenarios = {
    login: { connexion: 'non_connecte', utilisateur: '' },
    'login-attente': { connexion: 'connexion', utilisateur: '' },
    'login-erreur': {
      connexion: 'non_connecte',
      utilisateur: '',
      erreur: 'le hub a refusé la demande de connexion (HTTP 503)',
    },
    connecte: {
      admin: true,
      non_lues: 3,
      gpu: Object.assign({}, base.gpu, { etat: 'disponible' }),
      mise_a_jour: '0.6.0',
    },
    'hors-ligne': { connexion: 'hors_ligne', utilisateur: '', erreur: 'hub injoignable : délai dépassé' },
  }
  const name = new URLSearchParams(location.search).get('scenario') || 'login'
  const snapshot = Object.assign({}, base, scenarios[name] || {})
  const listeners = {}
  window.__velmora = {
    invoke(cmd) {
      if (cmd === 'etat') return Promise.resolve(snapshot)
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
