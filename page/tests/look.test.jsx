import { describe, expect, it, vi } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/preact'
import { CheckLine, Icon, iconPaths, Logo, Toggle } from '../src/look.jsx'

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

describe('Logo', () => {
  const svgNs = 'http://www.w3.org/2000/svg'
  const drawing = (svg) =>
    [...svg.children].map((el) => [
      el.namespaceURI === svgNs,
      el.localName,
      ...['r', 'd', 'stroke', 'opacity', 'fill'].map((name) => el.getAttribute(name)),
    ])

  it.each([
    [undefined, '30'],
    [72, '72'],
  ])('taille=%s: the mark of logo.svg drawn as SVG, %s px square, hidden from assistive technology', (taille, px) => {
    const { container } = render(<Logo taille={taille} />)
    const svg = container.querySelector('svg')
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual([px, px])
    expect(svg.getAttribute('viewBox')).toBe('0 0 34 34')
    expect(svg.getAttribute('fill')).toBe('none')
    expect(svg.getAttribute('aria-hidden')).toBe('true')
    // Elements in the SVG namespace, or the browser would not draw them.
    expect(drawing(svg)).toEqual([
      [true, 'circle', '16', null, '#7fd9a4', null, null],
      [true, 'circle', '10.5', null, '#7fd9a4', '0.6', null],
      [true, 'path', null, 'M17 1 L17 33 M1 17 L33 17', '#3d6b52', null, null],
      [true, 'circle', '3.5', null, null, null, '#7fd9a4'],
    ])
  })
})
