// Start-up: the theme before the first paint (the stylesheet hides the page until it is set),
// the language, then the frame.
import { render } from "preact";
import { App } from "./frame/App";
import { initLanguage } from "./i18n";
import { applyTheme, readTheme } from "./settings";

applyTheme(readTheme());
initLanguage();
const root = document.getElementById("root");
if (root) render(<App />, root);
