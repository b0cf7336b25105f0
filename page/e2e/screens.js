// Screenshot harness only: the screen scenarios. Loaded after fake-bridge.js, it lays each scenario's
// snapshot over the one the fake bridge gives, answers the screen's commands, opens the scenario's view
// through its sidebar entry and, when asked, clicks one more button once it is drawn.
;(function () {
  const now = Date.now() / 1000
  const icon = (letter, colour) =>
    'data:image/svg+xml,' +
    encodeURIComponent(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40">' +
        `<rect width="40" height="40" rx="8" fill="${colour}"/>` +
        '<text x="20" y="27" font-family="sans-serif" font-size="20" font-weight="700" fill="#0b0e0d" ' +
        `text-anchor="middle">${letter}</text></svg>`,
    )
  const settings = {
    hub_url: 'https://hub.velmora.cloud',
    gpu: {
      actif: true,
      seulement_inactif: true,
      inactif_minutes: 10,
      pause_batterie: true,
      temperature_max: 83,
      programmes: [
        'blender.exe',
        'obs64.exe',
        'Resolve.exe',
        'premiere pro.exe',
        'AfterFX.exe',
        'vrserver.exe',
        'vrcompositor.exe',
      ],
      reserve_vram_mo: 1500,
    },
    stockage: { actif: true, dossier: 'D:\\Prêt disque\\Velmora', quota_go: 250 },
    voix: { filtre: 'deepfilter', niveau: 70, micro: '' },
    fermer_dans_la_barre: true,
    notifications_windows: true,
  }
  const appli = (id, nom, description, categorie, type, url, more) =>
    Object.assign({ id, nom, description, categorie, type, url }, more)
  const catalogue = {
    applis: [
      appli('notes', 'Notes', 'Carnet partagé de la famille, synchronisé sur tous vos appareils', 'Bureau', 'web',
        'https://notes.velmora.cloud/', { icone: icon('N', '#7fd9a4') }),
      appli('photos', 'Photos', 'Albums et partages', 'Bureau', 'web', 'https://photos.velmora.cloud', {
        icone: icon('P', '#e0a458'),
      }),
      appli('agenda', 'Agenda', 'Calendriers partagés', 'Bureau', 'web', 'https://agenda.velmora.cloud'),
      appli('wiki', 'Wiki', 'Documentation du serveur', 'Bureau', 'externe', 'https://wiki.velmora.cloud'),
      appli('mervane', 'Mervane', 'Assistant de discussion', 'IA', 'web', 'https://mervane.velmora.cloud', {
        icone: icon('M', '#9ae6b8'),
      }),
      appli('images', 'Images', 'Génération d’images', 'IA', 'web', 'https://images.velmora.cloud'),
      appli('craft', 'Craft', 'Serveur de jeu de la bande', 'Jeux', 'jeu', '', { adresse: 'craft.velmora.cloud:25565' }),
    ],
  }
  const notif = (id, titre, texte, app, age, lien, lu) => ({ id, titre, texte, app, ts: now - age, lien, lu })
  const notifications = {
    notifications: [
      notif(1, 'Nouvel album partagé', 'Léa a partagé « Vacances 2026 » avec vous.', 'Photos', 30,
        'https://photos.velmora.cloud/a/12', false),
      notif(2, 'Rappel', 'Réunion de famille demain à 18 h.', 'Agenda', 1800, '', false),
      notif(3, 'Sauvegarde terminée', '', 'Hub', 2 * 3600 + 600, '', true),
      notif(4, 'Mise à jour du serveur', 'Le serveur a redémarré après sa mise à jour.', 'Hub', 5 * 86400,
        'https://hub.velmora.cloud/journal', true),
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
    if (cmd === 'etat') {
      return Promise.resolve(invoke(cmd, args)).then((s) => Object.assign({}, s, copy(scenario.etat || {})))
    }
    if (Object.prototype.hasOwnProperty.call(scenario.answers, cmd)) {
      return Promise.resolve(copy(scenario.answers[cmd]))
    }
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
