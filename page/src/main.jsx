import '@fontsource/jetbrains-mono/latin-400.css'
import '@fontsource/jetbrains-mono/latin-500.css'
import '@fontsource/jetbrains-mono/latin-600.css'
import './style.css'
import { render } from 'preact'
import { listenEvent } from './bridge.js'
import { iconRefreshed } from './siteIcons.js'
import { PageRoot } from './PageRoot.jsx'

listenEvent('icone-maj', (e) => {
  if (typeof e.payload === 'string') iconRefreshed(e.payload)
}).catch(() => {})

// Without a request the faces load only once the first screen is laid out, after the snapshot's
// round trip; asking now overlaps their loading with that wait.
if (document.fonts) document.fonts.forEach((face) => face.load().catch(() => {}))

render(<PageRoot />, document.getElementById('root'))
