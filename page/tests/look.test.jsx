import { describe, expect, it, vi } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { CheckLine, Icon, iconPaths, Toggle } from '../src/look.jsx'

describe('Toggle', () => {
  it.each([
    [false, false, [true]],
    [true, false, [false]],
    [true, true, []],
  ])('on=%s disabled=%s: a click asks for %j', (on, disabled, calls) => {
    const onChange = vi.fn()
    const { container } = render(<Toggle on={on} disabled={disabled} onChange={onChange} />)
    const button = container.querySelector('button.toggle')
    expect(button.classList.contains('on')).toBe(on)
    expect(button.getAttribute('aria-pressed')).toBe(String(on))
    fireEvent.click(button)
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(calls)
  })
})

describe('CheckLine', () => {
  it('flips on a click of its label, but not from interactive trailing content', () => {
    const onChange = vi.fn()
    const trailing = vi.fn()
    render(
      <CheckLine on={false} onChange={onChange} label="Seulement quand le PC est inactif">
        <input type="number" aria-label="minutes" />
        <button type="button" onClick={trailing}>
          ×
        </button>
      </CheckLine>,
    )
    fireEvent.click(screen.getByText('Seulement quand le PC est inactif'))
    expect(onChange.mock.calls).toEqual([[true]])
    fireEvent.click(screen.getByText('×'))
    fireEvent.click(screen.getByLabelText('minutes'))
    expect(trailing).toHaveBeenCalledTimes(1)
    expect(onChange.mock.calls).toEqual([[true]])
  })
})

describe('Icon', () => {
  it('draws the path of its key in an 18 px square', () => {
    const { container } = render(<Icon name="cloche" />)
    expect(container.querySelector('span.ico path').getAttribute('d')).toBe(iconPaths.cloche)
  })
})
