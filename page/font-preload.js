// The page's font faces are fetched as soon as the document is read, beside its script and style sheet.
// Without this they are known only once the style sheet is parsed and fetched once the script has run,
// and the first screen's text waits for them.
export function fontPreload() {
  return {
    name: 'velmora-font-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        return preloadTags(ctx.bundle ?? {})
      },
    },
  }
}

/** One preload per WOFF2 face in the bundle, in CORS mode as the style sheet's own fetch, so it is reused. */
export function preloadTags(bundle) {
  return Object.values(bundle)
    .filter((chunk) => chunk.type === 'asset' && chunk.fileName.endsWith('.woff2'))
    .map((chunk) => chunk.fileName)
    .sort()
    .map((fileName) => ({
      tag: 'link',
      attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: true, href: `/${fileName}` },
      injectTo: 'head',
    }))
}
