const UNITS = ['o', 'Ko', 'Mo', 'Go', 'To']

const numberFormats = new Map()
function frenchNumber(value, decimals) {
  let fmt = numberFormats.get(decimals)
  if (!fmt) {
    // halfExpand is the default rounding: half away from zero; fr-FR groups with a narrow no-break space.
    fmt = new Intl.NumberFormat('fr-FR', { minimumFractionDigits: 0, maximumFractionDigits: decimals })
    numberFormats.set(decimals, fmt)
  }
  return fmt.format(value)
}

/** A byte count in base-1000 units, French style: "1,5 Ko", "12 Mo", "1 000 Ko". */
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes === 0) return '0 o'
  let value = bytes
  let unit = 0
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000
    unit += 1
  }
  // The unit is chosen before rounding, so 999,999 Ko is written "1 000 Ko".
  return `${frenchNumber(value, value < 10 ? 1 : 0)} ${UNITS[unit]}`
}

const dayMonth = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short' })

/** How long ago a Unix time (seconds) was, in French: "à l'instant", "il y a 5 min", "il y a 3 h", "3 janv.". */
export function formatAge(unixSeconds) {
  // A missing time has no age to show; a date of nothing would throw while drawing.
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds)) return ''
  const elapsed = Date.now() / 1000 - unixSeconds
  if (elapsed < 60) return "à l'instant"
  if (elapsed < 3600) return `il y a ${Math.floor(elapsed / 60)} min`
  if (elapsed < 86400) return `il y a ${Math.floor(elapsed / 3600)} h`
  return dayMonth.format(new Date(unixSeconds * 1000))
}
