// The page: toolbar, header and content of the current screen, the shown dialog and notices.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import type { Controller, Deployment } from "../controller";
import type { RunningRecord } from "../lib/launcher_api";
import { windowControls } from "../lib/bridge";
import { versionDisplay } from "../lib/version";
import { ShownDialog } from "./dialogs";
import { CancelIcon, DocIcon, LayersIcon, MaxIcon, MinIcon, PlusIcon, TrashIcon } from "./icons";
import { ImportPanel } from "./import_panel";

const LOADING = "/connect/assets/img/loading.svg";
const IMAGE404 = "/connect/assets/img/image404.svg";
// The notices' distance from the bottom edge (style.css, ".notices").
const NOTICE_MARGIN = 28;

function useController(c: Controller): void {
  const [, setTick] = useState(0);
  useLayoutEffect(() => c.subscribe(() => setTick((t) => t + 1)), [c]);
}

// In a tile, whose button shows the name beside it, the logo says nothing of its own.
function Logo({ d, alt }: { d: Deployment; alt: string }): JSX.Element {
  const [failed, setFailed] = useState(false);
  useLayoutEffect(() => setFailed(false), [d.logoURL]);
  // The loading picture while the platform is asked; a platform that did not answer gets the
  // missing picture and a line that says so.
  const src = d.checking ? LOADING : failed || d.logoURL === "" || d.unreachable ? IMAGE404 : d.logoURL;
  return <img class="logo" src={src} alt={alt} onError={() => { if (!d.checking) setFailed(true); }} />;
}

function Toolbar({ c, inert }: { c: Controller; inert: boolean }): JSX.Element {
  const s = c.state;
  const running = s.running !== null;
  // The window reports "darwin" wherever it runs; only a Mac draws its title-bar buttons over
  // the toolbar's left end.
  const mac = s.os === "darwin" && /^Mac/.test(navigator.platform);
  const controls = s.windowMode && !mac ? windowControls() : null;
  const selected = s.deployments.find((d) => d.name === s.selected);
  const several = s.deployments.length > 1;
  const button = (title: string, icon: JSX.Element, onClick: () => void, disabled = false) => (
    <button type="button" class="icon" title={title} aria-label={title} disabled={disabled} onClick={onClick}>{icon}</button>
  );
  return (
    <nav class={s.windowMode && mac ? "toolbar inset" : "toolbar"} inert={inert}>
      {button("Manage versions", <LayersIcon />, () => {
        c.openDialog({ kind: "versions", adding: false, downloading: false });
        void c.refresh();
      })}
      {button("Add deployment", <PlusIcon />, () => c.openDialog({ kind: "import" }), running)}
      {several && !selected
        ? button(s.deleteMode ? "Cancel deletion" : "Delete a deployment", s.deleteMode ? <CancelIcon /> : <TrashIcon />,
            () => c.state.deleteMode ? c.setDeleteMode(false) : c.setDeleteMode(true), running)
        : selected
          ? button(`Delete ${selected.name}`, <TrashIcon />, () => c.openDialog({ kind: "delete", name: selected.name, busy: false }), running)
          : null}
      {button("Open changelog", <DocIcon />, () => c.openDialog({ kind: "changelog" }), running)}
      <span class="spacer" />
      {controls ? (
        <>
          {button("Minimize window", <MinIcon />, () => controls.minimise())}
          {button("Maximize window", <MaxIcon />, () => controls.toggleMaximise())}
          {button("Close Varnic Connect", <CancelIcon />, () => controls.hide())}
        </>
      ) : null}
    </nav>
  );
}

function VersionLine({ c, d }: { c: Controller; d: Deployment | undefined }): JSX.Element | null {
  const chosen = c.state.chosen;
  if (chosen) {
    const display = versionDisplay(chosen.version);
    const beta = chosen.version.tag.includes("beta");
    return (
      <div class="version-line">
        <span class="label">Launching version</span>{" "}
        <span class="value">{beta ? display.split(" ")[0] : display}</span>
        {beta ? <span class="badge">{chosen.version.tag}</span> : null}
      </div>
    );
  }
  if (!d) return null;
  // Until the deployment's version list has answered, the version a launch would use is not known.
  const value = !d.listed ? "…" : d.selected ? versionDisplay(d.selected) : "none installed";
  return (
    <div class="version-line">
      <span class="label">Version</span>{" "}
      <span class="value">{value}</span>
    </div>
  );
}

function Header({ c, list }: { c: Controller; list: Deployment[] }): JSX.Element {
  const s = c.state;
  if (list.length === 0) return <header><h1>Add a deployment</h1></header>;
  if (list.length === 1) {
    return <header><h1>{list[0].name}</h1><VersionLine c={c} d={list[0]} /></header>;
  }
  if (s.chosen) return <header><VersionLine c={c} d={undefined} /></header>;
  return <header><h1>{s.deleteMode ? "Click on a deployment to delete it" : "Select a deployment"}</h1></header>;
}

function Unreachable({ d }: { d: Deployment }): JSX.Element | null {
  if (d.checking || !d.unreachable) return null;
  const where = d.backendURL === "" ? "It names no platform address." : `${d.backendURL} does not answer.`;
  return <p class="unreachable" role="alert">Cannot reach the platform of {d.name}: {where}</p>;
}

// Until a deployment's version list has answered it cannot be launched (the version a launch
// would use is not known yet): the page says so instead of greying it without a word.
function Unlisted({ d }: { d: Deployment }): JSX.Element | null {
  if (d.listed || (!d.checking && d.unreachable)) return null;
  return <p class="pending">Waiting for the version list of {d.name}…</p>;
}

function Single({ c, d }: { c: Controller; d: Deployment }): JSX.Element {
  const disabled = c.state.launching !== null || d.checking || d.unreachable || !d.listed;
  const launch = useRef<HTMLButtonElement>(null);
  // Return launches the one deployment once it can be launched, and again once a dialog (the
  // installing one, say) has closed.
  const dialogShown = c.state.dialogs.length > 0;
  useLayoutEffect(() => {
    if (!disabled && !dialogShown) launch.current?.focus();
  }, [disabled, dialogShown]);
  return (
    <section class="single">
      <Logo d={d} alt={d.name} />
      <button ref={launch} type="button" class="primary launch" disabled={disabled} onClick={() => void c.launch(d)}>Launch {d.name}</button>
      <Unreachable d={d} />
      <Unlisted d={d} />
    </section>
  );
}

function Content({ c, list }: { c: Controller; list: Deployment[] }): JSX.Element | null {
  const s = c.state;
  if (list.length === 0) {
    return (
      <section class="empty">
        <p>A deployment file, which you receive from your institution, connects this application to its Varnic platform. Add one to begin.</p>
        <ImportPanel buttonText="Upload .dep file" placeholder="Paste a deployment URL" accept=".dep,*/*" focusAddress
          busy={s.importing}
          onFile={(f) => void f.text().then((t) => c.importText(t))}
          onAddress={(t) => void c.importAddress(t)} />
      </section>
    );
  }
  if (list.length === 1) return <Single c={c} d={list[0]} />;
  return (
    <section class="grid">
      {list.map((d) => (
        <button type="button" key={d.name} class={s.deleteMode ? "tile deleting" : "tile"}
          title={`${d.name}${d.listed && d.selected ? " " + versionDisplay(d.selected) : ""}`}
          disabled={!s.deleteMode && (d.unreachable || d.checking || !d.listed)}
          onClick={() => s.deleteMode ? c.openDialog({ kind: "delete", name: d.name, busy: false }) : void c.launch(d)}>
          <Logo d={d} alt="" />
          <span class="tile-name">{d.name}</span>
          {!d.checking && d.unreachable ? <span class="tile-error">Not reachable</span>
            : !d.listed ? <span class="tile-note">Waiting for its versions…</span> : null}
        </button>
      ))}
      <div class="grid-notes">
        {list.map((d) => <Unreachable key={d.name} d={d} />)}
      </div>
    </section>
  );
}

// The running application. In a browser it has a tab of its own: this page opens it again or
// stops it, and then shows the deployments again. The window shows the application itself.
function Running({ c, running }: { c: Controller; running: RunningRecord }): JSX.Element {
  const [stopping, setStopping] = useState(false);
  if (c.state.windowMode) return <header><h1>{running.deployment} is running</h1></header>;
  const stop = () => {
    setStopping(true);
    void c.stopRunning().finally(() => setStopping(false));
  };
  return (
    <>
      <header><h1>{running.deployment} is running</h1></header>
      <section class="running">
        <p>It runs at <a href={running.address} target="_blank" rel="noopener">{running.address}</a>, in a tab of its own.</p>
        <div class="buttons">
          <button type="button" class="primary" onClick={() => c.openRunning()}>Open</button>
          <button type="button" disabled={stopping} onClick={stop}>Stop</button>
          {stopping ? <span class="spinner small" aria-label="Stopping" /> : null}
        </div>
      </section>
    </>
  );
}

function overlaps(a: DOMRect, b: DOMRect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The notices sit at the bottom of the page, or at its top while they would cover the control
// that has the keyboard there.
function Notices({ c }: { c: Controller }): JSX.Element {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(false);
  const [, setFocusMoves] = useState(0);
  useEffect(() => {
    const moved = () => setFocusMoves((n) => n + 1);
    document.addEventListener("focusin", moved);
    window.addEventListener("resize", moved);
    return () => {
      document.removeEventListener("focusin", moved);
      window.removeEventListener("resize", moved);
    };
  }, []);
  useLayoutEffect(() => {
    const el = box.current;
    const focused = document.activeElement;
    if (!el || c.state.notices.length === 0 || !(focused instanceof HTMLElement) || focused === document.body) {
      if (top) setTop(false);
      return;
    }
    // Where the notices would be at the bottom: the box's own rectangle, moved there.
    const rect = el.getBoundingClientRect();
    const bottomEdge = window.innerHeight - NOTICE_MARGIN;
    const atBottom = new DOMRect(rect.left, bottomEdge - rect.height, rect.width, rect.height);
    const wanted = overlaps(atBottom, focused.getBoundingClientRect());
    if (wanted !== top) setTop(wanted);
  });
  return (
    <div ref={box} class={top ? "notices top" : "notices"} role="status" aria-live="polite">
      {c.state.notices.map((n) => <div key={n.id} class={n.error ? "notice error" : "notice"}>{n.text}</div>)}
    </div>
  );
}

export function App({ c }: { c: Controller }): JSX.Element {
  useController(c);
  const screen = c.screen();
  let body: JSX.Element;
  if (screen.kind === "updating") {
    body = (
      <div class="updating">
        <span class="spinner" />
        <p>Varnic Connect is updating to {screen.version}. The new version starts in a moment.</p>
      </div>
    );
  } else if (screen.kind === "shutdown") {
    // A browser does not let a page close a tab the user opened; the window goes with the program.
    body = (
      <div class="shutdown">
        <p>{c.state.windowMode ? "Varnic Connect has stopped." : "Varnic Connect has stopped. You can close this tab."}</p>
      </div>
    );
  } else if (c.state.launching !== null) {
    body = <div class="launching"><span class="spinner" /><p>Launching {c.state.launching} ...</p></div>;
  } else if (screen.kind === "no-secret") {
    body = (
      <div class="no-secret">
        {screen.updatedTo ? <p class="updated">Varnic Connect has been updated to {screen.updatedTo} and runs again.</p> : null}
        <h1>Open Varnic Connect's own address</h1>
        <p>This page reaches Varnic Connect only through the address the program prints when it starts, the line
          that begins with <code>URL: http://127.0.0.1:</code> and ends with <code>/connect?secret=…</code>.
          Open that address in this browser, or use "Open in browser" in the program's window.</p>
      </div>
    );
  } else {
    const list = screen.kind === "deployment-grid" ? screen.deployments : [];
    // While a dialog shows, nothing behind it takes a click or the keyboard.
    const behind = c.state.dialogs.length > 0;
    body = (
      <>
        <Toolbar c={c} inert={behind} />
        <main inert={behind}>
          {screen.kind === "running"
            ? <Running c={c} running={screen.running} />
            : screen.kind === "loading"
              ? <div class="loading"><span class="spinner small" aria-label="Loading the deployments" /></div>
              : <><Header c={c} list={list} /><Content c={c} list={list} /></>}
        </main>
        <footer inert={behind}>{screen.version ? `Varnic Connect ${screen.version}` : ""}</footer>
      </>
    );
  }
  return (
    <div class="page" data-state={screen.kind}>
      {body}
      <ShownDialog c={c} />
      <Notices c={c} />
    </div>
  );
}
