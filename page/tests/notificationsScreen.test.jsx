import { afterEach, describe, expect, it, vi } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { NotificationsScreen } from '../src/screens/NotificationsScreen.jsx'
import { flush, installFakeBridge } from './fakeBridge.js'

const NOW = Date.UTC(2026, 11, 13, 12, 0, 0)
const ago = (seconds) => NOW / 1000 - seconds

const list = () => ({
  notifications: [
    {
      id: 7,
      titre: 'Nouvelle photo',
      texte: 'Léa a partagé un album',
      app: 'Photos',
      ts: ago(30),
      lien: 'https://photos.velmora.cloud/a/7',
      lu: false,
    },
    { id: 'x-8', titre: 'Sauvegarde', texte: '', app: 'Hub', ts: ago(2 * 3600 + 600), lien: '', lu: true },
    { id: 9, titre: 'Sans statut', texte: 'lu absent', app: 'Notes', ts: ago(3 * 86400), lien: '' },
  ],
})
const allRead = () => ({ notifications: list().notifications.map((n) => ({ ...n, lu: true })) })

const cards = (container) => [...container.querySelectorAll('.card.notif')]
const buttons = (card) => [...card.querySelectorAll('.row button')].map((b) => b.textContent)
const markAll = () => screen.queryByText('Tout marquer comme lu')

async function drawLoaded(answer = list()) {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  const bridge = installFakeBridge()
  const view = render(<NotificationsScreen />)
  await bridge.answer('notifications', answer)
  return { bridge, ...view }
}

afterEach(() => vi.useRealTimers())

describe('NotificationsScreen', () => {
  it('shows only the heading while loading, then one card per notification in the given order', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<NotificationsScreen />)
    await flush()
    expect(container.querySelector('section').textContent).toBe('Notifications')
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(NOW)
    await bridge.answer('notifications', list())

    const [photo, backup, noStatus] = cards(container)
    expect(photo.className).toBe('card notif new')
    expect(photo.querySelector('.top b').textContent).toBe('Nouvelle photo')
    expect(photo.querySelector('.top .small').textContent).toBe("Photos · à l'instant")
    expect(photo.querySelector('p').textContent).toBe('Léa a partagé un album')
    expect(buttons(photo)).toEqual(['Ouvrir', 'Marquer comme lu'])

    expect(backup.className).toBe('card notif')
    expect(backup.querySelector('.top .small').textContent).toBe('Hub · il y a 2 h')
    expect(backup.querySelector('p')).toBeNull()
    expect(buttons(backup)).toEqual([])

    expect(noStatus.className).toBe('card notif new')
    expect(noStatus.querySelector('.top .small').textContent).toBe('Notes · 10 déc.')
    expect(buttons(noStatus)).toEqual(['Marquer comme lu'])
    expect(markAll()).not.toBeNull()
  })

  it.each([
    ['an empty list', (b) => b.answer('notifications', { notifications: [] })],
    ['a failed load', (b) => b.fail('notifications', 'non connecté')],
  ])('%s shows "Aucune notification." and no error', async (_, settle) => {
    const bridge = installFakeBridge()
    const { container } = render(<NotificationsScreen />)
    await settle(bridge)
    expect(screen.getByText('Aucune notification.')).toBeTruthy()
    expect(container.textContent).not.toContain('non connecté')
    expect(markAll()).toBeNull()
  })

  it('offers no "Tout marquer comme lu" when all are read', async () => {
    await drawLoaded(allRead())
    expect(markAll()).toBeNull()
    expect(screen.queryByText('Marquer comme lu')).toBeNull()
  })

  it('"Tout marquer comme lu" sends "tout" and reloads; the cards change only with the reloaded list', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(markAll())
    await flush()
    expect(bridge.sent('marquer_lues').map((c) => c.args)).toEqual([{ ids: 'tout' }])
    expect(cards(container)[0].className).toBe('card notif new')
    await bridge.answer('marquer_lues', null)
    expect(bridge.sent('notifications')).toHaveLength(2)
    await bridge.answer('notifications', allRead())
    expect(cards(container).map((c) => c.className)).toEqual(['card notif', 'card notif', 'card notif'])
    expect(markAll()).toBeNull()
  })

  it('"Marquer comme lu" sends the one id; a marking error leaves the list as it was', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(cards(container)[2].querySelector('.ghost'))
    await flush()
    expect(bridge.sent('marquer_lues').map((c) => c.args)).toEqual([{ ids: [9] }])
    await bridge.fail('marquer_lues', 'HTTP 500 Internal Server Error')
    expect(bridge.sent('notifications')).toHaveLength(1)
    expect(cards(container)[2].className).toBe('card notif new')
    expect(container.textContent).not.toContain('HTTP 500')
  })

  it('"Ouvrir" opens the link as the application "notif" and marks it read; an opening error is not shown', async () => {
    const { bridge, container } = await drawLoaded()
    fireEvent.click(screen.getByText('Ouvrir'))
    await flush()
    expect(bridge.sent('ouvrir_appli').map((c) => c.args)).toEqual([
      { appli: { id: 'notif', nom: 'Photos', type: 'web', url: 'https://photos.velmora.cloud/a/7' } },
    ])
    expect(bridge.sent('marquer_lues').map((c) => c.args)).toEqual([{ ids: [7] }])
    await bridge.fail('ouvrir_appli', 'adresse refusée (https uniquement)')
    expect(container.querySelector('.alert')).toBeNull()
    await bridge.answer('marquer_lues', null)
    expect(bridge.sent('notifications')).toHaveLength(2)
  })

  it('"Ouvrir" on a read notification marks it again', async () => {
    const { bridge } = await drawLoaded(allRead())
    fireEvent.click(screen.getByText('Ouvrir'))
    await flush()
    expect(bridge.sent('marquer_lues').map((c) => c.args)).toEqual([{ ids: [7] }])
  })

  it('reloads on each "notification" event while shown, and stops listening when gone', async () => {
    const { bridge, container, unmount } = await drawLoaded({ notifications: [] })
    await bridge.emit('notification', { titre: 'ignoré' })
    await bridge.answer('notifications', list())
    expect(cards(container)).toHaveLength(3)
    unmount()
    expect(bridge.listenerCount('notification')).toBe(0)
  })
})
