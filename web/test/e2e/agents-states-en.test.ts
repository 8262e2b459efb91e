// The agents view's states on the page in English, each saved as a screenshot.
import { after } from "node:test";
import { closeBrowser } from "./harness";
import { checkAgentStates } from "./agentsStates";

after(closeBrowser);
checkAgentStates("en");
