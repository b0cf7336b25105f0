/** A small muted line over a bar filled to `percent` (capped to 0–100). */
export function ProgressBlock({ text, percent }) {
  const width = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0))
  return (
    <div class="progress">
      <div class="small mut">{text}</div>
      <div class="bar">
        <div style={{ width: `${width}%` }} />
      </div>
    </div>
  )
}
