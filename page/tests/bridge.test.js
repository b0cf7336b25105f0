import { describe, expect, it } from 'vitest'
import { callCommand, errorText, listenEvent, openDialog, shellCommands } from '../src/bridge.js'
import { commandNames } from '../src/commandNames.js'
import { installFakeBridge } from './fakeBridge.js'

describe('errorText', () => {
  it.each([
    ['Command x not found', 'Command x not found'],
    [new Error('échec réseau'), 'échec réseau'],
    [{ code: 3 }, '{"code":3}'],
    [undefined, 'erreur inconnue'],
    [42, '42'],
  ])('%j → %s', (err, text) => {
    expect(errorText(err)).toBe(text)
  })
})

describe('callCommand', () => {
  it('rejects with the error text whatever the program threw', async () => {
    window.__velmora = { invoke: () => Promise.reject(new Error('argument invalide')) }
    await expect(callCommand('autostart', { actif: 1 })).rejects.toBe('argument invalide')
    window.__velmora = {
      invoke: () => {
        throw new TypeError('postMessage indisponible')
      },
    }
    await expect(callCommand('etat')).rejects.toBe('postMessage indisponible')
    delete window.__velmora
    await expect(callCommand('etat')).rejects.toMatch(/launcher/)
  })

  it('resolves a result of nothing as null', async () => {
    window.__velmora = { invoke: () => Promise.resolve(undefined) }
    await expect(callCommand('deconnexion')).resolves.toBeNull()
  })
})

describe('shellCommands', () => {
  const appli = { id: 'notes', nom: 'Notes', type: 'web', url: 'https://notes.velmora.cloud' }
  it.each([
    ['etat', undefined, {}],
    ['enregistrer_reglages', { reglages: { hub_url: '' } }, { reglages: { hub_url: '' } }],
    ['marquer_lues', { ids: 'tout' }, { ids: 'tout' }],
    ['ouvrir_appli', { appli }, { appli }],
    ['icone_site', { url: appli.url }, { url: appli.url }],
    ['autostart', { actif: true }, { actif: true }],
  ])('%s sends its own name and its arguments', (cmd, args, sent) => {
    const bridge = installFakeBridge()
    shellCommands[cmd](args)
    expect(bridge.sent(cmd)).toEqual([{ cmd, args: sent }])
  })

  it('has one method per program command, named as the command', () => {
    expect(Object.keys(shellCommands)).toEqual([...commandNames])
    expect(commandNames).toHaveLength(21)
  })
})

describe('listenEvent and openDialog', () => {
  it('hands the handler {payload} and resolves to the unsubscribe function', async () => {
    const bridge = installFakeBridge()
    const seen = []
    const stop = await listenEvent('icone-maj', (e) => seen.push(e))
    await bridge.emit('icone-maj', 'https://notes.velmora.cloud')
    await bridge.emit('reglages-change', undefined)
    stop()
    await bridge.emit('icone-maj', 'https://autre.velmora.cloud')
    expect(seen).toEqual([{ payload: 'https://notes.velmora.cloud' }])
  })

  it('gives the chosen folder or null', async () => {
    window.__velmora = { openDialog: (o) => Promise.resolve(o.title === 'Choisir' ? '/home/camille/Sauvegarde' : null) }
    await expect(openDialog({ directory: true, title: 'Choisir' })).resolves.toBe('/home/camille/Sauvegarde')
    await expect(openDialog({ directory: true, title: 'Annuler' })).resolves.toBeNull()
  })
})
