import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { cardLine, GpuScreen, gpuStateLook } from '../src/screens/GpuScreen.jsx'
import { flush, installFakeBridge, snapshot } from './fakeBridge.js'
import { saves, storedSettings } from './screenSettings.js'

const withGpu = (gpu) => {
  const s = snapshot()
  return snapshot({ gpu: { ...s.gpu, ...gpu } })
}

async function drawLoaded(gpu = {}, settings = storedSettings()) {
  const bridge = installFakeBridge()
  const view = render(<GpuScreen st={withGpu(gpu)} />)
  await bridge.answer('reglages', settings)
  return { bridge, ...view }
}

/** The key/value grid as [key, value] pairs. */
function grid(container) {
  const cells = [...container.querySelector('.kv').children].map((c) => c.textContent)
  const pairs = []
  for (let i = 0; i < cells.length; i += 2) pairs.push([cells[i], cells[i + 1]])
  return pairs
}
const row = (container, key) => grid(container).find(([k]) => k === key)?.[1] ?? null

describe('GPU state lines', () => {
  it.each([
    ['desactive', 'Désactivé', 'mut'],
    ['preparation', 'Préparation', 'warn'],
    ['disponible', 'Partagé', 'ok'],
    ['en_pause', 'En pause', 'warn'],
    ['inconnu', 'inconnu', 'mut'],
  ])('etat %s reads %s in %s', (etat, label, colour) => {
    expect(gpuStateLook(etat)).toEqual([label, colour])
  })

  it.each([
    [{ carte: 'RTX 4070', vram_mo: 12288, temperature: 54 }, 'RTX 4070 · 12 Go · 54 °C'],
    [{ carte: 'RTX 3060', vram_mo: 8192, temperature: 0 }, 'RTX 3060 · 8 Go'],
    [{ carte: 'RTX 3060', vram_mo: 7940, temperature: 0 }, 'RTX 3060 · 8 Go'],
    [{ carte: 'GTX 1650', vram_mo: 0, temperature: 0 }, 'GTX 1650 '],
    [{ carte: '', vram_mo: 0, temperature: 61 }, '—  · 61 °C'],
  ])('card line of %j is %j', (gpu, line) => {
    expect(cardLine(gpu)).toBe(line)
  })
})

describe('GpuScreen', () => {
  it('draws nothing before the settings arrive, even with a snapshot', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<GpuScreen st={withGpu({ etat: 'disponible' })} />)
    await flush()
    expect(container.innerHTML).toBe('')
    expect(bridge.sent('moi')).toHaveLength(1)
  })

  it('fills the grid from the snapshot while shared', async () => {
    const { container } = await drawLoaded({
      etat: 'disponible',
      carte: 'RTX 4070',
      vram_mo: 12288,
      temperature: 54,
      capacites: ['texte', 'image', 'video', 'audio'],
      modeles: ['mervane-8b', 'mervane-70b'],
      modeles_image: ['checkpoints/sdxl/base.safetensors', 'flux.gguf'],
      requetes: 2,
    })
    expect(grid(container)).toEqual([
      ['État', 'Partagé'],
      ['Pourquoi', 'carte prêtée au serveur'],
      ['Carte', 'RTX 4070 · 12 Go · 54 °C'],
      ['Sait faire', 'texte, images, vidéo, audio'],
      ['Modèles de texte', 'mervane-8b, mervane-70b'],
      ["Modèles d'image", 'base.safetensors, flux.gguf'],
      ['En cours', '2 requête(s)'],
    ])
    expect(container.querySelector('.kv b').className).toBe('ok')
    expect(screen.getByText(/^Quand votre PC ne joue pas/).className).toBe('mut')
  })

  it('shows dashes for empty lists and the reason when one is given', async () => {
    const { container } = await drawLoaded({ etat: 'en_pause', raison: 'jeu détecté : eldenring.exe' })
    expect(grid(container)).toEqual([
      ['État', 'En pause'],
      ['Pourquoi', 'jeu détecté : eldenring.exe'],
      ['Carte', '— '],
      ['Sait faire', '—'],
      ['Modèles de texte', '—'],
      ["Modèles d'image", '—'],
    ])
    expect(container.querySelector('.kv b').className).toBe('warn')
    expect(row(container, 'Pourquoi')).toBe('jeu détecté : eldenring.exe')
  })

  it.each([
    [
      { libelle: 'Téléchargement de mervane-8b', fait: 1_500_000_000, total: 5_000_000_000 },
      'Téléchargement de mervane-8b — 1,5 Go / 5 Go',
      '30%',
    ],
    [{ libelle: 'Installation du service', fait: 0, total: 0 }, 'Installation du service ', '30%'],
    [{ libelle: 'Vérification', fait: 7000, total: 5000 }, 'Vérification — 7 Ko / 5 Ko', '100%'],
  ])('progress %j reads %j with a bar at %s', async (progression, text, width) => {
    const { container } = await drawLoaded({ etat: 'preparation', progression })
    const block = container.querySelector('.card .progress')
    expect(block.querySelector('.small.mut').textContent).toBe(text)
    expect(block.querySelector('.bar > div').style.width).toBe(width)
  })

  it('has no progress block without progression', async () => {
    const { container } = await drawLoaded({ etat: 'preparation', progression: null })
    expect(container.querySelector('.progress')).toBeNull()
  })

  it('shows the contribution once moi answers, keeps it on a failure, asks again when etat changes', async () => {
    const { bridge, container, rerender } = await drawLoaded({ etat: 'desactive' })
    expect(row(container, 'Contribution')).toBeNull()
    await bridge.answer('moi', { contributions: { ce_pc: { gpu_heures: 12.5, requetes: 3400 } } })
    expect(row(container, 'Contribution')).toBe('12.5 h de calcul · 3400 requêtes')

    rerender(<GpuScreen st={withGpu({ etat: 'desactive', temperature: 40 })} />)
    await flush()
    expect(bridge.sent('moi')).toHaveLength(1)
    rerender(<GpuScreen st={withGpu({ etat: 'disponible' })} />)
    await flush()
    expect(bridge.sent('moi')).toHaveLength(2)
    await bridge.fail('moi', 'hub injoignable')
    expect(row(container, 'Contribution')).toBe('12.5 h de calcul · 3400 requêtes')
  })

  it('an answer without contributions for this PC shows no row', async () => {
    const { bridge, container } = await drawLoaded()
    await bridge.answer('moi', { contributions: {} })
    expect(row(container, 'Contribution')).toBeNull()
  })
})

describe('GpuScreen settings', () => {
  it('the header switch saves actif; reserve_vram_mo travels back as loaded', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(container.querySelector('.head .toggle'))
    expect(saves(bridge)).toEqual([{ ...storedSettings(), gpu: { ...storedSettings().gpu, actif: true } }])
    expect(container.querySelector('.head .toggle').className).toBe('toggle on')
  })

  it('the switch follows "reglages-change"', async () => {
    const { bridge, container } = await drawLoaded()
    await bridge.emit('reglages-change', null)
    await bridge.answer('reglages', storedSettings({ gpu: { ...storedSettings().gpu, actif: true } }))
    expect(container.querySelector('.head .toggle').className).toBe('toggle on')
  })

  it('idle minutes show only while "seulement inactif" is on; an empty field or 0 stores 10', async () => {
    const { bridge } = await drawLoaded()
    expect(screen.queryByText(/depuis/)).toBeNull()
    fireEvent.click(screen.getByText("Seulement quand je n'utilise pas le PC"))
    const minutes = screen.getByText(/depuis/).querySelector('input')
    expect(minutes.value).toBe('10')
    expect([minutes.min, minutes.max]).toEqual(['1', '240'])

    fireEvent.input(minutes, { target: { value: '25' } })
    fireEvent.input(minutes, { target: { value: '' } })
    expect(minutes.value).toBe('10')
    fireEvent.input(minutes, { target: { value: '0' } })
    fireEvent.input(minutes, { target: { value: '500' } })
    expect(saves(bridge).map((s) => [s.gpu.seulement_inactif, s.gpu.inactif_minutes])).toEqual([
      [true, 10],
      [true, 25],
      [true, 10],
      [true, 10],
      [true, 500],
    ])
  })

  it('a click on the field does not flip the checkbox, a click on "min" does', async () => {
    const { bridge } = await drawLoaded(
      {},
      storedSettings({ gpu: { ...storedSettings().gpu, seulement_inactif: true } }),
    )
    fireEvent.click(screen.getByText(/depuis/).querySelector('input'))
    expect(saves(bridge)).toEqual([])
    fireEvent.click(screen.getByText(/depuis/))
    expect(saves(bridge).map((s) => s.gpu.seulement_inactif)).toEqual([false])
  })

  it('battery and temperature: an empty temperature stores 83 and shows it again', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(screen.getByText('Jamais sur batterie'))
    const temperature = [...container.querySelectorAll('.line')].find((l) =>
      l.textContent.startsWith('Pause au-delà de'),
    ).querySelector('input')
    expect([temperature.value, temperature.min, temperature.max]).toEqual(['83', '60', '95'])
    fireEvent.input(temperature, { target: { value: '78' } })
    fireEvent.input(temperature, { target: { value: '' } })
    expect(temperature.value).toBe('83')
    expect(saves(bridge).map((s) => [s.gpu.pause_batterie, s.gpu.temperature_max])).toEqual([
      [false, 83],
      [false, 78],
      [false, 83],
    ])
  })

  it('programme chips: Enter adds the trimmed name unless present (case counts), × removes every copy', async () => {
    const { bridge, container } = await drawLoaded(
      {},
      storedSettings({ gpu: { ...storedSettings().gpu, programmes: ['blender.exe', 'obs64.exe', 'blender.exe'] } }),
    )
    const entry = container.querySelector('input.chipin')
    expect(entry.placeholder).toBe('ajouter (ex. blender)')
    const type = (value, key = 'Enter') => {
      fireEvent.input(entry, { target: { value } })
      fireEvent.keyDown(entry, { key })
    }
    type('   ')
    type('vlc.exe', 'a')
    expect(saves(bridge)).toEqual([])
    expect(entry.value).toBe('vlc.exe')

    type('  blender.exe ')
    expect(entry.value).toBe('')
    type('Blender.exe')
    fireEvent.click(screen.getAllByLabelText('retirer blender.exe')[0])
    expect(saves(bridge).map((s) => s.gpu.programmes)).toEqual([
      ['blender.exe', 'obs64.exe', 'blender.exe'],
      ['blender.exe', 'obs64.exe', 'blender.exe', 'Blender.exe'],
      ['obs64.exe', 'Blender.exe'],
    ])
    expect([...container.querySelectorAll('.chip')].map((c) => c.firstChild.textContent)).toEqual([
      'obs64.exe',
      'Blender.exe',
    ])
    expect(saves(bridge).every((s) => s.gpu.reserve_vram_mo === 2048)).toBe(true)
  })
})
