// Small stand-ins for browser objects, for unit tests that run in Node.

export class MemoryStorage {
  private readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

/** A document with no elements: code that looks elements up finds none. */
export function installFakeDocument(): void {
  (globalThis as Record<string, unknown>).document = {
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
  };
}
