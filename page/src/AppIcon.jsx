import { useEffect, useRef, useState } from 'preact/hooks'
import { useDrawn } from './hooks.js'
import { iconRefreshListeners, siteIcon } from './siteIcons.js'

const catalogueIconOf = (appli) =>
  typeof appli.icone === 'string' && (appli.icone.startsWith('https://') || appli.icone.startsWith('data:image/'))
    ? appli.icone
    : null

const siteKeyOf = (appli) =>
  typeof appli.url === 'string' && (appli.url.startsWith('http://') || appli.url.startsWith('https://'))
    ? appli.url
    : null

/**
 * A tile's icon: the catalogue's own icon, else the site icon the program caches, else the name's first
 * letter. Only the newest lookup of a tile may set its image.
 */
export function AppIcon({ appli }) {
  const catalogueIcon = catalogueIconOf(appli)
  const siteKey = siteKeyOf(appli)
  const [source, setSource] = useState(catalogueIcon)
  const [failed, setFailed] = useState(false)
  const [refresh, setRefresh] = useState(0)
  const drawn = useDrawn()
  const lookup = useRef(0)

  useEffect(() => {
    const told = (url) => {
      if (url === siteKey) setRefresh((n) => n + 1)
    }
    iconRefreshListeners.add(told)
    return () => iconRefreshListeners.delete(told)
  }, [siteKey])

  const askSite = () => {
    const mine = ++lookup.current
    siteIcon(siteKey).then((icon) => {
      if (!drawn.current || mine !== lookup.current) return
      if (typeof icon === 'string') {
        setSource(icon)
        setFailed(false)
      } else {
        setFailed(true)
      }
    })
  }

  useEffect(() => {
    if (catalogueIcon) {
      lookup.current += 1
      setSource(catalogueIcon)
      setFailed(false)
    } else if (siteKey) {
      askSite()
    } else {
      lookup.current += 1
      setFailed(true)
    }
  }, [catalogueIcon, siteKey, refresh])

  const loadFailed = (e) => {
    if (e.currentTarget.getAttribute('src') === catalogueIcon && siteKey) askSite()
    else setFailed(true)
  }

  if (source && !failed) return <img class="appico" src={source} alt="" onError={loadFailed} />
  const name = typeof appli.nom === 'string' ? appli.nom : ''
  return <span class="appico letter">{failed ? (Array.from(name)[0] || '').toUpperCase() : ''}</span>
}
