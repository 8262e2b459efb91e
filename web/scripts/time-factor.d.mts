export const DEFAULT_TIME_FACTOR: number;
export function timeFactor(env?: Record<string, string | undefined>): number;
export function scaled(quietMs: number, env?: Record<string, string | undefined>): number;
