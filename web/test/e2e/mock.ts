// The stand-in for the shell's bridge, injected before the page's own script. It answers each
// command from a table of scripted replies (values, errors, delays, held replies) and records
// every call; tests deliver events through it. Runs inside the page, so it is self-contained.

export type Scripted =
  | { value: unknown; delay?: number }
  | { error: unknown; delay?: number }
  | { hold: true };

// A command's reply, or a list of replies used in turn (the last one repeats).
export type ReplyTable = Record<string, Scripted | Scripted[]>;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export interface MockSetup {
  replies: ReplyTable;
  storage: Record<string, string>;
}

export interface MockApi {
  calls: MockCall[];
  violations: string[];
  set(cmd: string, reply: Scripted | Scripted[]): void;
  emit(event: string, payload: unknown): number;
  release(cmd: string, reply: { value: unknown } | { error: unknown }): boolean;
  held(cmd: string): number;
  listeners(event: string): number;
}

declare global {
  interface Window {
    __mock: MockApi;
  }
}

export function installMock(setup: MockSetup): void {
  for (const [key, value] of Object.entries(setup.storage)) {
    try {
      if (!sessionStorage.getItem("__mock.storage.done")) localStorage.setItem(key, value);
    } catch {
      // a page without storage runs on defaults
    }
  }
  try {
    sessionStorage.setItem("__mock.storage.done", "1");
  } catch {
    // as above
  }

  const replies: Record<string, Scripted[]> = {};
  const set = (cmd: string, reply: Scripted | Scripted[]) => {
    replies[cmd] = Array.isArray(reply) ? [...reply] : [reply];
  };
  for (const [cmd, reply] of Object.entries(setup.replies)) set(cmd, reply);

  const calls: MockCall[] = [];
  const violations: string[] = [];
  const listeners = new Map<string, Set<(message: { event: string; payload: unknown }) => void>>();
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>();
  const copy = (value: unknown) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  const invoke = (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args: copy(args ?? {}), at: Date.now() });
    const list = replies[cmd];
    if (!list || list.length === 0) return Promise.reject(`unknown command: ${cmd}`);
    const reply = list.length > 1 ? list.shift()! : list[0]!;
    if ("hold" in reply) {
      return new Promise((resolve, reject) => {
        const queue = pending.get(cmd) ?? [];
        queue.push({ resolve, reject });
        pending.set(cmd, queue);
      });
    }
    const settle = () => ("error" in reply ? Promise.reject(copy(reply.error)) : Promise.resolve(copy(reply.value)));
    if (!reply.delay) return settle();
    return new Promise((resolve) => setTimeout(resolve, reply.delay)).then(settle);
  };

  const listen = (event: string, handler: (message: { event: string; payload: unknown }) => void) => {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = (message: { event: string; payload: unknown }) => handler(message);
    set.add(entry);
    return Promise.resolve(() => {
      set!.delete(entry);
    });
  };

  const api: MockApi = {
    calls,
    violations,
    set,
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return 0;
      for (const entry of [...set]) entry({ event, payload: copy(payload) });
      return set.size;
    },
    release(cmd, reply) {
      const queue = pending.get(cmd);
      const next = queue?.shift();
      if (!next) return false;
      if ("error" in reply) next.reject(copy(reply.error));
      else next.resolve(copy(reply.value));
      return true;
    },
    held: (cmd) => pending.get(cmd)?.length ?? 0,
    listeners: (event) => listeners.get(event)?.size ?? 0,
  };
  Object.defineProperty(window, "__mock", { value: api });
  Object.defineProperty(window, "quorlane", { value: Object.freeze({ invoke, listen }) });
}
