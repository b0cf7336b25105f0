// Stands in for the built page when page/ is not there: shows the connection state.
const show = (s) => { document.getElementById('etat').textContent = `Version ${s.version} — ${s.connexion}` }
const bridge = window.__velmora
if (bridge) {
  bridge.listen('etat', show)
  bridge.ready()
  bridge.invoke('etat').then(show, (e) => { document.getElementById('etat').textContent = e })
}
