// Stored settings as `reglages` answers them, for the screens that edit them.
export function storedSettings(over = {}) {
  return {
    hub_url: 'https://hub.velmora.cloud',
    gpu: {
      actif: false,
      seulement_inactif: false,
      inactif_minutes: 10,
      pause_batterie: true,
      temperature_max: 83,
      programmes: ['blender.exe', 'obs64.exe'],
      reserve_vram_mo: 2048,
    },
    stockage: { actif: false, dossier: '', quota_go: 100 },
    voix: { filtre: 'deepfilter', niveau: 70, micro: '' },
    fermer_dans_la_barre: true,
    notifications_windows: true,
    ...over,
  }
}

/** The settings of each save the page sent, oldest first. */
export const saves = (bridge) => bridge.sent('enregistrer_reglages').map((c) => c.args.reglages)
