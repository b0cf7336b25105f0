/** Placeholder until this screen is built. */
export function BackupScreen() {
  return <section />
}
