// The one module that touches the shell's bridge: `window.quorlane.invoke` answers a command
// with its JSON result or rejects with the command's error value; `window.quorlane.listen`
// calls a handler with {event, payload} for every event of that name and resolves with a
// function that stops listening.

export type Unlisten = () => void;

interface ShellEvent {
  event: string;
  payload: unknown;
}

interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    quorlane?: ShellBridge;
  }
}

function shell(): ShellBridge {
  const bridge = window.quorlane;
  if (!bridge) throw new Error("the shell bridge is missing");
  return bridge;
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return shell().invoke(command, args ?? {}) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return shell().listen(event, (message) => handler(message.payload as T));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The code of a command's error value: only an object with a text `code` has one.
export function errorCode(error: unknown): string | undefined {
  if (typeof error === "object" && error !== null && "code" in error) {
    const code = (error as { code: unknown }).code;
    if (typeof code === "string") return code;
  }
  return undefined;
}

// What a command's error value names beside its code: a path and the rule broken there, and, for
// a rule that judges the path beside a second place, that place.
export interface ErrorDetails {
  path: string;
  rule: string;
  other?: string;
}

// The details of a command's error value: only an object whose `details` holds a text `path` and
// a text `rule` has them (and a text `other`, when it holds one).
export function errorDetails(error: unknown): ErrorDetails | undefined {
  if (typeof error !== "object" || error === null || !("details" in error)) return undefined;
  const details = (error as { details: unknown }).details;
  if (typeof details !== "object" || details === null) return undefined;
  const { path, rule, other } = details as { path?: unknown; rule?: unknown; other?: unknown };
  if (typeof path !== "string" || typeof rule !== "string") return undefined;
  return typeof other === "string" ? { path, rule, other } : { path, rule };
}
