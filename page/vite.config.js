import { defineConfig } from 'vite'
import { fontPreload } from './font-preload.js'
import { velmoraVoice } from './voice-build.js'

// Time-dependent formatting is tested in one fixed zone; forked test workers inherit it.
process.env.TZ = 'Europe/Paris'

// The brand shows the platform domain's last label dimmed after the product name.
const domain = process.env.VELMORA_DOMAIN || 'velmora.cloud'
const domainEnding = domain.includes('.') ? domain.slice(domain.lastIndexOf('.')) : ''
// The launcher distribution host (the noise-filter assets live under it).
const distUrl = process.env.VELMORA_DIST_URL || 'https://dl.velmora.cloud'

export default defineConfig({
  base: '/',
  plugins: [velmoraVoice(), fontPreload()],
  define: {
    __DOMAIN_ENDING__: JSON.stringify(domainEnding),
    __DIST_URL__: JSON.stringify(distUrl),
  },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts must stay files: the program serves each asset from its own table.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
    setupFiles: ['tests/setup.js'],
    pool: 'forks',
    // Bounds, not expectations: a whole page rendered in jsdom on a loaded two-core machine takes seconds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
