// Shared look: the brand mark, the line icons and the two small widgets every screen uses.
import mark from './logo.svg?raw'

// The mark is drawn once, in logo.svg, from which the program's icons are made too.
const markBox = mark.match(/viewBox="([^"]+)"/)[1]
const markDrawing = mark.slice(mark.indexOf('>', mark.indexOf('<svg')) + 1, mark.lastIndexOf('</svg>'))

export function Logo({ taille = 30 }) {
  return (
    <svg
      width={taille}
      height={taille}
      viewBox={markBox}
      fill="none"
      aria-hidden="true"
      dangerouslySetInnerHTML={{ __html: markDrawing }}
    />
  )
}

export const iconPaths = {
  applis: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z',
  cloche: 'M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2.2 2.2 0 0 0 4 0',
  gpu: 'M3 7h18v10H3zM7 17v3M17 17v3M7 10.5h4v3H7zM14 10.5h.01M17 10.5h.01M14 13.5h.01M17 13.5h.01',
  micro: 'M12 3a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7',
  disque:
    'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zM4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
  reglages:
    'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1',
  admin: 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6zM9 12l2 2 4-4',
  externe: 'M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5',
  installer: 'M3 5h18v11H3zM8 20h8M12 16v4M12 7v6M9.5 10.5 12 13l2.5-2.5',
  installee: 'M3 5h18v11H3zM8 20h8M12 16v4M8.5 10.5l2.5 2.5 4.5-4.5',
}

export function Icon({ name }) {
  return (
    <span class="ico">
      <svg
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        stroke-width="1.6"
        stroke-linecap="round"
        stroke-linejoin="round"
        aria-hidden="true"
      >
        <path d={iconPaths[name] || ''} />
      </svg>
    </span>
  )
}

/** A switch without state of its own: a click asks for the opposite of `on`. */
export function Toggle({ on, onChange, disabled = false }) {
  return (
    <button
      type="button"
      class={on ? 'toggle on' : 'toggle'}
      disabled={disabled}
      aria-pressed={on ? 'true' : 'false'}
      onClick={() => {
        if (!disabled) onChange(!on)
      }}
    >
      <span />
    </button>
  )
}

/** A checkbox line; clicks on interactive trailing content do not flip the box (the label's own rule). */
export function CheckLine({ on, onChange, label, children }) {
  return (
    <label class="check">
      <input
        type="checkbox"
        checked={!!on}
        onChange={(e) => {
          const wanted = e.currentTarget.checked
          // The box shows `on` until the owner draws the new state; a change the owner refuses leaves it.
          e.currentTarget.checked = !!on
          onChange(wanted)
        }}
      />
      <span>{label}</span>
      {children}
    </label>
  )
}
