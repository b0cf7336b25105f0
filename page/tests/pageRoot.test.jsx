import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen, within } from '@testing-library/preact'
import { render as draw } from 'preact'
import { PageRoot } from '../src/PageRoot.jsx'
import { flush, installFakeBridge, snapshot } from './fakeBridge.js'

function navButton(label) {
  // Within the sidebar: a screen's own heading may carry the same word.
  return within(document.querySelector('nav')).getByText(label).closest('button')
}

describe('PageRoot', () => {
  it('draws nothing before the first snapshot, then asks for it and listens', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<PageRoot />)
    await flush()
    expect(container.innerHTML).toBe('')
    expect(bridge.sent('etat')).toEqual([{ cmd: 'etat', args: {} }])
    expect(bridge.listenerCount('etat')).toBe(1)
    expect(bridge.readyCount).toBe(1)

    await bridge.fail('etat', 'pas encore')
    expect(container.innerHTML).toBe('')

    await bridge.emit('etat', snapshot({ connexion: 'non_connecte' }))
    expect(screen.getByText('Se connecter')).toBeTruthy()
  })

  it('asks and listens in the same task as its first draw, not a frame later', async () => {
    const bridge = installFakeBridge()
    const root = document.body.appendChild(document.createElement('div'))
    // Preact's own render, outside act(): nothing flushes effects or waits for a frame.
    draw(<PageRoot />, root)
    expect(bridge.sent('etat')).toEqual([{ cmd: 'etat', args: {} }])
    expect(bridge.listenerCount('etat')).toBe(1)
    draw(null, root)
    root.remove()
    await flush()
    expect(bridge.listenerCount('etat')).toBe(0)
  })

  it.each([
    ['non_connecte', 'login', 'Se connecter'],
    ['connexion', 'login', 'En attente de la connexion…'],
    ['connecte', 'shell', 'connecté'],
    ['hors_ligne', 'shell', 'hors ligne — reconnexion…'],
    ['autre_chose', 'shell', 'hors ligne — reconnexion…'],
  ])('connexion %s shows the %s', async (connexion, drawn, text) => {
    const bridge = installFakeBridge()
    const { container } = render(<PageRoot />)
    await bridge.answer('etat', snapshot({ connexion }))
    expect(container.querySelector('.login') !== null).toBe(drawn === 'login')
    expect(container.querySelector('.shell') !== null).toBe(drawn === 'shell')
    expect(screen.getByText(text)).toBeTruthy()
  })

  it('takes snapshots in arrival order: an event before the first answer is overwritten, the next corrects it', async () => {
    const bridge = installFakeBridge()
    render(<PageRoot />)
    await flush()
    await bridge.emit('etat', snapshot({ utilisateur: 'depuis-evenement' }))
    expect(screen.getByText('depuis-evenement')).toBeTruthy()
    await bridge.answer('etat', snapshot({ utilisateur: 'depuis-reponse' }))
    expect(screen.queryByText('depuis-evenement')).toBeNull()
    expect(screen.getByText('depuis-reponse')).toBeTruthy()
    await bridge.emit('etat', snapshot({ utilisateur: 'plus-recent' }))
    expect(screen.getByText('plus-recent')).toBeTruthy()
  })

  it('keeps the chosen view across a logout and a new login', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<PageRoot />)
    await bridge.answer('etat', snapshot())
    expect(navButton('Applis').className).toBe('on')

    fireEvent.click(navButton('Réglages'))
    expect(navButton('Réglages').className).toBe('on')
    expect(navButton('Applis').className).toBe('')

    await bridge.emit('etat', snapshot({ connexion: 'non_connecte', utilisateur: '' }))
    expect(container.querySelector('.shell')).toBeNull()
    await bridge.emit('etat', snapshot({ connexion: 'connexion', utilisateur: '' }))
    await bridge.emit('etat', snapshot({ connexion: 'connecte' }))
    expect(navButton('Réglages').className).toBe('on')
  })

  it('ignores answers and events once it is gone', async () => {
    const bridge = installFakeBridge()
    const { unmount } = render(<PageRoot />)
    await flush()
    unmount()
    expect(bridge.listenerCount('etat')).toBe(0)
    await bridge.answer('etat', snapshot())
  })
})
