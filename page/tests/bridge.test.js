import { describe, expect, it } from 'vitest'
import { callCommand, errorText, listenEvent, openDialog, shellCommands } from '../src/bridge.js'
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
    ['etat', [], 'etat', {}],
    ['reglages', [], 'reglages', {}],
    ['enregistrer', [{ hub_url: '' }], 'enregistrer_reglages', { reglages: { hub_url: '' } }],
    ['connexion', [], 'connexion', {}],
    ['deconnexion', [], 'deconnexion', {}],
    ['catalogue', [], 'catalogue', {}],
    ['moi', [], 'moi', {}],
    ['notifications', [], 'notifications', {}],
    ['marquerLues', ['tout'], 'marquer_lues', { ids: 'tout' }],
    ['ouvrir', [appli], 'ouvrir_appli', { appli }],
    ['iconeSite', [appli.url], 'icone_site', { url: appli.url }],
    ['installerAppli', [appli], 'installer_appli', { appli }],
    ['desinstallerAppli', ['notes'], 'desinstaller_appli', { id: 'notes' }],
    ['applisInstallees', [], 'applis_installees', {}],
    ['liberer', [], 'liberer_sauvegarde', {}],
    ['autostartEtat', [], 'autostart_etat', {}],
    ['autostart', [true], 'autostart', { actif: true }],
    ['verifierMaj', [], 'verifier_mise_a_jour', {}],
    ['installerMaj', [], 'installer_mise_a_jour', {}],
    ['admin', [], 'ouvrir_admin', {}],
    ['journaux', [], 'ouvrir_journaux', {}],
  ])('%s calls %s', (method, args, cmd, sent) => {
    const bridge = installFakeBridge()
    shellCommands[method](...args)
    expect(bridge.sent(cmd)).toEqual([{ cmd, args: sent }])
  })

  it('has exactly the 21 program commands', () => {
    expect(Object.keys(shellCommands)).toHaveLength(21)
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
