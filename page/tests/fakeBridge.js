import { act } from '@testing-library/preact'
import initialSnapshot from '../fixtures/default-snapshot.json'

/**
 * A stand-in for `window.__velmora`: every command call stays pending until the test answers it, events
 * are emitted by hand, and what the page sent is recorded.
 */
export function installFakeBridge() {
  const pending = []
  const sent = []
  const listeners = new Map()
  const fake = {
    readyCount: 0,
    invoke(cmd, args) {
      sent.push({ cmd, args })
      return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }))
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(handler)
      return () => listeners.get(event).delete(handler)
    },
    openDialog: () => Promise.resolve(null),
    ready() {
      fake.readyCount += 1
    },

    /** Every call the page made of `cmd`, answered or not, oldest first. */
    sent: (cmd) => sent.filter((c) => c.cmd === cmd),
    pendingOf: (cmd) => pending.filter((c) => c.cmd === cmd),
    listenerCount: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
    /** Answers the oldest pending call of `cmd`. */
    answer: (cmd, value) => settle(cmd, (c) => c.resolve(value)),
    fail: (cmd, text) => settle(cmd, (c) => c.reject(text)),
    emit: (event, payload) =>
      act(() => {
        for (const handler of [...(listeners.get(event) || [])]) handler(payload)
      }),
  }
  async function settle(cmd, how) {
    const i = pending.findIndex((c) => c.cmd === cmd)
    if (i < 0) throw new Error(`no pending call of ${cmd}`)
    const [call] = pending.splice(i, 1)
    await act(async () => {
      how(call)
      await new Promise((r) => setTimeout(r, 0))
    })
  }
  window.__velmora = fake
  return fake
}

/** Lets pending promise callbacks and effects run. */
export function flush() {
  return act(() => new Promise((r) => setTimeout(r, 0)))
}

/**
 * A signed-in snapshot laid over the program's initial snapshot (the fixture that a C++ test keeps equal to
 * it), with `over` laid on top.
 */
export function snapshot(over = {}) {
  return {
    ...structuredClone(initialSnapshot),
    connexion: 'connecte',
    utilisateur: 'camille',
    appareil: 'pc-salon',
    hub_version: '1.4.0',
    ...over,
  }
}

// vi.waitFor's bound: its default second is too short for a loaded two-core machine.
export const settle = { timeout: 30_000 }
