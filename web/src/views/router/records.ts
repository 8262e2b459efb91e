// Records the router view reads, as the back end writes them (an absent key may also come as null).

export interface RouterStatus {
  state: string;
  owner?: string | null;
  listen_addr?: string | null;
  pid?: number | null;
  last_error?: string | null;
  recent_logs?: string[] | null;
  manager_stage?: string | null;
  manager_code?: string | null;
}

export interface RouterHealth {
  status: string;
  checked_at: string;
}

export interface PollError {
  code: string;
  stage?: string | null;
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
