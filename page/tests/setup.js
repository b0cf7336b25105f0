import { afterEach } from 'vitest'
import { cleanup } from '@testing-library/preact'

afterEach(() => {
  cleanup()
  delete window.__velmora
})
