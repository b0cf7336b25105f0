import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { PageRoot } from '../src/PageRoot.jsx'
import { ShellLayout } from '../src/ShellLayout.jsx'
import { flush, installFakeBridge, snapshot } from './fakeBridge.js'

function drawShell(over) {
  const bridge = installFakeBridge()
  const view = render(<ShellLayout st={snapshot(over)} currentView="accueil" setView={() => {}} />)
  return { bridge, ...view }
}

function entry(label) {
  return screen.getByText(label).closest('button')
}

describe('ShellLayout sidebar', () => {
  it('lists the six entries in order, with Administration only for an admin', () => {
    const labels = (c) => [...c.querySelectorAll('nav button')].map((b) => b.textContent)
    const six = ['Applis', 'Notifications', 'Partage du GPU', 'Micro', 'Sauvegarde', 'Réglages']
    expect(labels(drawShell({ admin: false }).container)).toEqual(six)
    expect(labels(drawShell({ admin: true }).container)).toEqual([...six, 'Administration'])
  })

  it.each([
    [{ non_lues: 0 }, 'Notifications', null],
    [{ non_lues: 1 }, 'Notifications', '1'],
    [{ non_lues: 42 }, 'Notifications', '42'],
  ])('unread badge for %j', (over, label, badge) => {
    drawShell(over)
    const mark = entry(label).querySelector('.badge')
    expect(mark ? mark.textContent : null).toBe(badge)
  })

  it.each([
    ['disponible', true],
    ['preparation', false],
    ['en_pause', false],
    ['desactive', false],
  ])('GPU dot for etat %s: %s', (etat, shown) => {
    const s = snapshot()
    drawShell({ gpu: { ...s.gpu, etat } })
    expect(entry('Partage du GPU').querySelector('.dot.ok') !== null).toBe(shown)
  })

  it.each([
    [{ connexion: 'connecte', utilisateur: 'camille' }, 'dot ok', 'camille', 'connecté'],
    [{ connexion: 'hors_ligne', utilisateur: '' }, 'dot ko', '…', 'hors ligne — reconnexion…'],
  ])('connection line for %j', (over, dotClass, name, line) => {
    const { container } = drawShell(over)
    const me = container.querySelector('.me')
    expect(me.querySelector('.dot').className).toBe(dotClass)
    expect(me.querySelector('b').textContent).toBe(name)
    expect(me.querySelector('.small').textContent).toBe(line)
  })

  it('shows the snapshot error above the screen only when there is one', () => {
    expect(drawShell({ erreur: '' }).container.querySelector('main .alert')).toBeNull()
    expect(drawShell({ erreur: 'hub injoignable' }).container.querySelector('main .alert').textContent).toBe(
      'hub injoignable',
    )
  })

  it('Administration opens the admin page without changing the view; its error is dropped', async () => {
    const bridge = installFakeBridge()
    render(<PageRoot />)
    await bridge.answer('etat', snapshot({ admin: true }))
    fireEvent.click(entry('Micro'))
    fireEvent.click(entry('Administration'))
    expect(bridge.sent('ouvrir_admin')).toEqual([{ cmd: 'ouvrir_admin', args: {} }])
    await bridge.fail('ouvrir_admin', 'lancement refusé')
    expect(entry('Micro').className).toBe('on')
    expect(entry('Administration').className).toBe('')
    expect(screen.queryByText('lancement refusé')).toBeNull()
  })
})

describe('UpdateBanner', () => {
  const button = () => document.querySelector('.banner button')

  it('is drawn exactly while mise_a_jour is not empty', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<PageRoot />)
    await bridge.answer('etat', snapshot({ mise_a_jour: null }))
    expect(container.querySelector('.banner')).toBeNull()
    await bridge.emit('etat', snapshot({ mise_a_jour: '0.6.0' }))
    expect(container.querySelector('.banner').textContent).toContain('La version 0.6.0 du launcher est disponible.')
    await bridge.emit('etat', snapshot({ mise_a_jour: '' }))
    expect(container.querySelector('.banner')).toBeNull()
  })

  it('shows a failed install beside the button, keeps it across a new attempt, replaces it with the next failure', async () => {
    const bridge = installFakeBridge()
    render(<PageRoot />)
    await bridge.answer('etat', snapshot({ mise_a_jour: '0.6.0' }))
    expect(button().textContent).toBe('Mettre à jour')

    fireEvent.click(button())
    await flush()
    expect(button().textContent).toBe('Installation…')
    expect(button().disabled).toBe(true)
    await bridge.fail('installer_mise_a_jour', 'signature invalide')
    expect(button().disabled).toBe(false)
    expect(document.querySelector('.banner .ko').textContent).toBe('signature invalide')

    fireEvent.click(button())
    await flush()
    expect(document.querySelector('.banner .ko').textContent).toBe('signature invalide')
    await bridge.fail('installer_mise_a_jour', 'téléchargement interrompu')
    expect(document.querySelector('.banner .ko').textContent).toBe('téléchargement interrompu')
  })

  it('stays on "Installation…" after a success, also when the version text changes', async () => {
    const bridge = installFakeBridge()
    render(<PageRoot />)
    await bridge.answer('etat', snapshot({ mise_a_jour: '0.6.0' }))
    fireEvent.click(button())
    await bridge.answer('installer_mise_a_jour', null)
    await bridge.emit('etat', snapshot({ mise_a_jour: '0.6.1' }))
    expect(button().textContent).toBe('Installation…')
    expect(button().disabled).toBe(true)
    expect(document.querySelector('.banner').textContent).toContain('0.6.1')
  })
})
