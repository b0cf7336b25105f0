import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen, within } from '@testing-library/preact'
import { PageRoot } from '../src/PageRoot.jsx'
import { SettingsScreen } from '../src/screens/SettingsScreen.jsx'
import { flush, installFakeBridge, snapshot } from './fakeBridge.js'
import { saves, storedSettings } from './screenSettings.js'

const AUTOSTART = "Lancer Velmora à l'ouverture de session (dans la zone de notification)"
const CLOSE = 'La croix réduit dans la zone de notification au lieu de quitter'
const NOTIFS = 'Notifications du bureau'

async function drawLoaded(over = {}, settings = storedSettings()) {
  const bridge = installFakeBridge()
  const view = render(<SettingsScreen st={snapshot(over)} />)
  await bridge.answer('reglages', settings)
  return { bridge, ...view }
}

const box = (label) => screen.getByText(label).closest('label').querySelector('input')
const hubField = (container) => [...container.querySelectorAll('.line')]
  .find((l) => l.textContent.startsWith('Adresse du hub'))
  .querySelector('input')
const navButton = (label) => within(document.querySelector('nav')).getByText(label).closest('button')
const saveButton = () => screen.queryByText('Enregistrer')
const updateMessage = (container) => container.querySelector('.line .small.mut')?.textContent ?? null

describe('SettingsScreen', () => {
  it('draws nothing before the settings arrive, and asks for the log-on state once', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<SettingsScreen st={snapshot()} />)
    await flush()
    expect(container.innerHTML).toBe('')
    expect(bridge.sent('autostart_etat')).toHaveLength(1)
  })

  it('draws the account and version lines from the snapshot', async () => {
    const { container, rerender } = await drawLoaded()
    const [account, launcher] = [...container.querySelectorAll('h2')].map((h) => h.nextElementSibling)
    expect(container.querySelectorAll('h2')[0].textContent).toBe('Compte')
    expect(account.querySelector('span').textContent).toBe('Connecté en tant que camille (pc-salon)')
    expect(account.querySelector('b').textContent).toBe('camille')
    expect(launcher.querySelector('.line > span').textContent).toBe('Version 0.5.0 · hub 1.4.0')

    rerender(<SettingsScreen st={snapshot({ utilisateur: '', appareil: '', hub_version: '' })} />)
    expect(account.querySelector('span').textContent).toBe('Connecté en tant que  ()')
    expect(launcher.querySelector('.line > span').textContent).toBe('Version 0.5.0')
  })

  it('the log-on line appears with its state and changes only when the command succeeds', async () => {
    const { bridge } = await drawLoaded()
    expect(screen.queryByText(AUTOSTART)).toBeNull()
    await bridge.answer('autostart_etat', false)
    expect(box(AUTOSTART).checked).toBe(false)

    fireEvent.click(box(AUTOSTART))
    await flush()
    expect(bridge.sent('autostart').map((c) => c.args)).toEqual([{ actif: true }])
    expect(box(AUTOSTART).checked).toBe(false)
    await bridge.answer('autostart', null)
    expect(box(AUTOSTART).checked).toBe(true)

    fireEvent.click(box(AUTOSTART))
    await flush()
    await bridge.fail('autostart', 'clé Run inaccessible')
    expect(box(AUTOSTART).checked).toBe(true)
    expect(screen.queryByText('clé Run inaccessible')).toBeNull()
  })

  it('a failing log-on query hides the line', async () => {
    const { bridge } = await drawLoaded()
    await bridge.fail('autostart_etat', 'clé Run inaccessible')
    expect(screen.queryByText(AUTOSTART)).toBeNull()
    expect(screen.getByText(CLOSE)).toBeTruthy()
  })

  it('rapid edits save in order, each carrying the earlier ones; a refused save reloads what the program kept', async () => {
    const { bridge } = await drawLoaded()
    fireEvent.click(box(CLOSE))
    fireEvent.click(box(NOTIFS))
    fireEvent.click(box(CLOSE))
    expect(saves(bridge).map((s) => [s.fermer_dans_la_barre, s.notifications_windows])).toEqual([
      [false, true],
      [false, false],
      [true, false],
    ])
    expect(saves(bridge).every((s) => s.gpu.reserve_vram_mo === 2048)).toBe(true)
    expect([box(CLOSE).checked, box(NOTIFS).checked]).toEqual([true, false])

    await bridge.answer('enregistrer_reglages', null)
    await bridge.fail('enregistrer_reglages', 'écriture de reglages.json impossible')
    expect(bridge.sent('reglages')).toHaveLength(1)
    await bridge.fail('enregistrer_reglages', 'écriture de reglages.json impossible')
    expect(bridge.sent('reglages')).toHaveLength(2)
    await bridge.answer('reglages', storedSettings({ fermer_dans_la_barre: false }))
    expect([box(CLOSE).checked, box(NOTIFS).checked]).toEqual([false, true])
  })

  it.each([
    ['a version', (b) => b.answer('verifier_mise_a_jour', '0.6.0'), 'Version 0.6.0 disponible (bandeau en haut)'],
    ['no update', (b) => b.answer('verifier_mise_a_jour', null), 'Le launcher est à jour'],
    ['a failure', (b) => b.fail('verifier_mise_a_jour', 'signature invalide'), 'signature invalide'],
  ])('the update check with %s shows %j', async (_, settle, text) => {
    const { bridge, container } = await drawLoaded()
    expect(updateMessage(container)).toBeNull()
    fireEvent.click(screen.getByText('Vérifier les mises à jour'))
    expect(updateMessage(container)).toBe('Vérification…')
    expect(screen.getByText('Vérifier les mises à jour').disabled).toBe(false)
    await settle(bridge)
    expect(updateMessage(container)).toBe(text)
  })

  it('"Enregistrer" shows while the text differs, saves it trimmed, and goes once saved', async () => {
    const { bridge, container } = await drawLoaded()
    const field = hubField(container)
    expect(field.value).toBe('https://hub.velmora.cloud')
    expect(saveButton()).toBeNull()

    fireEvent.input(field, { target: { value: '  https://hub.exemple.fr ' } })
    fireEvent.click(saveButton())
    expect(saves(bridge).map((s) => s.hub_url)).toEqual(['https://hub.exemple.fr'])
    expect(field.value).toBe('https://hub.exemple.fr')
    expect(saveButton()).toBeNull()
  })

  it('white space alone keeps the address and the button; a non-https address is stored as typed', async () => {
    const { bridge, container } = await drawLoaded()
    const field = hubField(container)
    fireEvent.input(field, { target: { value: 'https://hub.velmora.cloud  ' } })
    fireEvent.click(saveButton())
    expect(field.value).toBe('https://hub.velmora.cloud  ')
    expect(saveButton()).not.toBeNull()

    fireEvent.input(field, { target: { value: 'hub.local' } })
    fireEvent.click(saveButton())
    expect(saves(bridge).map((s) => s.hub_url)).toEqual(['https://hub.velmora.cloud', 'hub.local'])
    expect(field.value).toBe('hub.local')
  })

  it('a reload with the same address keeps the text being typed', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.input(hubField(container), { target: { value: 'https://hub.nouveau' } })
    await bridge.emit('reglages-change', null)
    await bridge.answer('reglages', storedSettings({ gpu: { ...storedSettings().gpu, actif: true } }))
    expect(hubField(container).value).toBe('https://hub.nouveau')
    await bridge.emit('reglages-change', null)
    await bridge.answer('reglages', storedSettings({ hub_url: 'https://hub.autre' }))
    expect(hubField(container).value).toBe('https://hub.autre')
  })

  it('logout and the log folder are called without showing their outcome', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(screen.getByText('Se déconnecter'))
    fireEvent.click(screen.getByText('Ouvrir les journaux'))
    await flush()
    expect(bridge.sent('deconnexion')).toHaveLength(1)
    expect(bridge.sent('ouvrir_journaux')).toHaveLength(1)
    await bridge.fail('deconnexion', 'coffre indisponible')
    await bridge.fail('ouvrir_journaux', 'explorateur introuvable')
    expect(container.textContent).not.toMatch(/coffre|explorateur/)
  })

  it('a refused save shows the program values again after leaving the view and coming back', async () => {
    const bridge = installFakeBridge()
    render(<PageRoot />)
    await bridge.answer('etat', snapshot())
    fireEvent.click(navButton('Réglages'))
    await bridge.answer('reglages', storedSettings())
    fireEvent.click(box(NOTIFS))
    fireEvent.click(navButton('Applis'))
    await bridge.fail('enregistrer_reglages', 'disque plein')
    fireEvent.click(navButton('Réglages'))
    await bridge.answer('reglages', storedSettings())
    expect(box(NOTIFS).checked).toBe(true)
  })
})
