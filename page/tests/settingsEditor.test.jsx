import { describe, expect, it } from 'vitest'
import { act, render } from '@testing-library/preact'
import { settingsEditor } from '../src/settingsEditor.js'
import { flush, installFakeBridge } from './fakeBridge.js'

const stored = () => ({
  hub_url: 'https://hub.velmora.cloud',
  gpu: { actif: false, inactif_minutes: 10, reserve_vram_mo: 1500 },
  stockage: { actif: false, dossier: '', quota_go: 100 },
  voix: { filtre: 'deepfilter', niveau: 70, micro: '' },
  fermer_dans_la_barre: true,
  notifications_windows: true,
})

let editor
function Probe() {
  editor = settingsEditor()
  return editor.settings ? <pre>{JSON.stringify(editor.settings)}</pre> : null
}

async function drawLoaded(bridge) {
  const view = render(<Probe />)
  await bridge.answer('reglages', stored())
  return view
}

const shown = (container) => JSON.parse(container.querySelector('pre').textContent)
const edit = (change) => act(() => editor.edit(change))

describe('settingsEditor', () => {
  it('draws nothing and ignores edits until the settings arrive', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<Probe />)
    await flush()
    expect(container.innerHTML).toBe('')
    await edit((s) => ((s.gpu.actif = true), s))
    expect(bridge.sent('enregistrer_reglages')).toEqual([])
    await bridge.answer('reglages', stored())
    expect(shown(container).gpu.actif).toBe(false)
  })

  it('sends one whole save per quick edit, the second carrying both, without waiting', async () => {
    const bridge = installFakeBridge()
    const { container } = await drawLoaded(bridge)
    await edit((s) => ((s.gpu.actif = true), s))
    await edit((s) => ((s.stockage.quota_go = 250), s))

    const saves = bridge.sent('enregistrer_reglages').map((c) => c.args.reglages)
    expect(saves).toHaveLength(2)
    expect(saves[0]).toEqual({ ...stored(), gpu: { ...stored().gpu, actif: true } })
    expect(saves[1]).toEqual({
      ...stored(),
      gpu: { ...stored().gpu, actif: true },
      stockage: { ...stored().stockage, quota_go: 250 },
    })
    expect(saves[0]).not.toBe(saves[1])
    expect(shown(container)).toEqual(saves[1])

    await bridge.answer('enregistrer_reglages', null)
    await bridge.answer('enregistrer_reglages', null)
    expect(bridge.sent('reglages')).toHaveLength(1)
  })

  it('after a refused save, reloads once every save in flight is answered, and shows what the program kept', async () => {
    const bridge = installFakeBridge()
    const { container } = await drawLoaded(bridge)
    await edit((s) => ((s.voix.niveau = 20), s))
    await edit((s) => ((s.voix.micro = 'Casque'), s))

    await bridge.fail('enregistrer_reglages', "écriture de reglages.json impossible")
    expect(bridge.pendingOf('reglages')).toHaveLength(0)
    await bridge.fail('enregistrer_reglages', "écriture de reglages.json impossible")
    expect(bridge.pendingOf('reglages')).toHaveLength(1)

    await bridge.answer('reglages', stored())
    expect(shown(container)).toEqual(stored())
  })

  it('drops a load answer requested before a later edit, so the screen keeps what that edit sent', async () => {
    const bridge = installFakeBridge()
    const { container } = await drawLoaded(bridge)
    await edit((s) => ((s.fermer_dans_la_barre = false), s))
    await bridge.fail('enregistrer_reglages', 'disque plein')
    await edit((s) => ((s.notifications_windows = false), s))
    await bridge.answer('reglages', stored())
    const expected = { ...stored(), fermer_dans_la_barre: false, notifications_windows: false }
    expect(shown(container)).toEqual(expected)
    expect(bridge.sent('enregistrer_reglages').at(-1).args.reglages).toEqual(expected)
  })

  it('reloads on "reglages-change" while drawn and stops listening when gone', async () => {
    const bridge = installFakeBridge()
    const { container, unmount } = await drawLoaded(bridge)
    await bridge.emit('reglages-change', null)
    await bridge.answer('reglages', { ...stored(), gpu: { ...stored().gpu, actif: true } })
    expect(shown(container).gpu.actif).toBe(true)
    unmount()
    expect(bridge.listenerCount('reglages-change')).toBe(0)
  })

  it('ignores answers that arrive after its screen went away', async () => {
    const bridge = installFakeBridge()
    const { unmount } = await drawLoaded(bridge)
    await edit((s) => ((s.gpu.actif = true), s))
    unmount()
    await bridge.fail('enregistrer_reglages', 'disque plein')
    expect(bridge.sent('reglages')).toHaveLength(1)

    const second = render(<Probe />)
    second.unmount()
    await bridge.answer('reglages', stored())
    expect(second.container.innerHTML).toBe('')
  })
})
