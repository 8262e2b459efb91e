import { Placeholder } from "../placeholder";

export function AgentsView() {
  return <Placeholder />;
}
