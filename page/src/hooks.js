import { useEffect, useRef } from 'preact/hooks'
import { listenEvent } from './bridge.js'

/**
 * Subscribes to a program event while the calling component is drawn. The latest handler is used, and an
 * occurrence that arrives after the component went away is dropped.
 */
export function useEvent(event, handler) {
  const current = useRef(handler)
  current.current = handler
  useEffect(() => {
    let live = true
    let unlisten = null
    listenEvent(event, (e) => {
      if (live) current.current(e)
    }).then(
      (stop) => {
        if (live) unlisten = stop
        else stop()
      },
      () => {},
    )
    return () => {
      live = false
      if (unlisten) unlisten()
    }
  }, [event])
}

/** A ref that reads true while the component is drawn, so late answers can be dropped. */
export function useDrawn() {
  const drawn = useRef(false)
  useEffect(() => {
    drawn.current = true
    return () => {
      drawn.current = false
    }
  }, [])
  return drawn
}
