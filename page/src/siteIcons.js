import { shellCommands } from './bridge.js'

// Page-wide, for the life of the page: site icons by application URL, and the drawn icons to tell when
// the program refreshed one.

/** URL → pending answer of `icone_site` (a data URL, or null; an error counts as null). */
export const siteIconCache = new Map()

/** Callbacks of the icons drawn at the moment, each told the URL of every refreshed icon. */
export const iconRefreshListeners = new Set()

/** The site icon of a URL, asked of the program once; a null answer is forgotten so the next asks again. */
export function siteIcon(url) {
  let pending = siteIconCache.get(url)
  if (!pending) {
    pending = shellCommands.icone_site({ url }).then(
      (icon) => (typeof icon === 'string' ? icon : null),
      () => null,
    )
    siteIconCache.set(url, pending)
    pending.then((icon) => {
      if (icon === null && siteIconCache.get(url) === pending) siteIconCache.delete(url)
    })
  }
  return pending
}

/** The page-wide "icone-maj" handler: the icon of `url` changed in the program. */
export function iconRefreshed(url) {
  siteIconCache.delete(url)
  for (const listener of [...iconRefreshListeners]) listener(url)
}
