import { Placeholder } from "../placeholder";

export function ImagesView() {
  return <Placeholder />;
}
