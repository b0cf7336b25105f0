/** Placeholder until this screen is built. */
export function AppsScreen() {
  return <section />
}
