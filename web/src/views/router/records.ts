// Records the router view reads: the poll snapshot's as the page client types them, and the
// listen configuration.
export type { PollError, PollSnapshot, RouterHealth, RouterStatus } from "../../client";

export interface ListenConfig {
  listen_addr: string;
  factory_default: string;
  overridden: boolean;
}
