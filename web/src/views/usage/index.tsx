import { Placeholder } from "../placeholder";

export function UsageView() {
  return <Placeholder />;
}
