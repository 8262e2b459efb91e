import { Placeholder } from "../placeholder";

export function ApiKeysView() {
  return <Placeholder />;
}
