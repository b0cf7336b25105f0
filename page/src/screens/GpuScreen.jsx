/** Placeholder until this screen is built. */
export function GpuScreen() {
  return <section />
}
