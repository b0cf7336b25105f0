import { ignoreFailure, shellCommands } from './bridge.js'
import { domainEnding } from './brand.js'
import { Logo } from './look.jsx'

/** Shown while the PC is not signed in or a sign-in is under way; its progress comes through `st`. */
export function LoginScreen({ st }) {
  const waiting = st.connexion === 'connexion'
  return (
    <div class="login">
      <div class="card center">
        <div style={{ margin: '6px 0 22px' }}>
          <Logo taille={72} />
        </div>
        <h1>
          Velmora<span>{domainEnding}</span>
        </h1>
        <p class="mut">Connectez-vous avec votre compte Nextcloud de Velmora.</p>
        {st.erreur ? <div class="alert">{st.erreur}</div> : null}
        {waiting ? (
          <button type="button" class="primary big" disabled>
            En attente de la connexion…
          </button>
        ) : (
          <button type="button" class="primary big" onClick={() => ignoreFailure(shellCommands.connexion())}>
            Se connecter
          </button>
        )}
        {waiting ? (
          <p class="small mut">Une fenêtre s'est ouverte : connectez-vous, puis cliquez sur « Autoriser ».</p>
        ) : null}
      </div>
    </div>
  )
}
