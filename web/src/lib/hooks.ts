import { useEffect, useRef } from "preact/hooks";
import type { Unlisten } from "../bridge";

// Subscribes while the component is mounted; a subscription that resolves after the component
// went away is ended at once, and events arriving after that are not handled.
export function useSubscription<T>(
  subscribe: (handler: (payload: T) => void) => Promise<Unlisten>,
  handler: (payload: T) => void,
  onSubscribed?: () => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  const ready = useRef(onSubscribed);
  ready.current = onSubscribed;
  useEffect(() => {
    let live = true;
    let stop: Unlisten | null = null;
    subscribe((payload) => {
      if (live) latest.current(payload);
    }).then(
      (unlisten) => {
        if (!live) {
          unlisten();
          return;
        }
        stop = unlisten;
        ready.current?.();
      },
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
    // The subscription lasts for the component's life.
  }, []);
}

// A counter for guarding replies: `next()` starts a request, `isLatest(n)` tells whether its
// reply still counts (it stops counting once the component is gone).
export function useGeneration(): { next: () => number; isLatest: (n: number) => boolean } {
  const state = useRef({ value: 0, live: true });
  useEffect(() => {
    state.current.live = true;
    return () => {
      state.current.live = false;
    };
  }, []);
  return useRef({
    next: () => ++state.current.value,
    isLatest: (n: number) => state.current.live && n === state.current.value,
  }).current;
}
