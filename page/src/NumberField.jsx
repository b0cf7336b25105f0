import { useState } from 'preact/hooks'

/**
 * A number field over a stored whole number. `toStored` maps the typed text to the value to store; the
 * field keeps showing what is being typed while it stands for the stored value (typing 250 passes through
 * 2 and 25 even where 2 is stored as 10), shows the stored value otherwise, and puts it back at once when
 * the field is emptied or holds 0.
 */
export function NumberField({ value, min, max, toStored, onStore }) {
  const [typed, setTyped] = useState(null)
  const shown = typed !== null && toStored(typed) === value ? typed : String(value)
  return (
    <input
      class="num"
      type="number"
      min={min}
      max={max}
      value={shown}
      onInput={(e) => {
        const text = e.currentTarget.value
        const stored = toStored(text)
        if (text === '' || Number(text) === 0) {
          setTyped(null)
          e.currentTarget.value = String(stored)
        } else {
          setTyped(text)
        }
        onStore(stored)
      }}
    />
  )
}
