// The page's own pipeline (the microphone test): the worklet comes as a built asset of the page, since
// the page's security policy refuses scripts from Blob URLs.
import workletUrl from 'virtual:deepfilternet-worklet-url'
import { createPipeline, urlWorkletLoader } from './pipeline.js'

// The noise-filter assets base: the launcher distribution host followed by "/voix".
export const ASSETS_BASE = `${__DIST_URL__}/voix`

export const pagePipeline = createPipeline({
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
  addWorklet: urlWorkletLoader(workletUrl),
})
