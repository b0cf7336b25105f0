/** Placeholder until this screen is built. */
export function MicroScreen() {
  return <section />
}
