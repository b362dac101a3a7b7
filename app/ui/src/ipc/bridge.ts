// The shell's global API object over WebKitGTK's script message handler.
// The page posts "id\ncommand\nargs"; the program answers through
// window.__halvern_reply(id, answer) with {"ok": value} or {"error": value},
// and pushes events through window.__halvern_event(name, payload).

export interface ShellApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<() => void>;
}

interface MessageHandler {
  postMessage(message: string): void;
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

declare global {
  interface Window {
    __HALVERN__?: ShellApi;
    __halvern_reply?: (id: number, answer: unknown) => void;
    __halvern_event?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: { halvern?: MessageHandler } };
  }
}

export function installWebKitBridge(w: Window = window): void {
  const handler = w.webkit?.messageHandlers?.halvern;
  if (!handler || w.__HALVERN__) return;
  let next = 1;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  w.__halvern_reply = (id, answer) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (answer !== null && typeof answer === "object" && "ok" in answer) {
      call.resolve((answer as { ok: unknown }).ok);
    } else if (answer !== null && typeof answer === "object" && "error" in answer) {
      call.reject((answer as { error: unknown }).error);
    } else {
      call.resolve(answer);
    }
  };
  w.__halvern_event = (name, payload) => {
    for (const callback of listeners.get(name) ?? []) callback(payload);
  };
  w.__HALVERN__ = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        handler.postMessage(`${id}\n${command}\n${JSON.stringify(args ?? {})}`);
      });
    },
    async listen(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(callback);
      return () => {
        set!.delete(callback);
      };
    },
  };
}
