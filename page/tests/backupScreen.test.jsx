import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { BackupScreen, typedQuota, usagePercent } from '../src/screens/BackupScreen.jsx'
import { flush, installFakeBridge, snapshot } from './fakeBridge.js'
import { saves, storedSettings } from './screenSettings.js'

const FOLDER = '/home/camille/Prêt Velmora'

const withStorage = (stockage) => {
  const s = snapshot()
  return snapshot({ stockage: { ...s.stockage, ...stockage } })
}
const settingsWith = (stockage) => storedSettings({ stockage: { ...storedSettings().stockage, ...stockage } })

async function drawLoaded(status = {}, stockage = {}) {
  const bridge = installFakeBridge()
  const view = render(<BackupScreen st={withStorage(status)} />)
  await bridge.answer('reglages', settingsWith(stockage))
  return { bridge, ...view }
}

const toggle = (container) => container.querySelector('.head .toggle')
const quotaField = (container) => container.querySelector('input.num')
const releaseCard = () => screen.queryByText('Libérer la place')?.closest('.card') ?? null

describe('backup numbers', () => {
  it.each([
    ['5', 10],
    ['', 10],
    ['0', 10],
    ['10', 10],
    ['250', 250],
    ['150000', 150000],
    ['12.5', 12.5],
  ])('quota typed %j stores %j', (text, stored) => {
    expect(typedQuota(text)).toBe(stored)
  })

  it.each([
    [{ quota_octets: 0, utilise_octets: 5 }, 0],
    [{ quota_octets: 100, utilise_octets: 25 }, 25],
    [{ quota_octets: 100, utilise_octets: 250 }, 100],
  ])('usage of %j is %j %', (status, percent) => {
    expect(usagePercent(status)).toBe(percent)
  })
})

describe('BackupScreen', () => {
  it('draws nothing before the settings arrive', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<BackupScreen st={withStorage({ actif: true })} />)
    await flush()
    expect(container.innerHTML).toBe('')
    await bridge.answer('reglages', settingsWith({}))
    expect(screen.getByText('Sauvegarde du serveur')).toBeTruthy()
  })

  it('without a folder: switch disabled, "aucun", no release card, no usage block', async () => {
    const { container } = await drawLoaded()
    expect(toggle(container).disabled).toBe(true)
    expect(container.querySelector('code').textContent).toBe('aucun')
    expect(releaseCard()).toBeNull()
    expect(container.querySelector('.progress')).toBeNull()
    expect(screen.queryByText(/libres sur ce disque/)).toBeNull()
  })

  it('shows usage, free space and the storage error from the status', async () => {
    const { container } = await drawLoaded(
      {
        actif: true,
        quota_octets: 100_000_000_000,
        utilise_octets: 1_500_000_000,
        fichiers: 42,
        libre_disque_octets: 350_000_000_000,
        erreur: 'morceau 3f2a : téléchargement interrompu',
      },
      { actif: true, dossier: FOLDER },
    )
    expect(container.querySelector('code').textContent).toBe(FOLDER)
    expect(toggle(container).className).toBe('toggle on')
    expect(screen.getByText('(350 Go libres sur ce disque)').className).toBe('small mut')
    const block = container.querySelector('.progress')
    expect(block.textContent).toBe('1,5 Go utilisés sur 100 Go · 42 fichier(s)')
    expect(block.querySelector('.bar > div').style.width).toBe('1.5%')
    expect(container.querySelector('.alert').textContent).toBe('morceau 3f2a : téléchargement interrompu')
  })

  it('the switch saves actif; the usage block follows only the status', async () => {
    const { bridge, container, rerender } = await drawLoaded({}, { dossier: FOLDER })
    fireEvent.click(toggle(container))
    expect(saves(bridge).map((s) => s.stockage)).toEqual([{ actif: true, dossier: FOLDER, quota_go: 100 }])
    expect(container.querySelector('.progress')).toBeNull()
    rerender(<BackupScreen st={withStorage({ actif: true, quota_octets: 100e9 })} />)
    expect(container.querySelector('.progress').textContent).toBe('0 o utilisés sur 100 Go · 0 fichier(s)')
  })

  it('"Choisir…" opens the folder picker; a chosen path is saved, a cancel changes nothing', async () => {
    const { bridge, container } = await drawLoaded()
    const asked = []
    const answers = [null, FOLDER]
    bridge.openDialog = (options) => (asked.push(options), Promise.resolve(answers.shift()))

    fireEvent.click(screen.getByText('Choisir…'))
    await flush()
    expect(saves(bridge)).toEqual([])
    fireEvent.click(screen.getByText('Choisir…'))
    await flush()
    expect(asked).toEqual([
      { directory: true, title: "Dossier pour la sauvegarde de Velmora" },
      { directory: true, title: "Dossier pour la sauvegarde de Velmora" },
    ])
    expect(saves(bridge).map((s) => s.stockage)).toEqual([{ actif: false, dossier: FOLDER, quota_go: 100 }])
    expect(container.querySelector('code').textContent).toBe(FOLDER)
    expect(toggle(container).disabled).toBe(false)
    expect(releaseCard()).not.toBeNull()
  })

  it('a failing picker changes nothing', async () => {
    const { bridge } = await drawLoaded()
    bridge.openDialog = () => Promise.reject('dialogue indisponible')
    fireEvent.click(screen.getByText('Choisir…'))
    await flush()
    expect(saves(bridge)).toEqual([])
  })

  it('the quota field stores at least 10 and puts 10 back when emptied', async () => {
    const { bridge, container } = await drawLoaded()
    const field = quotaField(container)
    expect([field.value, field.min, field.max]).toEqual(['100', '10', '100000'])
    for (const value of ['250', '5', '', '200000']) fireEvent.input(field, { target: { value } })
    expect(saves(bridge).map((s) => s.stockage.quota_go)).toEqual([250, 10, 10, 200000])
    fireEvent.input(field, { target: { value: '' } })
    expect(field.value).toBe('10')
  })

  it('the quota field keeps what is being typed on the way to a larger number, and follows a reload', async () => {
    const { bridge, container } = await drawLoaded()
    const field = quotaField(container)
    for (const value of ['2', '25', '250']) {
      fireEvent.input(field, { target: { value } })
      expect(field.value).toBe(value)
    }
    expect(saves(bridge).map((s) => s.stockage.quota_go)).toEqual([10, 25, 250])
    await bridge.emit('reglages-change', null)
    await bridge.answer('reglages', settingsWith({ quota_go: 400 }))
    expect(field.value).toBe('400')
  })
})

describe('BackupScreen release', () => {
  async function drawConfirming() {
    const drawn = await drawLoaded({}, { actif: true, dossier: FOLDER })
    fireEvent.click(screen.getByText('Libérer la place…'))
    return drawn
  }
  const buttons = () => [...releaseCard().querySelectorAll('button')].map((b) => b.textContent)

  it('asks for confirmation; "Annuler" goes back without a call', async () => {
    const { bridge } = await drawLoaded({}, { dossier: FOLDER })
    expect(releaseCard().querySelector('.small.mut').textContent).toBe(
      'Arrête le prêt et supprime tout le dossier Velmora-sauvegarde de ce PC. Le serveur refera ces copies ailleurs.',
    )
    expect(buttons()).toEqual(['Libérer la place…'])
    fireEvent.click(screen.getByText('Libérer la place…'))
    expect(buttons()).toEqual(['Oui, tout supprimer', 'Annuler'])
    fireEvent.click(screen.getByText('Annuler'))
    expect(buttons()).toEqual(['Libérer la place…'])
    expect(bridge.sent('liberer_sauvegarde')).toEqual([])
  })

  it('after a success closes the confirmation and reloads the settings: the switch shows off, the card stays', async () => {
    const { bridge, container } = await drawConfirming()
    fireEvent.click(screen.getByText('Oui, tout supprimer'))
    await flush()
    expect(bridge.sent('liberer_sauvegarde')).toEqual([{ cmd: 'liberer_sauvegarde', args: {} }])
    expect(bridge.sent('reglages')).toHaveLength(1)
    await bridge.answer('liberer_sauvegarde', null)
    expect(buttons()).toEqual(['Libérer la place…'])
    expect(bridge.sent('reglages')).toHaveLength(2)
    await bridge.answer('reglages', settingsWith({ actif: false, dossier: FOLDER }))
    expect(toggle(container).className).toBe('toggle')
    expect(releaseCard()).not.toBeNull()
    expect(saves(bridge)).toEqual([])
  })

  it('after a failure keeps the confirmation open, shows no message and reloads the settings', async () => {
    const { bridge, container } = await drawConfirming()
    fireEvent.click(screen.getByText('Oui, tout supprimer'))
    await flush()
    await bridge.fail('liberer_sauvegarde', 'suppression impossible : accès refusé')
    expect(buttons()).toEqual(['Oui, tout supprimer', 'Annuler'])
    expect(container.textContent).not.toContain('accès refusé')
    await bridge.answer('reglages', settingsWith({ actif: false, dossier: FOLDER }))
    expect(toggle(container).className).toBe('toggle')
  })
})
