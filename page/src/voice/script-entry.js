// The application windows' initialisation script: one self-contained classic script.
import workletModule from 'virtual:deepfilternet-worklet-module'
import { install } from './script.js'

install(window, workletModule)
