// Records the router view reads, as the back end writes them (an absent key may also come as null).
export type { ListenConfig, PollError, PollSnapshot, RouterHealth, RouterStatus } from "../../client";
