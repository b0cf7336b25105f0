// @vitest-environment node
// The worklet module as the build makes it (bindings of the pinned package + our processor, patched),
// run against the test engine compiled from WebAssembly text.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { beforeAll, describe, expect, it } from 'vitest'
import { workletSource } from '../src/voice/pipeline.js'
import { buildWorkletModule, extractBindings } from '../voice-build.js'

const WAT = new URL('../../tests/fixtures/voice/test-engine.wat', import.meta.url).pathname

let source = ''
let engine = null

beforeAll(async () => {
  source = workletSource(await buildWorkletModule())
  const out = join(mkdtempSync(join(tmpdir(), 'velmora-engine-')), 'engine.wasm')
  execFileSync('wat2wasm', [WAT, '-o', out])
  engine = await WebAssembly.compile(readFileSync(out))
}, 60000)

/** Loads the module in a scope of its own and builds one processor. */
function processor(processorOptions) {
  const registered = {}
  class AudioWorkletProcessor {
    constructor() {
      this.port = { posted: [], onmessage: null, postMessage: (m) => this.port.posted.push(m) }
    }
  }
  new Function('AudioWorkletProcessor', 'registerProcessor', source)(AudioWorkletProcessor, (name, cls) => {
    registered[name] = cls
  })
  const Processor = registered['deepfilternet-processor']
  return new Processor({ processorOptions })
}

/** Runs `quanta` render quanta of a constant input; answers the outputs. */
function render(p, quanta, value = 0.5) {
  const outs = []
  for (let q = 0; q < quanta; q++) {
    const output = [new Float32Array(128), new Float32Array(128)]
    expect(p.process([[new Float32Array(128).fill(value)]], [output])).toBe(true)
    outs.push(output)
  }
  return outs
}

describe('worklet module', () => {
  it('starts the engine, says so, and sends each frame through it with the limit as gain', () => {
    const p = processor({ wasmModule: engine, attenuationLimit: 70 })
    expect(p.port.posted).toEqual([{ type: 'velmora-pret' }])
    // 480-sample frames: nothing comes out before the first frame is complete
    const first = render(p, 4)
    expect(first.slice(0, 3).every(([left]) => left.every((s) => s === 0))).toBe(true)
    for (const channel of first[3]) expect(channel[0]).toBeCloseTo(0.35, 6)
    p.port.onmessage({ data: { type: 'setAttenuationLimit', value: 30 } })
    const later = render(p, 12)
    expect(later.at(-1)[0][127]).toBeCloseTo(0.15, 6)
    p.port.onmessage({ data: { type: 'setEnabled', value: false } })
    expect(render(p, 1)[0][1][5]).toBe(0.5)
    p.port.onmessage({ data: { type: 'setEnabled', value: 0 } })
    expect(render(p, 12).at(-1)[0][0]).toBeCloseTo(0.15, 6)
  })

  it('defaults the limit to 100', () => {
    const p = processor({ wasmModule: engine })
    expect(render(p, 4)[3][0][0]).toBeCloseTo(0.5, 6)
  })

  it('reports a failed start and passes the sound through', () => {
    const p = processor({ wasmModule: 'not a module' })
    expect(p.port.posted).toHaveLength(1)
    expect(p.port.posted[0].type).toBe('velmora-erreur')
    expect(typeof p.port.posted[0].value).toBe('string')
    expect(p.port.posted[0].value.length).toBeGreaterThan(0)
    expect(render(p, 1, 0.25)[0][0][0]).toBe(0.25)
    expect(p.process([[]], [[new Float32Array(128)]])).toBe(true)
  })

  it('refuses a package bundle whose bindings moved', () => {
    expect(() => extractBindings('var workletCode = "(function(){})()";')).toThrow(/bindings not found/)
    expect(() => extractBindings('export {}')).toThrow(/worklet code not found/)
  })
})
