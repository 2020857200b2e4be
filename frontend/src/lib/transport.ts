// How the page reaches the launcher. In a browser every request is an ordinary one carrying the
// launcher's secret; in the program's window, requests that send a body or change state go
// through the bound methods (which carry no headers) and reads stay ordinary requests.
import { asValue, CHOSEN_FILE_HEADER, type BoundMethods, type BridgeReply } from "./bridge";

export const REQUEST_LIMIT_MS = 15000;

// What a request that passed its time limit fails with; `name` is what did not answer (an
// address, or the launcher itself).
export class TimedOut extends Error {
  constructor(readonly what: string, readonly limitMs: number = REQUEST_LIMIT_MS) {
    super(timeoutText(what, limitMs));
    this.name = "TimedOut";
  }
}

export function timeoutText(name: string, limitMs: number = REQUEST_LIMIT_MS): string {
  return `${name} did not answer within ${Math.round(limitMs / 1000)} s`;
}

// What the launcher's own requests name when they time out.
export const LAUNCHER_NAME = "Varnic Connect";

// A reply with a status outside 2xx; the notice shows what its body says.
export class HttpError extends Error {
  constructor(readonly status: number, readonly body: string) {
    super(`HTTP ${status}`);
    this.name = "HttpError";
  }
}

export interface Reply {
  status: number;
  body: string;
}

// One fetch with the time limit over the whole exchange, body included. `name` is what a time-out
// names.
async function limitedFetch<T>(url: string, init: RequestInit, read: (r: Response) => Promise<T>, name: string,
  limitMs: number = REQUEST_LIMIT_MS): Promise<T> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limitMs);
  try {
    const response = await fetch(url, { ...init, signal: abort.signal });
    return await read(response);
  } catch (err) {
    if (abort.signal.aborted) throw new TimedOut(name, limitMs);
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

async function checked(response: Response): Promise<Reply> {
  const body = await response.text();
  if (response.status < 200 || response.status > 299) throw new HttpError(response.status, body);
  return { status: response.status, body };
}

// Bytes as URL-safe base64 with its trailing "=" signs.
export function base64Url(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_");
}

export type Body = string | Uint8Array | Blob | undefined;

export class Transport {
  constructor(readonly secret: string | null, readonly bridge: BoundMethods | null) {}

  get windowMode(): boolean {
    return this.bridge !== null;
  }

  private headers(contentType?: string, extra?: Record<string, string>): Record<string, string> {
    const h: Record<string, string> = { ...extra };
    if (this.secret !== null) h["Secret"] = this.secret;
    if (contentType) h["Content-Type"] = contentType;
    return h;
  }

  // An ordinary request of the page to the launcher.
  async ordinary(method: string, path: string, body?: Body, contentType?: string, extra?: Record<string, string>,
    limitMs: number = REQUEST_LIMIT_MS): Promise<Reply> {
    return limitedFetch(path, { method, body, headers: this.headers(contentType, extra), credentials: "same-origin", cache: "no-store" },
      checked, LAUNCHER_NAME, limitMs);
  }

  async get(path: string): Promise<Reply> {
    return this.ordinary("GET", path);
  }

  // A request that sends a body or changes state. `contentType` applies in the browser only.
  // Bytes (a file the user chose, a downloaded bundle) go as an ordinary request in the window
  // as well: the window's door streams them to the launcher, where the bound methods would
  // carry them whole, as text, through the window's main thread.
  // `limitMs` bounds the request in a browser (the bound methods have no limit of their own).
  async send(method: string, path: string, body?: Body, contentType?: string, limitMs: number = REQUEST_LIMIT_MS): Promise<Reply> {
    if (!this.bridge) return this.ordinary(method, path, body, contentType, undefined, limitMs);
    // A file picked in the window's chooser is handed over by its token: the program reads it
    // itself, and the page neither reads it nor sends its bytes.
    if (typeof File !== "undefined" && body instanceof File && this.bridge.chosenFile) {
      const token = asValue(await this.bridge.chosenFile(body));
      if (typeof token === "string" && token !== "") {
        return this.ordinary(method, path, undefined, contentType, { [CHOSEN_FILE_HEADER]: token });
      }
    }
    // Other files (a dropped one) go as bytes: the window's engine cannot hand its scheme a
    // file's body (it fails on a Blob), but takes the file's bytes, read in the page's own process.
    if (body instanceof Blob) body = new Uint8Array(await body.arrayBuffer());
    if (body instanceof Uint8Array) return this.ordinary(method, path, body, contentType);
    let result: unknown;
    if (body === undefined) result = await this.bridge.Http(method, path);
    else result = await this.bridge.HttpWBody(method, path, body);
    const reply = asValue(result) as Partial<BridgeReply> | null;
    const status = typeof reply?.status === "number" ? reply.status : 0;
    const text = typeof reply?.body === "string" ? reply.body : "";
    // The launcher's own message, as a browser's failed reply gives it.
    if (status > 300) throw new HttpError(status, text);
    return { status, body: text };
  }
}

// A request to another site: never the secret, never cookies.
export async function outsideBytes(url: string): Promise<Uint8Array> {
  return limitedFetch(url, { credentials: "omit", cache: "no-store" }, async (r) => {
    if (r.status < 200 || r.status > 299) throw new HttpError(r.status, await r.text());
    return new Uint8Array(await r.arrayBuffer());
  }, url);
}

// Whether a server answers at all. The page may not read other sites' replies, so an opaque
// answer counts as an answer.
export async function answers(url: string): Promise<boolean> {
  try {
    await limitedFetch(url, { credentials: "omit", mode: "no-cors", cache: "no-store" }, async () => undefined, url);
    return true;
  } catch {
    return false;
  }
}

// Takes the secret out of the page's address without reloading the page.
export function takeSecret(loc: Location, history: History): string | null {
  const url = new URL(loc.href);
  const secret = url.searchParams.get("secret");
  if (secret === null) return null;
  url.searchParams.delete("secret");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  return secret;
}

export const SECRET_KEY = "varnicConnectSecret";

// The page's secret: the one in its address, kept for the tab (a reload or the bare address in
// the same tab still reaches the launcher), or the one kept before. Other tabs and other sites
// never see it.
export function pageSecret(loc: Location, history: History, storage: Storage | null): string | null {
  const given = takeSecret(loc, history);
  try {
    if (given !== null) {
      storage?.setItem(SECRET_KEY, given);
      return given;
    }
    return storage?.getItem(SECRET_KEY) ?? null;
  } catch {
    return given;
  }
}

export function forgetSecret(storage: Storage | null): void {
  try {
    storage?.removeItem(SECRET_KEY);
  } catch {
    // A storage the page may not use keeps nothing either.
  }
}
