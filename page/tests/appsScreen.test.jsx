import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { act, fireEvent, render, screen } from '@testing-library/preact'
import { AppsScreen, groupCatalogue, shownAddress } from '../src/screens/AppsScreen.jsx'
import { iconRefreshed, siteIconCache } from '../src/siteIcons.js'
import { flush, installFakeBridge } from './fakeBridge.js'

const notes = {
  id: 'notes',
  nom: 'Notes',
  description: 'Carnet partagé',
  categorie: 'Bureau',
  type: 'web',
  url: 'https://notes.velmora.cloud/',
  icone: 'data:image/png;base64,Tk9URVM=',
}
const wiki = {
  id: 'wiki',
  nom: 'wiki',
  description: 'Documentation du serveur',
  categorie: 'Bureau',
  type: 'externe',
  url: 'http://wiki.velmora.cloud',
  adresse: '',
  icone: 'http://wiki.velmora.cloud/logo.png',
}
const craft = {
  id: 'craft',
  nom: 'Craft',
  description: 'Serveur de jeu',
  categorie: 'Jeux',
  type: 'jeu',
  url: '',
  adresse: 'craft.velmora.cloud:25565',
  lancer: 'minecraft://?addExternalServer=Velmora|craft.velmora.cloud:25565',
}
const photos = { id: 'photos', nom: 'Photos', categorie: 'Bureau', type: 'web', url: 'https://photos.velmora.cloud' }
const catalogue = () => ({ applis: [notes, craft, wiki, photos] })

function sections(container) {
  return [...container.querySelectorAll('h2')].map((h) => ({
    heading: h.textContent,
    names: [...h.nextElementSibling.querySelectorAll('.tile b')].map((b) => b.textContent),
  }))
}
const tileOf = (name) => screen.getByText(name).closest('.tilewrap')
const alertText = (container) => container.querySelector('.alert')?.textContent ?? null

async function drawLoaded(installed = []) {
  const bridge = installFakeBridge()
  const view = render(<AppsScreen />)
  await bridge.answer('applis_installees', installed)
  await bridge.answer('catalogue', catalogue())
  return { bridge, ...view }
}

beforeEach(() => siteIconCache.clear())

describe('catalogue grouping and search', () => {
  const applis = [notes, craft, wiki, photos, { id: 'sans', nom: 'Sans rayon', type: 'web' }]
  const names = (groups) => groups.map(([category, entries]) => [category, entries.map((a) => a.id)])

  it.each([
    ['', [['Bureau', ['notes', 'wiki', 'photos']], ['Jeux', ['craft']], ['', ['sans']]]],
    ['NOTES', [['Bureau', ['notes']]]],
    ['documentation', [['Bureau', ['wiki']]]],
    ['notes ', [['Bureau', ['notes']]]],
    ['jeu ', []],
    ['photos ', [['Bureau', ['photos']]]],
    ['rien de tel', []],
  ])('search %j keeps %j', (search, expected) => {
    expect(names(groupCatalogue(applis, search))).toEqual(expected)
  })

  it.each([
    [{ url: 'https://notes.velmora.cloud/' }, 'notes.velmora.cloud'],
    [{ url: 'http://wiki.velmora.cloud//' }, 'wiki.velmora.cloud/'],
    [{ url: '', adresse: 'craft.velmora.cloud:25565' }, 'craft.velmora.cloud:25565'],
    [{}, ''],
  ])('address line of %j is %j', (appli, line) => {
    expect(shownAddress(appli)).toBe(line)
  })
})

describe('AppsScreen loading', () => {
  it('shows "Chargement…" until a list arrives, then sections with counts in catalogue order', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<AppsScreen />)
    await flush()
    expect(screen.getByText('Chargement…')).toBeTruthy()
    await bridge.answer('catalogue', { autre: [] })
    expect(screen.getByText('Chargement…')).toBeTruthy()

    bridge.emit('catalogue-change', null)
    await bridge.answer('catalogue', catalogue())
    expect(screen.queryByText('Chargement…')).toBeNull()
    expect(sections(container)).toEqual([
      { heading: 'Bureau 3', names: ['Notes', 'wiki', 'Photos'] },
      { heading: 'Jeux 1', names: ['Craft'] },
    ])
    expect(container.querySelector('h2 .count').textContent).toBe('3')
  })

  it('an empty catalogue or a search matching nothing draws no section and no message', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<AppsScreen />)
    await bridge.answer('catalogue', { applis: [] })
    expect(container.querySelectorAll('h2, .tiles, .alert, p')).toHaveLength(0)

    bridge.emit('catalogue-change', null)
    await bridge.answer('catalogue', catalogue())
    fireEvent.input(container.querySelector('input.search'), { target: { value: 'zzz' } })
    expect(container.querySelectorAll('h2, .tiles, p')).toHaveLength(0)
    fireEvent.input(container.querySelector('input.search'), { target: { value: 'PHOTO' } })
    expect(sections(container)).toEqual([{ heading: 'Bureau 1', names: ['Photos'] }])
  })

  it('a failed load shows the error alone, keeps an earlier list, and a later success clears it', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<AppsScreen />)
    await bridge.fail('catalogue', 'non connecté')
    expect(alertText(container)).toBe('non connecté')
    expect(screen.queryByText('Chargement…')).toBeNull()

    bridge.emit('catalogue-change', null)
    await bridge.answer('catalogue', catalogue())
    expect(alertText(container)).toBeNull()
    bridge.emit('catalogue-change', null)
    await bridge.fail('catalogue', 'HTTP 502 Bad Gateway')
    expect(alertText(container)).toBe('HTTP 502 Bad Gateway')
    expect(sections(container)).toHaveLength(2)
  })

  it('stops listening for catalogue changes when the screen goes', async () => {
    const { bridge, unmount } = await drawLoaded()
    expect(bridge.listenerCount('catalogue-change')).toBe(1)
    unmount()
    expect(bridge.listenerCount('catalogue-change')).toBe(0)
  })
})

describe('AppsScreen tiles', () => {
  it('draws tooltip, address line, external mark and the install button of web entries only', async () => {
    await drawLoaded(['photos'])
    const note = tileOf('Notes')
    expect(note.querySelector('.tile').title).toBe('https://notes.velmora.cloud/')
    expect(note.querySelector('.addr').textContent).toBe('notes.velmora.cloud')
    expect(note.querySelector('.small').textContent).toBe('Carnet partagé')
    expect(note.querySelector('.install').className).toBe('install')
    expect(note.querySelector('.install').title).toBe(
      "Installer : raccourcis dans le menu des applications (dossier Velmora) et sur le bureau s'il existe, " +
        "pour l'ouvrir sans le launcher",
    )
    expect(note.querySelector('.ext')).toBeNull()

    const game = tileOf('Craft')
    expect(game.querySelector('.tile').title).toBe('craft.velmora.cloud:25565')
    expect(game.querySelector('.install')).toBeNull()
    expect(tileOf('wiki').querySelector('.ext .ico')).not.toBeNull()
    expect(tileOf('wiki').querySelector('.install')).toBeNull()

    const installed = tileOf('Photos').querySelector('.install')
    expect(installed.className).toBe('install on')
    expect(installed.title).toBe('Installée sur ce PC — cliquer pour retirer les raccourcis')
  })

  it('ignores a failed first load of the installed ids', async () => {
    const bridge = installFakeBridge()
    render(<AppsScreen />)
    await bridge.fail('applis_installees', 'applis.json illisible')
    await bridge.answer('catalogue', catalogue())
    expect(document.querySelector('.alert')).toBeNull()
    expect(document.querySelectorAll('.install.on')).toHaveLength(0)
  })

  it('opens the whole entry on a click; an opening error goes to the alert', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(tileOf('wiki').querySelector('.tile'))
    await flush()
    expect(bridge.sent('ouvrir_appli').map((c) => c.args)).toEqual([{ appli: wiki }])
    await bridge.fail('ouvrir_appli', 'adresse refusée (https uniquement)')
    expect(alertText(container)).toBe('adresse refusée (https uniquement)')
  })
})

describe('AppsScreen game address', () => {
  let writes
  beforeEach(() => {
    writes = []
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: (text) => (writes.push(text), Promise.resolve()) },
    })
  })
  afterEach(() => {
    vi.useRealTimers()
    delete navigator.clipboard
  })

  it('copies the address before the launch and shows "✓ adresse copiée" for 2.5 s', async () => {
    const { bridge } = await drawLoaded()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    fireEvent.click(tileOf('Craft').querySelector('.tile'))
    expect(bridge.sent('ouvrir_appli')).toHaveLength(0)
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(writes).toEqual(['craft.velmora.cloud:25565'])
    expect(bridge.sent('ouvrir_appli').map((c) => c.args.appli)).toEqual([craft])
    expect(tileOf('Craft').querySelector('.small').textContent).toBe('✓ adresse copiée')

    await act(() => vi.advanceTimersByTimeAsync(2499))
    expect(tileOf('Craft').querySelector('.small').textContent).toBe('✓ adresse copiée')
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(tileOf('Craft').querySelector('.small').textContent).toBe('Serveur de jeu')
  })

  it('launches anyway when the copy fails, and a game without address copies nothing', async () => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('refusé'))
    const bridge = installFakeBridge()
    render(<AppsScreen />)
    await bridge.answer('catalogue', { applis: [craft, { ...craft, id: 'sans', nom: 'Sans', adresse: '' }] })
    fireEvent.click(tileOf('Craft').querySelector('.tile'))
    fireEvent.click(tileOf('Sans').querySelector('.tile'))
    await flush()
    expect(bridge.sent('ouvrir_appli').map((c) => c.args.appli.id).sort()).toEqual(['craft', 'sans'])
    expect(tileOf('Sans').querySelector('.small').textContent).toBe('Serveur de jeu')
  })
})

describe('AppsScreen install button', () => {
  const pinHelp =
    "Pour l'épingler : ouvrez-la, puis clic droit sur son icône dans le dock ou le gestionnaire de tâches, " +
    '« Épingler au dash » (GNOME) ou « Épingler au gestionnaire de tâches » (KDE).'
  const installedText = `Notes est installée : raccourcis dans le menu des applications (dossier Velmora) et sur le bureau. ${pinHelp}`

  it('installs: busy while it runs, then the message and the reloaded marks; OK clears the message', async () => {
    const { bridge, container } = await drawLoaded()
    const button = () => tileOf('Notes').querySelector('.install')
    fireEvent.click(button())
    await flush()
    expect(button().disabled).toBe(true)
    expect(bridge.sent('installer_appli').map((c) => c.args)).toEqual([{ appli: notes }])

    await bridge.answer('installer_appli', { menu: true, bureau: true })
    expect(container.querySelector('.banner span').textContent).toBe(installedText)
    expect(button().disabled).toBe(true)
    await bridge.answer('applis_installees', ['notes'])
    expect(button().disabled).toBe(false)
    expect(button().className).toBe('install on')

    fireEvent.click(screen.getByText('OK'))
    expect(container.querySelector('.banner')).toBeNull()
  })

  // The texts name the places the program reports: a home without a desktop folder gets no desktop shortcut.
  it.each([
    [{ menu: true, bureau: false }, 'Notes est installée : raccourci dans le menu des applications (dossier Velmora).'],
    [{ menu: false, bureau: true }, 'Notes est installée : raccourci sur le bureau.'],
  ])('the banner after an installation that wrote %j', async (written, text) => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(tileOf('Notes').querySelector('.install'))
    await flush()
    await bridge.answer('installer_appli', written)
    expect(container.querySelector('.banner span').textContent).toBe(`${text} ${pinHelp}`)
  })

  it.each([
    [{ menu: true, bureau: true }, 'Notes : raccourcis retirés du menu des applications et du bureau.'],
    [{ menu: true, bureau: false }, 'Notes : raccourcis retirés du menu des applications.'],
    [{ menu: false, bureau: false }, 'Notes : raccourcis retirés.'],
  ])('removes an installed entry by its id; the removal of %j', async (removed, text) => {
    const { bridge, container } = await drawLoaded(['notes'])
    fireEvent.click(tileOf('Notes').querySelector('.install'))
    await flush()
    expect(bridge.sent('desinstaller_appli').map((c) => c.args)).toEqual([{ id: 'notes' }])
    await bridge.answer('desinstaller_appli', removed)
    await bridge.answer('applis_installees', [])
    expect(container.querySelector('.banner span').textContent).toBe(text)
    expect(tileOf('Notes').querySelector('.install').className).toBe('install')
  })

  it.each([
    ['installer_appli', 'raccourci impossible : Bureau introuvable', null],
    ['applis_installees', 'applis.json illisible', 'install'],
  ])('an error of %s shows %j in the alert and frees the button', async (failing, text, kept) => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(tileOf('Notes').querySelector('.install'))
    await flush()
    if (failing === 'applis_installees') await bridge.answer('installer_appli', null)
    await bridge.fail(failing, text)
    expect(alertText(container)).toBe(text)
    expect(tileOf('Notes').querySelector('.install').disabled).toBe(false)
    expect(container.querySelector('.banner') !== null).toBe(kept === 'install')
  })

  it('a new operation clears the alert; one busy tile at a time', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(tileOf('Notes').querySelector('.install'))
    await flush()
    await bridge.fail('installer_appli', 'adresse refusée (https uniquement)')
    fireEvent.click(tileOf('Notes').querySelector('.install'))
    await flush()
    expect(alertText(container)).toBeNull()

    fireEvent.click(tileOf('Photos').querySelector('.install'))
    await flush()
    expect(tileOf('Notes').querySelector('.install').disabled).toBe(false)
    expect(tileOf('Photos').querySelector('.install').disabled).toBe(true)
    await bridge.answer('installer_appli', null)
    await bridge.answer('applis_installees', ['notes'])
    expect(tileOf('Photos').querySelector('.install').disabled).toBe(false)
  })
})

describe('AppIcon', () => {
  const icon = (name) => tileOf(name).querySelector('.appico')

  async function drawWith(applis) {
    const bridge = installFakeBridge()
    render(<AppsScreen />)
    await bridge.answer('catalogue', { applis })
    return bridge
  }

  it('uses the catalogue icon without asking; an http icon is passed over for the site icon', async () => {
    const bridge = await drawWith([notes, wiki])
    expect(icon('Notes').getAttribute('src')).toBe(notes.icone)
    expect(bridge.sent('icone_site').map((c) => c.args.url)).toEqual(['http://wiki.velmora.cloud'])
    expect(icon('wiki').className).toBe('appico letter')
    expect(icon('wiki').textContent).toBe('')
    await bridge.answer('icone_site', 'data:image/png;base64,V0lLSQ==')
    expect(icon('wiki').getAttribute('src')).toBe('data:image/png;base64,V0lLSQ==')
  })

  it('shows the upper-cased first letter when there is no icon at all', async () => {
    const bridge = await drawWith([{ ...wiki, url: '' }, photos])
    expect(icon('wiki').textContent).toBe('W')
    await bridge.answer('icone_site', null)
    expect(icon('Photos').textContent).toBe('P')
  })

  it('falls back from a broken catalogue icon to the site icon, then to the letter', async () => {
    const bridge = await drawWith([{ ...notes, icone: 'https://cdn.velmora.cloud/notes.png' }])
    fireEvent.error(icon('Notes'))
    await flush()
    await bridge.answer('icone_site', 'data:image/png;base64,U0lURQ==')
    expect(icon('Notes').getAttribute('src')).toBe('data:image/png;base64,U0lURQ==')
    fireEvent.error(icon('Notes'))
    expect(icon('Notes').textContent).toBe('N')
  })

  it('two tiles with one URL share one call, and "icone-maj" for that URL fetches again', async () => {
    const bridge = await drawWith([photos, { ...photos, id: 'photos2', nom: 'Albums' }])
    expect(bridge.sent('icone_site')).toHaveLength(1)
    await bridge.answer('icone_site', 'data:image/png;base64,QQ==')
    expect(icon('Albums').getAttribute('src')).toBe('data:image/png;base64,QQ==')

    act(() => iconRefreshed('https://autre.velmora.cloud'))
    await flush()
    expect(bridge.sent('icone_site')).toHaveLength(1)
    act(() => iconRefreshed(photos.url))
    await flush()
    expect(bridge.sent('icone_site')).toHaveLength(2)
    await bridge.answer('icone_site', 'data:image/png;base64,Qg==')
    expect(icon('Photos').getAttribute('src')).toBe('data:image/png;base64,Qg==')
    expect(icon('Albums').getAttribute('src')).toBe('data:image/png;base64,Qg==')
  })
})
