// Screenshot harness only: serves page/dist on 127.0.0.1 (a free port, printed on the first line) under the
// program's content-security policy, with the fake bridge and the screen scenarios added in front of the
// page's module.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const dist = join(here, '..', 'dist')
const policy =
  "default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; img-src 'self' https: data:; " +
  "style-src 'self' 'unsafe-inline'; media-src 'self' blob: mediastream:; connect-src 'self'"
const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff': 'application/font-woff',
  '.woff2': 'application/font-woff',
}

const server = createServer(async (req, res) => {
  try {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
    const harness = { '/__e2e/fake-bridge.js': 'fake-bridge.js', '/__e2e/screens.js': 'screens.js' }[path]
    if (harness) {
      res.writeHead(200, { 'content-type': 'text/javascript' })
      return res.end(await readFile(join(here, harness)))
    }
    if (path === '/__e2e/default-snapshot.json') {
      res.writeHead(200, { 'content-type': 'application/json' })
      return res.end(await readFile(join(here, '..', 'fixtures', 'default-snapshot.json')))
    }
    if (path.startsWith('/assets/') && !path.includes('..')) {
      const body = await readFile(join(dist, path))
      res.writeHead(200, { 'content-type': types[extname(path)] || 'application/octet-stream' })
      return res.end(body)
    }
    const doc = (await readFile(join(dist, 'index.html'), 'utf8')).replace(
      '<script type="module"',
      '<script src="/__e2e/fake-bridge.js"></script>\n    <script src="/__e2e/screens.js"></script>\n' +
        '    <script type="module"',
    )
    res.writeHead(200, { 'content-type': 'text/html', 'content-security-policy': policy })
    res.end(doc)
  } catch {
    res.writeHead(404)
    res.end()
  }
})

server.listen(0, '127.0.0.1', () => {
  console.log(server.address().port)
})
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.close(() => process.exit(0)))
