// Screenshot harness only: the screen scenarios. Loaded after fake-bridge.js, it lays each scenario's
// snapshot over the one the fake bridge gives, answers the screen's commands, opens the scenario's view
// through its sidebar entry and, when asked, clicks one more button once it is drawn.
;(function () {
  const now = Date.now() / 1000
  const icon = (letter, colour) =>
    'data:image/svg+xml,' +
    encodeURIComponent(
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40"><rect width="40" height="40" rx="8" fill="${colour}"/>` +
        `<text x="20" y="27" font-family="sans-serif" font-size="20" font-weight="700" fill="#0b0e0d" text-anchor="middle">${letter}</text></svg>`,
    )
  const settings = {
    hub_url: 'https://hub.velmora.cloud',
    gpu: {
      actif: true,
      seulement_inactif: true,
      inactif_minutes: 10,
      pause_batterie: true,
      temperature_max: 83,
      programmes: ['blender.exe', 'obs64.exe', 'Resolve.exe', 'premiere pro.exe', 'AfterFX.exe', 'vrserver.exe', 'vrcompositor.exe'],
      reserve_vram_mo: 1500,
    },
    stockage: { actif: true, dossier: 'D:\\Prêt disque\\Velmora', quota_go: 250 },
    voix: { filtre: 'deepfilter', niveau: 70, micro: '' },
    fermer_dans_la_barre: true,
    notifications_windows: true,
  }
  const catalogue = {
    applis: [
      { id: 'notes', nom: 'Notes', description: 'Carnet partagé de la famille, synchronisé sur tous vos appareils', categorie: 'Bureau', type: 'web', url: 'https://notes.velmora.cloud/', icone: icon('N', '#7fd9a4') },
      { id: 'photos', nom: 'Photos', description: 'Albums et partages', categorie: 'Bureau', type: 'web', url: 'https://photos.velmora.cloud', icone: icon('P', '#e0a458') },
      { id: 'agenda', nom: 'Agenda', description: 'Calendriers partagés', categorie: 'Bureau', type: 'web', url: 'https://agenda.velmora.cloud' },
      { id: 'wiki', nom: 'Wiki', description: 'Documentation du serveur', categorie: 'Bureau', type: 'externe', url: 'https://wiki.velmora.cloud' },
      { id: 'mervane', nom: 'Mervane', description: 'Assistant de discussion', categorie: 'IA', type: 'web', url: 'https://mervane.velmora.cloud', icone: icon('M', '#9ae6b8') },
      { id: 'images', nom: 'Images', description: 'Génération d’images', categorie: 'IA', type: 'web', url: 'https://images.velmora.cloud' },
      { id: 'craft', nom: 'Craft', description: 'Serveur de jeu de la bande', categorie: 'Jeux', type: 'jeu', url: '', adresse: 'craft.velmora.cloud:25565' },
    ],
  }
  const notifications = {
    notifications: [
      { id: 1, titre: 'Nouvel album partagé', texte: 'Léa a partagé « Vacances 2026 » avec vous.', app: 'Photos', ts: now - 30, lien: 'https://photos.velmora.cloud/a/12', lu: false },
      { id: 2, titre: 'Rappel', texte: 'Réunion de famille demain à 18 h.', app: 'Agenda', ts: now - 1800, lien: '', lu: false },
      { id: 3, titre: 'Sauvegarde terminée', texte: '', app: 'Hub', ts: now - 2 * 3600 - 600, lien: '', lu: true },
      { id: 4, titre: 'Mise à jour du serveur', texte: 'Le serveur a redémarré après sa mise à jour.', app: 'Hub', ts: now - 5 * 86400, lien: 'https://hub.velmora.cloud/journal', lu: true },
    ],
  }
  const gpu = {
    etat: 'disponible',
    raison: '',
    carte: 'NVIDIA GeForce RTX 4070',
    vram_mo: 12282,
    temperature: 54,
    mode: 'llm',
    capacites: ['texte', 'image', 'video'],
    modeles: ['mervane-8b', 'mervane-14b'],
    modeles_image: ['checkpoints/sdxl/base.safetensors', 'video/wan-2.1.gguf'],
    progression: null,
    requetes: 2,
  }
  const moi = { contributions: { ce_pc: { gpu_heures: 12.5, requetes: 3400 } } }
  const stockage = {
    actif: true,
    dossier: 'D:\\Prêt disque\\Velmora',
    quota_octets: 250e9,
    utilise_octets: 61.3e9,
    fichiers: 1284,
    libre_disque_octets: 412e9,
    erreur: '',
  }

  const screens = {
    applis: { view: 'Applis', answers: { catalogue, applis_installees: ['photos'] } },
    notifications: { view: 'Notifications', etat: { non_lues: 2 }, answers: { notifications } },
    gpu: { view: 'Partage du GPU', etat: { gpu }, answers: { reglages: settings, moi } },
    'gpu-preparation': {
      view: 'Partage du GPU',
      etat: {
        gpu: Object.assign({}, gpu, {
          etat: 'preparation',
          raison: 'installation du service de texte',
          requetes: 0,
          progression: { libelle: 'Téléchargement de mervane-14b', fait: 3.2e9, total: 8.9e9 },
        }),
      },
      answers: { reglages: settings, moi },
    },
    sauvegarde: {
      view: 'Sauvegarde',
      etat: { stockage: Object.assign({}, stockage, { erreur: 'morceau 3f2a9c : téléchargement interrompu' }) },
      answers: { reglages: settings },
      click: 'Libérer la place…',
    },
    'sauvegarde-vide': {
      view: 'Sauvegarde',
      answers: { reglages: Object.assign({}, settings, { stockage: { actif: false, dossier: '', quota_go: 100 } }) },
    },
    reglages: { view: 'Réglages', answers: { reglages: settings, autostart_etat: true } },
  }

  const name = new URLSearchParams(location.search).get('scenario')
  const scenario = screens[name]
  const bridge = window.__velmora
  if (!scenario || !bridge) return
  const copy = (value) => JSON.parse(JSON.stringify(value))
  const invoke = bridge.invoke.bind(bridge)
  bridge.invoke = function (cmd, args) {
    if (cmd === 'etat') return Promise.resolve(invoke(cmd, args)).then((s) => Object.assign({}, s, copy(scenario.etat || {})))
    if (Object.prototype.hasOwnProperty.call(scenario.answers, cmd)) return Promise.resolve(copy(scenario.answers[cmd]))
    return invoke(cmd, args)
  }

  // A sidebar entry's label is in a span of its own, beside its badge or dot.
  const buttonWith = (root, text) =>
    root
      ? Array.from(root.querySelectorAll('button')).find(
          (b) => b.textContent.trim() === text || Array.from(b.children).some((c) => c.textContent === text),
        )
      : undefined
  let step = 0
  const timer = setInterval(() => {
    if (step === 0) {
      const entry = buttonWith(document.querySelector('nav'), scenario.view)
      if (!entry) return
      entry.click()
      step = scenario.click ? 1 : 2
    } else if (step === 1) {
      const button = buttonWith(document.querySelector('main'), scenario.click)
      if (!button) return
      button.click()
      step = 2
    }
    if (step === 2) clearInterval(timer)
  }, 20)
})()
