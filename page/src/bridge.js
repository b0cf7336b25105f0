// The one seam between the page and the program: everything that reaches `window.__velmora`
// goes through this module, so screens and tests see plain promises of JSON values and texts.

import { commandNames } from './commandNames.js'

const MISSING_BRIDGE = 'le launcher ne répond pas (pont absent)'

function bridge() {
  return typeof window === 'undefined' ? undefined : window.__velmora
}

/** The text shown for a failed call: the program rejects with a text; anything else is reduced to one. */
export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  if (err === undefined || err === null) return 'erreur inconnue'
  try {
    return typeof err === 'object' ? JSON.stringify(err) : String(err)
  } catch {
    return String(err)
  }
}

/** Calls a program command; resolves with its JSON result (null for nothing), rejects with a text. */
export function callCommand(cmd, args = {}) {
  const b = bridge()
  if (!b) return Promise.reject(MISSING_BRIDGE)
  let pending
  try {
    pending = Promise.resolve(b.invoke(cmd, args))
  } catch (err) {
    return Promise.reject(errorText(err))
  }
  return pending.then(
    (result) => (result === undefined ? null : result),
    (err) => {
      throw errorText(err)
    },
  )
}

/**
 * Subscribes to a program event. The handler gets `{payload}`; the promise resolves to the function that
 * ends the subscription.
 */
export function listenEvent(event, handler) {
  const b = bridge()
  if (!b) return Promise.resolve(() => {})
  try {
    const unlisten = b.listen(event, (payload) => handler({ payload: payload === undefined ? null : payload }))
    return Promise.resolve(typeof unlisten === 'function' ? unlisten : () => {})
  } catch (err) {
    return Promise.reject(errorText(err))
  }
}

/** The program's folder picker: resolves with the chosen path, or null when the user cancels. */
export function openDialog(options) {
  const b = bridge()
  if (!b) return Promise.reject(MISSING_BRIDGE)
  try {
    return Promise.resolve(b.openDialog(options)).then(
      (path) => (typeof path === 'string' ? path : null),
      (err) => {
        throw errorText(err)
      },
    )
  } catch (err) {
    return Promise.reject(errorText(err))
  }
}

const toldReady = new WeakSet()

/** Tells the program, once, that the page listens; events it held back until now are delivered then. */
export function announceReady() {
  const b = bridge()
  if (!b || typeof b.ready !== 'function' || toldReady.has(b)) return
  toldReady.add(b)
  try {
    b.ready()
  } catch {
    // The program side only queues events; a failure here leaves them queued, nothing to show.
  }
}

/**
 * One method per program command, named as the command itself and given its arguments object, e.g.
 * `shellCommands.enregistrer_reglages({ reglages })`. The names come from the program's own list.
 */
export const shellCommands = Object.freeze(
  Object.fromEntries(commandNames.map((name) => [name, (args = {}) => callCommand(name, args)])),
)

/** For calls whose error the page ignores: the rejection is consumed without a trace. */
export function ignoreFailure(promise) {
  promise.catch(() => {})
}
