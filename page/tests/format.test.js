import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { formatAge, formatSize } from '../src/format.js'

// In the expected texts, "\u202f" is the French digit-group separator; the space before the unit is plain.
describe('formatSize', () => {
  it.each([
    [0, '0 o'],
    [undefined, '0 o'],
    [null, '0 o'],
    ['12', '0 o'],
    [NaN, '0 o'],
    [950, '950 o'],
    [999, '999 o'],
    [1000, '1 Ko'],
    [1536, '1,5 Ko'],
    [1050, '1,1 Ko'],
    [9960, '10 Ko'],
    [10400, '10 Ko'],
    [999999, '1\u202f000 Ko'],
    [12345678, '12 Mo'],
    [1.5e9, '1,5 Go'],
    [1.504e9, '1,5 Go'],
    [5e9, '5 Go'],
    [2e15, '2\u202f000 To'],
    [1e18, '1\u202f000\u202f000 To'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatAge', () => {
  const now = Date.UTC(2026, 4, 20, 12, 0, 0) / 1000 // 20 May 2026, 14:00 in Paris
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(now * 1000)
  })
  afterEach(() => vi.useRealTimers())

  it.each([
    [-3600, "à l'instant"],
    [0, "à l'instant"],
    [59, "à l'instant"],
    [59.9, "à l'instant"],
    [60, 'il y a 1 min'],
    [3599, 'il y a 59 min'],
    [3600, 'il y a 1 h'],
    [86399, 'il y a 23 h'],
    [86400, '19 mai'],
  ])('%s seconds ago → %s', (ago, text) => {
    expect(formatAge(now - ago)).toBe(text)
  })

  it.each([
    // 2 Jan 23:30 UTC is already 3 Jan in Paris: the local zone decides the day.
    [Date.UTC(2026, 0, 2, 23, 30) / 1000, '3 janv.'],
    [Date.UTC(2024, 11, 25, 10, 0) / 1000, '25 déc.'],
  ])('older times are written as a local day and month without the year (%s → %s)', (time, text) => {
    expect(formatAge(time)).toBe(text)
  })

  it('gives no text for a missing time', () => {
    expect(formatAge(undefined)).toBe('')
    expect(formatAge('hier')).toBe('')
  })
})
