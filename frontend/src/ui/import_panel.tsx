// A drop zone, a file button and an address field: how the user hands the page a file.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { UploadIcon } from "./icons";

interface Props {
  buttonText: string;
  placeholder: string;
  accept: string;
  busy?: boolean;
  // Puts the keyboard in the address field (the page's first step when it has no deployment).
  focusAddress?: boolean;
  // The label of the button beside the address field.
  addressButton?: string;
  onFile(file: File): void;
  // Called with the trimmed, non-empty address when the user submits it.
  onAddress(text: string): void;
}

export function ImportPanel(p: Props): JSX.Element {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const address = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (p.focusAddress) address.current?.focus();
  }, [p.focusAddress]);
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const file = e.dataTransfer?.files?.[0];
    if (file && !p.busy) p.onFile(file);
  };
  return (
    <div class="import-panel">
      <div class={over ? "drop-zone over" : "drop-zone"} onDragOver={(e) => { e.preventDefault(); setOver(true); }}
        onDragLeave={() => setOver(false)} onDrop={drop}>
        <UploadIcon />
        <span>Drop a file here</span>
        <button type="button" class="primary" disabled={p.busy} onClick={() => input.current?.click()}>{p.buttonText}</button>
        <input ref={input} type="file" accept={p.accept} hidden data-testid="file-input"
          onChange={(e) => {
            const el = e.currentTarget;
            const file = el.files?.[0];
            if (file) p.onFile(file);
            el.value = "";
          }} />
      </div>
      <div class="or">OR</div>
      {/* The address is fetched when the user asks (Enter or the button), never while typing. */}
      <form class="address-row" onSubmit={(e) => {
        e.preventDefault();
        const text = address.current?.value.trim() ?? "";
        if (text !== "" && !p.busy) p.onAddress(text);
      }}>
        <input ref={address} type="text" class="address" placeholder={p.placeholder} aria-label={p.placeholder} readOnly={p.busy} />
        <button type="submit" class="primary" disabled={p.busy}>{p.addressButton ?? "Add"}</button>
        {p.busy ? <span class="spinner small" role="status" aria-label="Fetching" /> : null}
      </form>
    </div>
  );
}
