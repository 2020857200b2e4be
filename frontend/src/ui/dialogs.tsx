// The dialogs, shown one at a time from the controller's queue.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren, JSX } from "preact";
import { dismissable, type Controller, type Dialog } from "../controller";
import { newestFirst, versionDisplay, versionText } from "../lib/version";
import { ImportPanel } from "./import_panel";
import { BackIcon, PlusIcon, TrashIcon } from "./icons";

// The Markdown renderer loads with the first dialog that needs it, not with the page.
function useMarkdown(texts: string[]): string[] | null {
  const [html, setHtml] = useState<string[] | null>(null);
  const key = texts.join("\u0000");
  useLayoutEffect(() => {
    let live = true;
    import("../lib/markdown")
      .then((m) => { if (live) setHtml(texts.map((t) => m.renderMarkdown(t))); })
      .catch((err) => console.error("Markdown renderer", err));
    return () => { live = false; };
  }, [key]);
  return html;
}

async function fileText(file: File): Promise<string> {
  return file.text();
}

// The controls of a dialog the keyboard can reach, in their order on the page.
function reachable(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [tabindex]")]
    .filter((el) => el !== box && el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0);
}

// Whether the keyboard is on a control of the dialog that can take it.
function holdsKeyboard(box: HTMLElement): boolean {
  const el = document.activeElement;
  return el instanceof HTMLElement && el !== box && box.contains(el) && !(el as HTMLButtonElement).disabled;
}

// The shown dialog keeps the keyboard while it is open: when nothing of it holds the keyboard
// (it has just opened, or the control that had it went away or was disabled), the keyboard goes
// to the control marked `data-takes-keyboard` once that is enabled, else to its first control,
// else to the dialog itself, so that nothing behind it gets a key.
function keepKeyboard(box: HTMLElement): void {
  if (holdsKeyboard(box)) return;
  const controls = reachable(box);
  const preferred = controls.find((el) => el.hasAttribute("data-takes-keyboard"));
  (preferred ?? controls[0] ?? box).focus();
}

function Frame(props: { dialog: Dialog; c: Controller; title: string; children: ComponentChildren }): JSX.Element {
  const box = useRef<HTMLDivElement>(null);
  // After every change of the dialog: a control of its own that took the keyboard (the import
  // dialog's address field, as on the empty page) keeps it.
  useLayoutEffect(() => {
    if (box.current) keepKeyboard(box.current);
  });
  const close = () => {
    if (dismissable(props.dialog)) props.c.closeDialog(props.dialog.id);
  };
  return (
    <div class="backdrop" onClick={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div class="dialog" role="dialog" aria-modal="true" aria-label={props.title} ref={box} tabIndex={-1} data-kind={props.dialog.kind}>
        <h2>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

function ImportDialog({ c, d }: { c: Controller; d: Dialog }): JSX.Element {
  const done = (ok: boolean) => { if (ok) c.closeDialog(d.id); };
  return (
    <Frame dialog={d} c={c} title="Add a new deployment">
      <ImportPanel buttonText="Upload .dep file" placeholder="Paste a deployment URL" accept=".dep,*/*" focusAddress
        busy={c.state.importing}
        onFile={(f) => void fileText(f).then((t) => c.importText(t)).then(done)}
        onAddress={(t) => void c.importAddress(t).then(done)} />
    </Frame>
  );
}

function DeleteDialog({ c, d }: { c: Controller; d: Extract<Dialog, { kind: "delete" }> }): JSX.Element {
  return (
    <Frame dialog={d} c={c} title={`Delete ${d.name}?`}>
      <p>Warning: Deleting this deployment will require re-adding it to regain deployment access.</p>
      <div class="buttons">
        <button type="button" disabled={d.busy} onClick={() => c.closeDialog(d.id)}>No</button>
        <button type="button" class="danger" disabled={d.busy} onClick={() => void c.deleteDeployment(d.id, d.name)}>Yes</button>
      </div>
    </Frame>
  );
}

function VersionsDialog({ c, d }: { c: Controller; d: Extract<Dialog, { kind: "versions" }> }): JSX.Element {
  const [adding, setAdding] = useState(false);
  const lines = [...c.state.installed.entries()].flatMap(([application, list]) =>
    list.map((version) => ({ application, version })));
  const sorted = newestFirst(lines.map((l) => l.version)).map((v) => lines.find((l) => l.version === v)!);
  return (
    <Frame dialog={d} c={c} title="Manage application versions">
      {adding ? (
        <div>
          <button type="button" class="icon" title="Back" aria-label="Back" onClick={() => setAdding(false)}><BackIcon /></button>
          <ImportPanel buttonText="Upload .szip file" placeholder="Paste a version URL" accept=".szip,*/*" busy={d.downloading} focusAddress
            onFile={(f) => void c.addVersion(d.id, f)}
            addressButton="Download" onAddress={(t) => void c.addVersion(d.id, t)} />
        </div>
      ) : (
        <div>
          <ul class="version-list">
            {sorted.length === 0 ? <li class="empty">No version installed</li> : null}
            {sorted.map(({ application, version }) => (
              <li key={application + versionText(version)}>
                <button type="button" class="line" title={`${application} ${versionDisplay(version)}`}
                  onClick={() => { c.chooseVersion(application, version); c.closeDialog(d.id); }}>
                  <span class="app">{application}</span> {versionText(version)}
                </button>
                <button type="button" class="icon" title="Delete version" aria-label={`Delete ${versionText(version)}`}
                  onClick={() => void c.deleteVersion(application, version)}><TrashIcon /></button>
              </li>
            ))}
          </ul>
          <div class="buttons">
            <button type="button" class="icon" title="Add a version" aria-label="Add a version" onClick={() => setAdding(true)}><PlusIcon /></button>
            <button type="button" onClick={() => c.closeDialog(d.id)}>Close</button>
          </div>
        </div>
      )}
    </Frame>
  );
}

function InstallingDialog({ c, d }: { c: Controller; d: Extract<Dialog, { kind: "installing" }> }): JSX.Element {
  const u = d.update;
  const notes = u.notes[0]?.notes ?? [];
  const rendered = useMarkdown(notes);
  return (
    <Frame dialog={d} c={c} title={d.outcome && !d.outcome.ok ? `Could not install ${u.application} ${versionDisplay(u.version)}`
      : `Installing ${u.application} ${versionDisplay(u.version)}!`}>
      <p>{!d.outcome ? `A new version of ${u.application} is installing.`
        : d.outcome.ok ? `A new version of ${u.application} has been installed.`
          : `The new version of ${u.application} could not be installed.`}</p>
      <h3>Patch Notes:</h3>
      <ul class="notes">{notes.map((n, i) => rendered ? <li key={i} dangerouslySetInnerHTML={{ __html: rendered[i] }} /> : <li key={i}>{n}</li>)}</ul>
      {d.running ? <div class="installing"><span class="spinner small" /> Installing...</div> : null}
      {!d.running && d.outcome
        ? <div class={d.outcome.ok ? "outcome ok" : "outcome failed"} role="status">{d.outcome.text}</div> : null}
      <div class="buttons">
        <button type="button" data-takes-keyboard disabled={d.running || !d.started} onClick={() => c.closeDialog(d.id)}>Close</button>
      </div>
    </Frame>
  );
}

// One button, "Update", until an attempt has failed; then the failure shows and "Close" lets
// the user go on without the update.
function ProgramUpdateDialog({ c, d }: { c: Controller; d: Extract<Dialog, { kind: "program-update" }> }): JSX.Element {
  return (
    <Frame dialog={d} c={c} title="New version of Varnic Connect available!">
      <p>Version {d.manifest.version} is ready. Installing it ends this launcher and starts the new one.</p>
      {d.busy ? <div class="installing"><span class="spinner small" /> Installing and starting the new version…</div> : null}
      {d.failure !== undefined && !d.busy ? <div class="outcome failed" role="status">{d.failure}</div> : null}
      <div class="buttons">
        {d.failure !== undefined
          ? <button type="button" data-takes-keyboard disabled={d.busy} onClick={() => c.closeDialog(d.id)}>Close</button> : null}
        <button type="button" class="primary" disabled={d.busy} onClick={() => void c.acceptProgramUpdate(d.id, d.manifest)}>Update</button>
      </div>
    </Frame>
  );
}

function ChangelogDialog({ c, d }: { c: Controller; d: Dialog }): JSX.Element {
  const [text, setText] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useLayoutEffect(() => {
    c.transport.get("/connect/CHANGELOG.md")
      .then((r) => setText(r.body))
      .catch((err) => { console.error("change log", err); setFailed(true); });
  }, []);
  const rendered = useMarkdown(text === null ? [] : [text]);
  const html = failed ? "<p>The change log could not be loaded.</p>"
    : text !== null && rendered && rendered.length === 1 ? rendered[0] : "<p>Loading…</p>";
  return (
    <Frame dialog={d} c={c} title="Varnic Connect Changelog">
      <div class="changelog" dangerouslySetInnerHTML={{ __html: html }} />
      <div class="buttons"><button type="button" onClick={() => c.closeDialog(d.id)}>Close</button></div>
    </Frame>
  );
}

export function ShownDialog({ c }: { c: Controller }): JSX.Element | null {
  const d = c.state.dialogs[0];
  // Every key while a dialog shows is the dialog's: Escape closes one that may be closed, Tab
  // moves among its own controls only (round from the last to the first), and a key aimed at
  // anything behind it goes nowhere. Taken before any control sees it.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const top = c.state.dialogs[0];
      const box = document.querySelector<HTMLElement>(".dialog");
      if (!top || !box) return;
      if (e.key === "Escape") {
        e.preventDefault();
        if (dismissable(top)) c.closeDialog(top.id);
        return;
      }
      const inside = e.target instanceof Node && box.contains(e.target);
      if (e.key === "Tab") {
        e.preventDefault();
        const controls = reachable(box);
        if (controls.length === 0) {
          box.focus();
          return;
        }
        const at = controls.indexOf(document.activeElement as HTMLElement);
        const step = e.shiftKey ? -1 : 1;
        const next = at < 0 ? (e.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
        controls[next].focus();
        return;
      }
      if (!inside) {
        e.preventDefault();
        e.stopPropagation();
        keepKeyboard(box);
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);
  // When the last dialog has closed, the control that had the keyboard before the first opened
  // has it again (if it is still there and enabled).
  const shown = d !== undefined;
  const wasShown = useRef(false);
  useLayoutEffect(() => {
    if (shown) {
      wasShown.current = true;
      return;
    }
    if (!wasShown.current) return;
    wasShown.current = false;
    const opener = c.takeOpener();
    if (opener instanceof HTMLElement && opener.isConnected && opener !== document.body &&
        !(opener as HTMLButtonElement).disabled && !opener.closest("[inert]")) {
      opener.focus();
    }
  }, [shown]);
  if (!d) return null;
  switch (d.kind) {
    case "import": return <ImportDialog key={d.id} c={c} d={d} />;
    case "delete": return <DeleteDialog key={d.id} c={c} d={d} />;
    case "versions": return <VersionsDialog key={d.id} c={c} d={d} />;
    case "installing": return <InstallingDialog key={d.id} c={c} d={d} />;
    case "program-update": return <ProgramUpdateDialog key={d.id} c={c} d={d} />;
    case "changelog": return <ChangelogDialog key={d.id} c={c} d={d} />;
  }
}
