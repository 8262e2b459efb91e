import { Placeholder } from "../placeholder";

export function SettingsView() {
  return <Placeholder />;
}
