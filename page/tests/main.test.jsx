import { afterEach, expect, it } from 'vitest'
import { installFakeBridge } from './fakeBridge.js'

afterEach(() => {
  delete document.fonts
  document.getElementById('root')?.remove()
})

// The first import of the whole page's script (every screen, compiled on the
// fly) takes longer than Vitest's 5 s default on a loaded machine.
const importBound = 60_000

it('asks for every font face as the script starts, and a face that fails to load is no error', async () => {
  const bridge = installFakeBridge()
  const asked = []
  const face = (weight, fails) => ({
    load() {
      asked.push(weight)
      return fails ? Promise.reject(new DOMException('NetworkError')) : Promise.resolve(this)
    },
  })
  const faces = [face(400), face(500, true), face(600)]
  // jsdom has no FontFaceSet: a stand-in with the one method the script uses.
  document.fonts = { forEach: (fn) => faces.forEach(fn) }
  const root = document.body.appendChild(document.createElement('div'))
  root.id = 'root'

  await import('../src/main.jsx')
  expect(asked).toEqual([400, 500, 600])
  // Before any snapshot arrives: the faces were asked for while the page still waits for it.
  expect(bridge.sent('etat')).toHaveLength(1)
  expect(root.innerHTML).toBe('')
  await new Promise((r) => setTimeout(r, 0))
}, importBound)
