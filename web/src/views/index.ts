// The views by id, in sidebar order.
import type { ComponentType } from "preact";
import type { ViewId } from "../frame/context";
import { RouterView } from "./router";
import { AgentsView } from "./agents";
import { ApiKeysView } from "./apiKeys";
import { UsageView } from "./usage";
import { ImagesView } from "./images";
import { LogsView } from "./logs";
import { SettingsView } from "./settings";

export const VIEWS: Readonly<Record<ViewId, ComponentType>> = {
  router: RouterView,
  agents: AgentsView,
  "api-keys": ApiKeysView,
  usage: UsageView,
  images: ImagesView,
  logs: LogsView,
  settings: SettingsView,
};
