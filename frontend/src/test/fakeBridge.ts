// An in-memory stand-in for the shell's bridge: commands answer from a table of handlers,
// events are delivered with `emit`, and every call is recorded.
import type { MireloBridge, UnlistenFn } from "../api";

export type Handler = (args: unknown) => unknown;

export interface Call {
  command: string;
  args: unknown;
}

/** Resolves or rejects later, under the test's control. */
export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** Events whose `listen` stays pending until `releaseListen` is called. */
  private heldListens = new Map<string, Array<() => void>>();

  /** A command answers with `answer(args)`; a thrown value or a rejected promise is the rejection. */
  on(command: string, answer: Handler): this {
    this.handlers.set(command, answer);
    return this;
  }

  /** Answers with a fixed value. */
  answer(command: string, value: unknown): this {
    return this.on(command, () => value);
  }

  /** Rejects with the given text, as the back end does. */
  reject(command: string, text: string): this {
    return this.on(command, () => Promise.reject(text));
  }

  holdListen(event: string): this {
    this.heldListens.set(event, []);
    return this;
  }

  releaseListen(event: string): void {
    const pending = this.heldListens.get(event) ?? [];
    this.heldListens.delete(event);
    pending.forEach((go) => go());
  }

  callsOf(command: string): unknown[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown = null): void {
    [...(this.listeners.get(event) ?? [])].forEach((handler) => handler(payload));
  }

  readonly bridge: MireloBridge = {
    invoke: (command, args) => {
      this.calls.push({ command, args });
      const handler = this.handlers.get(command);
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (reason) {
        return Promise.reject(reason);
      }
    },
    listen: (event, handler) => {
      const attach = (): UnlistenFn => {
        let set = this.listeners.get(event);
        if (!set) this.listeners.set(event, (set = new Set()));
        const wrapped = (payload: unknown) => handler(payload);
        set.add(wrapped);
        return () => {
          this.listeners.get(event)?.delete(wrapped);
        };
      };
      const held = this.heldListens.get(event);
      if (held) return new Promise((resolve) => held.push(() => resolve(attach())));
      return Promise.resolve(attach());
    },
  };

  install(): this {
    window.__MIRELO__ = this.bridge;
    return this;
  }
}
