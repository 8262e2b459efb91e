import { Placeholder } from "../placeholder";

export function RouterView() {
  return <Placeholder />;
}
