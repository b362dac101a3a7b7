// Imported first, so that the shell's object exists before the command client loads.
import { installWebKitBridge } from "./bridge";

installWebKitBridge();
