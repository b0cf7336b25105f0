import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { LoginScreen } from '../src/LoginScreen.jsx'
import { installFakeBridge, snapshot } from './fakeBridge.js'

const HINT = "Une fenêtre s'est ouverte : connectez-vous, puis cliquez sur « Autoriser »."

describe('LoginScreen', () => {
  it('starts a login on click and shows nothing of the answer, failure included', async () => {
    const bridge = installFakeBridge()
    const { container } = render(<LoginScreen st={snapshot({ connexion: 'non_connecte' })} />)
    expect(screen.getByText("Connectez-vous avec votre compte Nextcloud de Velmora.")).toBeTruthy()
    expect(screen.queryByText(HINT)).toBeNull()
    const before = container.innerHTML
    fireEvent.click(screen.getByText('Se connecter'))
    expect(bridge.sent('connexion')).toEqual([{ cmd: 'connexion', args: {} }])
    await bridge.fail('connexion', 'boom')
    expect(container.innerHTML).toBe(before)
  })

  it('while waiting: disabled button and the hint line', () => {
    const bridge = installFakeBridge()
    render(<LoginScreen st={snapshot({ connexion: 'connexion' })} />)
    const button = screen.getByText('En attente de la connexion…')
    expect(button.disabled).toBe(true)
    fireEvent.click(button)
    expect(bridge.sent('connexion')).toEqual([])
    expect(screen.getByText(HINT)).toBeTruthy()
  })

  it('shows the snapshot error in an alert only when there is one', () => {
    installFakeBridge()
    const { container, rerender } = render(<LoginScreen st={snapshot({ connexion: 'non_connecte' })} />)
    expect(container.querySelector('.alert')).toBeNull()
    rerender(<LoginScreen st={snapshot({ connexion: 'non_connecte', erreur: 'connexion refusée par le hub' })} />)
    expect(container.querySelector('.alert').textContent).toBe('connexion refusée par le hub')
  })
})
