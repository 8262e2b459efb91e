// Ending model flows the editor no longer holds. A failed destroy is retried after 25, 50 and
// 100 ms; a flow still waiting after that (or between tries) is tried again at once whenever the
// editor is about to discover, preview, write, import or export (`retryNow`).

export const MAX_ATTEMPTS = 4;
export const retryDelay = (attempts: number) => 25 * 2 ** (attempts - 1);

export interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

interface Pending {
  attempts: number;
  timer: unknown;
  running: boolean;
}

export class FlowDestroyer {
  private readonly pending = new Map<string, Pending>();

  constructor(
    private readonly destroy: (flowId: string) => Promise<unknown>,
    private readonly timers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  ) {}

  waiting(): string[] {
    return [...this.pending.keys()];
  }

  add(flowId: string | null | undefined): void {
    if (!flowId || this.pending.has(flowId)) return;
    this.pending.set(flowId, { attempts: 0, timer: null, running: false });
    this.attempt(flowId);
  }

  // Every waiting flow, tried once more now.
  retryNow(): void {
    for (const [id, entry] of this.pending) {
      if (entry.running) continue;
      if (entry.timer !== null) this.timers.clear(entry.timer);
      entry.timer = null;
      this.attempt(id);
    }
  }

  dispose(): void {
    for (const entry of this.pending.values()) if (entry.timer !== null) this.timers.clear(entry.timer);
  }

  private attempt(id: string): void {
    const entry = this.pending.get(id);
    if (!entry) return;
    entry.attempts += 1;
    entry.running = true;
    this.destroy(id).then(
      () => this.pending.delete(id),
      () => {
        entry.running = false;
        if (entry.attempts < MAX_ATTEMPTS) {
          entry.timer = this.timers.set(() => {
            entry.timer = null;
            this.attempt(id);
          }, retryDelay(entry.attempts));
        }
      },
    );
  }
}
