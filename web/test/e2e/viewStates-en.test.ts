import { after } from "node:test";
import { closeBrowser } from "./harness";
import { checkStates } from "./viewStates";

after(closeBrowser);
checkStates("en");
