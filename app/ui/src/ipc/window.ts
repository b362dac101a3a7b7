// The shell's window module: the current window's label, and the calls the
// windows are allowed (dragging, showing, hiding, focus).
import { invokeCommand } from "./commands";

export const currentLabel = () => invokeCommand<string>("plugin:window|label");
export const startDragging = () => invokeCommand<void>("plugin:window|start_dragging");
export const showWindow = () => invokeCommand<void>("plugin:window|show");
export const hideWindow = () => invokeCommand<void>("plugin:window|hide");
export const setFocus = () => invokeCommand<void>("plugin:window|set_focus");
