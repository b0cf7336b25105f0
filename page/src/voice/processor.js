// The AudioWorklet processor "deepfilternet-processor": mono noise removal by the DeepFilterNet engine,
// one engine frame at a time, through an input ring and an output ring of four frames each. Bundled with
// the engine's WebAssembly bindings into one worklet module (see voice-build.js).
import {
  initSync,
  df_create,
  df_get_frame_length,
  df_process_frame,
  df_set_atten_lim,
} from 'virtual:deepfilternet-bindings'

const QUANTUM = 128

class Ring {
  constructor(capacity) {
    this.data = new Float32Array(capacity)
    this.read = 0
    this.size = 0
  }

  push(samples) {
    const cap = this.data.length
    for (let i = 0; i < samples.length; i++) {
      if (this.size === cap) {
        // full: the oldest sample gives way
        this.read = (this.read + 1) % cap
        this.size -= 1
      }
      this.data[(this.read + this.size) % cap] = samples[i]
      this.size += 1
    }
  }

  take(into, count) {
    const cap = this.data.length
    for (let i = 0; i < count; i++) into[i] = this.data[(this.read + i) % cap]
    this.read = (this.read + count) % cap
    this.size -= count
  }
}

class DeepFilterNetProcessor extends AudioWorkletProcessor {
  #ready = false
  #enabled = true
  #state = 0
  #frameLength = 0
  #input = null
  #output = null
  #work = null
  #quantum = new Float32Array(QUANTUM)

  constructor(options) {
    super()
    const opts = (options && options.processorOptions) || {}
    this.port.onmessage = (event) => this.#message(event.data)
    try {
      initSync(opts.wasmModule)
      const limit = typeof opts.attenuationLimit === 'number' ? opts.attenuationLimit : 100
      this.#state = df_create(new Uint8Array(0), limit)
      this.#frameLength = df_get_frame_length(this.#state)
      this.#input = new Ring(4 * this.#frameLength)
      this.#output = new Ring(4 * this.#frameLength)
      this.#work = new Float32Array(this.#frameLength)
      this.#ready = true;
    } catch {
      this.#ready = false;
    }
  }

  #message(data) {
    if (!data) return
    if (data.type === 'setAttenuationLimit' && typeof data.value === 'number') {
      if (this.#ready) df_set_atten_lim(this.#state, data.value)
    } else if (data.type === 'setEnabled') {
      this.#enabled = data.value !== false
    }
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0]
    if (!input || !outputs[0] || !outputs[0][0]) return true
    if (!this.#ready || !this.#enabled) {
      for (const output of outputs) for (const channel of output) channel.set(input)
      return true
    }
    this.#input.push(input)
    while (this.#input.size >= this.#frameLength) {
      this.#input.take(this.#work, this.#frameLength)
      this.#output.push(df_process_frame(this.#state, this.#work))
    }
    if (this.#output.size >= QUANTUM) {
      this.#output.take(this.#quantum, QUANTUM)
      for (const output of outputs) for (const channel of output) channel.set(this.#quantum)
    }
    return true
  }
}

registerProcessor('deepfilternet-processor', DeepFilterNetProcessor)
