import { describe, expect, it } from 'vitest'
import { iconRefreshListeners, iconRefreshed, siteIcon, siteIconCache } from '../src/siteIcons.js'
import { flush, installFakeBridge } from './fakeBridge.js'

describe('site icon cache', () => {
  it('asks once per URL, forgets a null answer, and drops an entry on "icone-maj"', async () => {
    const bridge = installFakeBridge()
    const url = 'https://notes.velmora.cloud'
    const first = siteIcon(url)
    expect(siteIcon(url)).toBe(first)
    await bridge.fail('icone_site', 'pas d’icône')
    await expect(first).resolves.toBeNull()
    expect(siteIconCache.has(url)).toBe(false)

    const second = siteIcon(url)
    await bridge.answer('icone_site', 'data:image/png;base64,AAAA')
    await expect(second).resolves.toBe('data:image/png;base64,AAAA')
    siteIcon(url)
    expect(bridge.sent('icone_site')).toHaveLength(2)

    const told = []
    const listener = (u) => told.push(u)
    iconRefreshListeners.add(listener)
    iconRefreshed(url)
    iconRefreshListeners.delete(listener)
    expect(told).toEqual([url])
    expect(siteIconCache.has(url)).toBe(false)
    await flush()
  })
})
