import { afterEach } from 'vitest'
import { cleanup } from '@testing-library/preact'

afterEach(() => {
  cleanup()
  if (typeof window !== 'undefined') delete window.__velmora
})
