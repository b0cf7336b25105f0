// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, expect, it } from 'vitest'
import { build } from 'vite'
import { fontPreload } from '../font-preload.js'

let dir = null
afterEach(() => {
  if (dir) rmSync(dir, { recursive: true, force: true })
  dir = null
})

// A whole Vite build, which on a loaded machine takes longer than Vitest's 5 s
// default for a unit test: its own bound, within the page tests' 300 s.
const buildBound = 180_000

it('preloads, in CORS mode, the very WOFF2 files that the built style sheet asks for, and nothing else', async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-preload-'))
  const file = (name, text) => writeFileSync(join(dir, name), text)
  file('index.html', '<!doctype html><html><head><script type="module" src="/main.js"></script></head><body></body></html>')
  file('main.js', "import './faces.css'\n")
  file(
    'faces.css',
    ['400', '600']
      .map(
        (w) =>
          `@font-face{font-family:F;font-weight:${w};src:url(./f-${w}.woff2) format("woff2"),url(./f-${w}.woff) format("woff")}`,
      )
      .join('\n') + '\nbody{font-family:F}\n',
  )
  for (const w of ['400', '600']) {
    file(`f-${w}.woff2`, `woff2 face ${w}`)
    file(`f-${w}.woff`, `woff face ${w}`)
  }

  await build({
    configFile: false,
    root: dir,
    base: '/',
    logLevel: 'silent',
    plugins: [fontPreload()],
    build: { outDir: join(dir, 'out'), assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  })

  const out = join(dir, 'out')
  const css = readdirSync(join(out, 'assets')).find((n) => n.endsWith('.css'))
  const wanted = [...readFileSync(join(out, 'assets', css), 'utf8').matchAll(/url\(([^)]+\.woff2)\)/g)].map((m) => m[1])
  expect(wanted).toHaveLength(2)
  const html = readFileSync(join(out, 'index.html'), 'utf8')
  const preloads = [...html.matchAll(/<link [^>]*rel="preload"[^>]*>/g)].map((m) => m[0])
  expect(preloads).toHaveLength(2)
  for (const href of wanted)
    expect(preloads).toContain(`<link rel="preload" as="font" type="font/woff2" crossorigin href="${href}">`)
}, buildBound)
