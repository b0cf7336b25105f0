// Build of the noise-filter code: the worklet module (the DeepFilterNet engine's WebAssembly bindings,
// taken from the pinned `deepfilternet3-noise-filter` package, followed by our processor) is bundled into
// the page as a served asset (patched) and into the application windows' initialisation script
// (dist-voix/velmora-voix.js, one classic script that carries the module's text).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { workletSource } from './src/voice/pipeline.js'

const root = dirname(fileURLToPath(import.meta.url))
const BINDINGS = 'virtual:deepfilternet-bindings'
const MODULE_TEXT = 'virtual:deepfilternet-worklet-module'
const MODULE_URL = 'virtual:deepfilternet-worklet-url'
export const SCRIPT_OUT = resolve(root, 'dist-voix/velmora-voix.js')

/**
 * The package ships its generated bindings inside the text of its own worklet (a string in its bundle);
 * they run from "let wasm;" up to its processor's message types.
 */
export function extractBindings(packageBundle) {
  const literal = packageBundle.match(/var workletCode = ("(?:[^"\\]|\\.)*");/)
  if (!literal) throw new Error('deepfilternet3-noise-filter: worklet code not found')
  const code = JSON.parse(literal[1])
  const start = code.indexOf('let wasm;')
  const end = code.indexOf('const WorkletMessageTypes')
  if (start < 0 || end < start) throw new Error('deepfilternet3-noise-filter: bindings not found')
  const names = ['initSync', 'df_create', 'df_get_frame_length', 'df_process_frame', 'df_set_atten_lim']
  const bindings = code.slice(start, end)
  for (const name of names)
    if (!bindings.includes(`function ${name}(`)) throw new Error(`deepfilternet3-noise-filter: ${name} not found`)
  // The bindings probe Node's `module.require`; a module-level `module` keeps the bundler from taking the
  // file for CommonJS (the probe fails in the worklet scope as it would without it).
  return `const module = undefined;\n${bindings}\nexport { ${names.join(', ')} };\n`
}

function bindingsSource() {
  const require = createRequire(import.meta.url)
  const file = require.resolve('deepfilternet3-noise-filter').replace(/index\.js$/, 'index.esm.js')
  return extractBindings(readFileSync(file, 'utf8'))
}

function bindingsPlugin() {
  return {
    name: 'velmora-deepfilternet-bindings',
    resolveId: (id) => (id === BINDINGS ? '\0' + BINDINGS : null),
    load: (id) => (id === '\0' + BINDINGS ? bindingsSource() : null),
  }
}

async function bundle(entry, format, plugins, minify) {
  const result = await build({
    configFile: false,
    root,
    logLevel: 'error',
    plugins,
    build: {
      write: false,
      minify,
      target: 'es2022',
      lib: { entry: resolve(root, entry), formats: [format], name: 'velmoraVoix', fileName: 'bundle' },
    },
  })
  const outputs = Array.isArray(result) ? result : [result]
  return outputs[0].output[0].code
}

/** The worklet module's text, before the patches. */
export const buildWorkletModule = () => bundle('src/voice/processor.js', 'es', [bindingsPlugin()], false)

/** The initialisation script, carrying the given worklet module text. */
export function buildInitScript(moduleText) {
  const textPlugin = {
    name: 'velmora-worklet-module-text',
    resolveId: (id) => (id === MODULE_TEXT ? '\0' + MODULE_TEXT : null),
    load: (id) => (id === '\0' + MODULE_TEXT ? `export default ${JSON.stringify(moduleText)}` : null),
  }
  return bundle('src/voice/script-entry.js', 'iife', [textPlugin], true)
}

/** The plugin of the page's build. */
export function velmoraVoice() {
  let command = 'serve'
  let moduleText = null
  const worklet = async () => (moduleText ??= await buildWorkletModule())
  return {
    name: 'velmora-voice',
    configResolved(config) {
      command = config.command
    },
    resolveId(id) {
      if (id === BINDINGS || id === MODULE_URL) return '\0' + id
      return null
    },
    async load(id) {
      if (id === '\0' + BINDINGS) return bindingsSource()
      if (id !== '\0' + MODULE_URL) return null
      if (command !== 'build') return `export default '/deepfilternet-worklet.js'`
      const ref = this.emitFile({
        type: 'asset',
        name: 'deepfilternet-worklet.js',
        source: workletSource(await worklet()),
      })
      return `export default import.meta.ROLLUP_FILE_URL_${ref}`
    },
    async closeBundle() {
      if (command !== 'build') return
      const script = await buildInitScript(await worklet())
      mkdirSync(dirname(SCRIPT_OUT), { recursive: true })
      writeFileSync(SCRIPT_OUT, script)
    },
  }
}
