// The methods the desktop window binds for its page. Their presence is what tells the page it
// runs inside the program's window; in a browser there are none.

export interface BridgeReply {
  body: string;
  status: number;
  Header: Record<string, string[]> | null;
}

export interface BoundMethods {
  Http(method: string, uri: string): Promise<unknown>;
  HttpWBody(method: string, uri: string, body: string): Promise<unknown>;
  HttpBinary(method: string, uri: string, body: string): Promise<unknown>;
  Info(): Promise<unknown>;
  // Offered by the window's shell beside the bound methods: the one-time token of a file the
  // user picked in the window's own chooser (null for any other file). A request that names it
  // in the header CHOSEN_FILE_HEADER gets that file as its body, read by the program itself.
  chosenFile?(file: File): Promise<unknown>;
}

export const CHOSEN_FILE_HEADER = "Varnic-Chosen-File";

// Window operations the shell may offer beside the bound methods.
export interface WindowControls {
  hide(): void;
  toggleMaximise(): void;
  minimise(): void;
}

// The window's shell defines one object, `window.varnic`, with every bound method by name
// (each returns a Promise of the method's JSON result).
type ShellGlobal = Partial<BoundMethods> & { window?: Partial<WindowControls> };

function shell(): ShellGlobal | undefined {
  return (globalThis as { varnic?: ShellGlobal }).varnic;
}

export function boundMethods(): BoundMethods | null {
  const m = shell();
  if (!m || typeof m.Http !== "function" || typeof m.HttpWBody !== "function" ||
      typeof m.HttpBinary !== "function" || typeof m.Info !== "function") {
    return null;
  }
  return m as BoundMethods;
}

export function windowControls(): WindowControls | null {
  const w = shell()?.window;
  if (!w || typeof w.hide !== "function" || typeof w.toggleMaximise !== "function" ||
      typeof w.minimise !== "function") {
    return null;
  }
  return w as WindowControls;
}

// A bound method's result arrives as JSON text or as the value it encodes.
export function asValue(result: unknown): unknown {
  if (typeof result !== "string") return result;
  try {
    return JSON.parse(result);
  } catch {
    return result;
  }
}
