import { vi } from "vitest";

// The shell's object with scripted answers: a function of the arguments, a
// value, or a rejection; every call is kept.
export type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

export function installShell(answers: Record<string, Answer> = {}) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const invoke = vi.fn((command: string, args?: Record<string, unknown>) => {
    const answer = answers[command];
    if (typeof answer === "function") {
      try {
        return Promise.resolve((answer as (a: unknown) => unknown)(args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if (answer instanceof Error) return Promise.reject(answer.message);
    return Promise.resolve(answer ?? null);
  });
  const listen = vi.fn(async (event: string, callback: (payload: unknown) => void) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => set!.delete(callback);
  });
  window.__HALVERN__ = { invoke, listen };
  const calls = (command: string) => invoke.mock.calls.filter(([c]) => c === command).map(([, a]) => a);
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb(payload));
  return { invoke, listen, calls, emit, answers };
}

export const refuse = (code: string) => () => {
  throw code;
};
