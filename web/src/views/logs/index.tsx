import { Placeholder } from "../placeholder";

export function LogsView() {
  return <Placeholder />;
}
