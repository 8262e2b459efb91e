// Records the router view reads, as the back end writes them.

export interface RouterStatus {
  state: string;
  owner?: string;
  listen_addr?: string;
  pid?: number;
  last_error?: string;
  recent_logs?: string[];
  manager_stage?: string;
  manager_code?: string;
}

export interface RouterHealth {
  status: string;
  checked_at: string;
}

export interface PollError {
  code: string;
  stage?: string;
}

export interface PollSnapshot {
  revision: number;
  status: RouterStatus | null;
  health: RouterHealth | null;
  health_stale: boolean;
  status_error: PollError | null;
  health_error: PollError | null;
  release_observation: { state: string } | null;
}

export interface ListenConfig {
  listen_addr: string;
  factory_default: string;
  overridden: boolean;
}
