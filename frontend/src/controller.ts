// The page's state and every operation on it. The view renders `state` and calls the methods
// below; each change of state is announced to the subscribers.
import { answers, forgetSecret, HttpError, pageSecret, TimedOut, Transport } from "./lib/transport";
import { download } from "./lib/download";
import { boundMethods, asValue } from "./lib/bridge";
import { failureText } from "./lib/errors";
import { deploymentProblem } from "./lib/import_check";
import {
  BYPASS, type DeploymentRecord, type ProgramManifest, type RepoInfo, type RunningRecord, type Settings,
} from "./lib/launcher_api";
import { gatherUpdates, uncachedAddress, type AvailableUpdate, type ManifestOfDeployment } from "./lib/updates";
import {
  compareVersions, fromIVersion, newestFirst, parseVersion, sameVersion, toIVersion, versionDisplay,
  versionText, type IVersion, type Version,
} from "./lib/version";

declare const __DEFAULT_VERSION_LIST__: string;

export const POLL_MS = 2000;
const CLOSE_DELAY_MS = 2000;
const NOTICE_MS = 3000;
// How long the window's page waits, after the launcher has handed over to its new copy, for the
// window to go with it; a page that is still there then says the launcher has stopped.
export const UPDATE_WAIT_MS = 30000;
// The program's update answers once the new copy serves, or once it has failed to: the launcher
// downloads the build and waits up to 20 s for the copy.
export const UPDATE_REQUEST_MS = 120000;
// An unreachable platform is asked again this often, and whenever the page gets the focus.
export const RECHECK_MS = 60000;

export interface Deployment {
  name: string;
  application: string;
  logoURL: string;
  backendURL: string;
  updateRepo: string;
  lastLaunched: number;
  recommended: Version[];
  other: Version[];
  uninstalled: Version[];
  selected: Version | null;
  unreachable: boolean;
  checking: boolean;
  // Its update manifest has answered or failed, so `selected` is the version a launch uses; until
  // then it cannot be launched.
  listed: boolean;
}

export type Screen =
  | { kind: "deployment-grid"; deployments: Deployment[]; none: boolean; version: string }
  | { kind: "loading"; version: string }
  | { kind: "running"; running: RunningRecord; version: string }
  | { kind: "no-secret"; updatedTo: string | null }
  | { kind: "updating"; version: string }
  | { kind: "shutdown" };

export interface Notice {
  id: number;
  // Notices given in one turn of the page's work (an install and the switch it makes) show
  // together; a later one replaces them.
  group: number;
  text: string;
  error: boolean;
}

export type Dialog =
  | { id: number; kind: "import" }
  | { id: number; kind: "delete"; name: string; busy: boolean }
  | { id: number; kind: "versions"; adding: boolean; downloading: boolean }
  | { id: number; kind: "installing"; update: AvailableUpdate; running: boolean; started: boolean; outcome?: Outcome }
  | { id: number; kind: "program-update"; manifest: ProgramManifest; busy: boolean; failure?: string }
  | { id: number; kind: "changelog" };

type DialogOf<K extends Dialog["kind"]> = Extract<Dialog, { kind: K }>;

// Whether each kind of dialog closes by a click beside it or by Escape. Every kind must be named
// here. The installing dialog never does (its Close button ends it once the installation is
// over); the program update dialog does once an update has failed, so that a failing update
// never locks the page.
export const DISMISSABLE: { [K in Dialog["kind"]]: (d: DialogOf<K>) => boolean } = {
  import: () => true,
  delete: () => true,
  versions: () => true,
  installing: () => false,
  "program-update": (d) => d.failure !== undefined && !d.busy,
  changelog: () => true,
};

export function dismissable(d: Dialog): boolean {
  return (DISMISSABLE[d.kind] as (x: Dialog) => boolean)(d);
}

// How an installation ended, as its dialog shows it.
export interface Outcome {
  ok: boolean;
  text: string;
}

export interface ChosenVersion {
  application: string;
  version: Version;
}

export interface State {
  windowMode: boolean;
  os: string;
  sortDeps: boolean;
  launcherVersion: string;
  deployments: Deployment[];
  installed: Map<string, Version[]>;
  running: RunningRecord | null;
  // The deployment list has answered (or failed) once: before, the page cannot tell an empty
  // list from one not yet read.
  listed: boolean;
  // The version a self-update installs, from the moment the launcher accepted it until the new
  // copy answers.
  updatingTo: string | null;
  // The version this page updated the program to, once the new copy answered.
  updatedTo: string | null;
  // A browser page that holds no secret, or one the launcher does not know: it can only say how
  // to open the program's address.
  noSecret: boolean;
  shutdown: boolean;
  launching: string | null;
  // A deployment file or address is being imported: the import controls wait for it.
  importing: boolean;
  selected: string | null;
  deleteMode: boolean;
  chosen: ChosenVersion | null;
  notices: Notice[];
  dialogs: Dialog[];
}

type DialogInit = Dialog extends infer D ? (D extends Dialog ? Omit<D, "id"> : never) : never;

export class Controller {
  state: State;
  readonly transport: Transport;
  private listeners = new Set<() => void>();
  private nextId = 1;
  private noticeGroup: number | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private updateWaitTimer: ReturnType<typeof setTimeout> | null = null;
  private recheckTimer: ReturnType<typeof setInterval> | null = null;
  // The control that had the keyboard when the first of the shown dialogs opened.
  private opener: Element | null = null;

  constructor(transport?: Transport) {
    this.transport = transport ?? new Transport(pageSecret(location, history, sessionStorageOrNull()), boundMethods());
    this.state = {
      windowMode: this.transport.windowMode,
      os: "",
      sortDeps: false,
      launcherVersion: "",
      deployments: [],
      installed: new Map(),
      running: null,
      listed: false,
      updatingTo: null,
      updatedTo: null,
      noSecret: !this.transport.windowMode && this.transport.secret === null,
      shutdown: false,
      launching: null,
      importing: false,
      selected: null,
      deleteMode: false,
      chosen: null,
      notices: [],
      dialogs: [],
    };
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<State>): void {
    const wasRunning = this.state.running !== null;
    this.state = { ...this.state, ...patch };
    // A deployment is selected exactly while it is the only one, whatever changed the list.
    const only = this.state.deployments.length === 1 ? this.state.deployments[0].name : null;
    if (this.state.selected !== only) this.state = { ...this.state, selected: only };
    if (this.state.deleteMode && this.state.deployments.length < 2) this.state = { ...this.state, deleteMode: false };
    if (!wasRunning && this.state.running !== null && this.state.windowMode && !this.state.shutdown &&
        this.state.updatingTo === null) {
      // The window shows the running application at its root address; the launcher's own
      // address would show this page again.
      if (location.pathname.startsWith("/connect")) location.replace("/");
      else location.reload();
    }
    for (const fn of this.listeners) fn();
  }

  screen(): Screen {
    const s = this.state;
    if (s.updatingTo !== null) return { kind: "updating", version: s.updatingTo };
    if (s.shutdown) return { kind: "shutdown" };
    if (s.noSecret) return { kind: "no-secret", updatedTo: s.updatedTo };
    if (s.running) return { kind: "running", running: s.running, version: s.launcherVersion };
    if (!s.listed) return { kind: "loading", version: s.launcherVersion };
    let deployments = s.deployments;
    if (s.sortDeps) deployments = [...deployments].sort((a, b) => b.lastLaunched - a.lastLaunched);
    return { kind: "deployment-grid", deployments, none: deployments.length === 0, version: s.launcherVersion };
  }

  // --- Notices and dialogs ---

  notify(text: string): void {
    this.pushNotice(text, false);
  }

  notifyError(message: string, err?: unknown): void {
    if (err !== undefined) console.error(message, err);
    this.pushNotice(err === undefined ? message : `${message}: ${failureText(err)}`, true);
  }

  // At most one notice shows at a time: the newest replaces the ones before it, apart from those
  // given in the same turn, which show with it.
  private pushNotice(text: string, error: boolean): void {
    if (this.noticeGroup === null) {
      this.noticeGroup = this.nextId++;
      queueMicrotask(() => { this.noticeGroup = null; });
    }
    const group = this.noticeGroup;
    const notice = { id: this.nextId++, group, text, error };
    this.set({ notices: [...this.state.notices.filter((n) => n.group === group), notice] });
    setTimeout(() => this.set({ notices: this.state.notices.filter((n) => n.id !== notice.id) }), NOTICE_MS);
  }

  openDialog(init: DialogInit): Dialog | null {
    if (this.state.shutdown || this.state.noSecret || this.state.updatingTo !== null) return null;
    if (this.state.dialogs.length === 0) this.opener = typeof document !== "undefined" ? document.activeElement : null;
    const dialog = { ...init, id: this.nextId++ } as Dialog;
    this.set({ dialogs: [...this.state.dialogs, dialog] });
    this.startShownDialog();
    return dialog;
  }

  // Once the last dialog has closed: the control that had the keyboard when the first opened
  // (asked for once).
  takeOpener(): Element | null {
    const opener = this.opener;
    this.opener = null;
    return opener;
  }

  closeDialog(id: number): void {
    this.set({ dialogs: this.state.dialogs.filter((d) => d.id !== id) });
    this.startShownDialog();
  }

  private patchDialog(id: number, patch: Partial<Dialog>): void {
    this.set({ dialogs: this.state.dialogs.map((d) => (d.id === id ? ({ ...d, ...patch } as Dialog) : d)) });
  }

  // An installing dialog starts its installation when it is shown.
  private startShownDialog(): void {
    const shown = this.state.dialogs[0];
    if (shown && shown.kind === "installing" && !shown.started) {
      this.patchDialog(shown.id, { started: true, running: true });
      void this.installUpdate(shown.update).then((outcome) => this.patchDialog(shown.id, { running: false, outcome }));
    }
  }

  // --- Start ---

  async start(): Promise<void> {
    if (this.state.noSecret) return;
    if (this.transport.bridge) {
      try {
        const info = asValue(await this.transport.bridge.Info()) as { OS?: string } | null;
        this.set({ os: info?.OS ?? "" });
      } catch (err) {
        console.error("window information", err);
      }
    }
    // The settings only order the tiles, which are ordered when drawn: nothing waits for them.
    void this.loadSettings();
    void this.checkRunning();
    this.pollTimer = setInterval(() => void this.checkRunning(), POLL_MS);
    void this.refresh();
    void this.checkProgramUpdate();
    // A platform that did not answer may have come back.
    const recheck = () => {
      for (const d of this.state.deployments) if (d.unreachable && !d.checking) void this.checkReachable(d.name);
    };
    window.addEventListener("focus", recheck);
    this.recheckTimer = setInterval(recheck, RECHECK_MS);
  }

  private async loadSettings(): Promise<void> {
    try {
      const reply = await this.transport.get("/connect/settings");
      const settings: Settings = { applicationPort: 8080, preferredBrowser: null, ...JSON.parse(reply.body || "{}") };
      this.set({ sortDeps: settings.sortDeps === true });
    } catch (err) {
      this.notifyError("Failed to load settings", err);
    }
  }

  async checkRunning(): Promise<void> {
    if (this.state.shutdown) return;
    const updating = this.state.updatingTo !== null;
    try {
      const reply = await this.transport.get("/connect/running");
      // The updating launcher still answers until it has handed over.
      if (updating) return;
      const record = JSON.parse(reply.body || "{}") as Partial<RunningRecord> | null;
      if (record && typeof record === "object" && typeof record.address === "string") {
        this.set({ running: record as RunningRecord });
      } else if (this.state.running) {
        // The application has stopped: whatever launch the page showed is over.
        this.set({ running: null, launching: null });
      }
    } catch (err) {
      if (err instanceof HttpError && err.status === 401 && !this.state.windowMode) {
        // The launcher runs but does not know this page's secret (it has started again since,
        // or the updated copy answers with a secret of its own).
        console.error("secret refused", err);
        this.enterNoSecret();
        return;
      }
      // Between the updating launcher's end and the new copy's start nothing answers.
      if (updating) return;
      console.error("launcher is gone", err);
      this.enterShutdown();
    }
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    this.pollTimer = null;
    if (this.updateWaitTimer !== null) clearTimeout(this.updateWaitTimer);
    this.updateWaitTimer = null;
    if (this.recheckTimer !== null) clearInterval(this.recheckTimer);
    this.recheckTimer = null;
  }

  private enterNoSecret(): void {
    this.stopPolling();
    forgetSecret(sessionStorageOrNull());
    this.set({ noSecret: true, dialogs: [], updatedTo: this.state.updatingTo, updatingTo: null });
  }

  enterShutdown(): void {
    if (this.state.shutdown) return;
    this.stopPolling();
    this.set({ shutdown: true, dialogs: [], updatingTo: null });
    setTimeout(() => window.close(), CLOSE_DELAY_MS);
  }

  // The launcher has handed over to its new copy, which serves already, and ends now. In a
  // browser the page says so and how to open the new copy's address (which has a secret of its
  // own); the window says it is updating until it goes with the launcher that shows it.
  private enterUpdated(version: string): void {
    if (!this.state.windowMode) {
      this.stopPolling();
      forgetSecret(sessionStorageOrNull());
      this.set({ noSecret: true, dialogs: [], updatedTo: version, updatingTo: null });
      return;
    }
    this.enterUpdating(version);
  }

  private enterUpdating(version: string): void {
    this.set({ updatingTo: version, dialogs: [] });
    if (this.pollTimer === null) this.pollTimer = setInterval(() => void this.checkRunning(), POLL_MS);
    this.updateWaitTimer = setTimeout(() => this.enterShutdown(), UPDATE_WAIT_MS);
  }

  // --- Deployments ---

  private installedOf(application: string): Version[] {
    return this.state.installed.get(application) ?? [];
  }

  private modelOf(record: DeploymentRecord): Deployment {
    const installed = this.installedOf(record.application ?? "");
    return {
      name: record.name,
      application: record.application ?? "",
      logoURL: record.logoURL ?? "",
      backendURL: record.backendURL ?? "",
      updateRepo: record.updateRepo ?? "",
      lastLaunched: record.lastLaunched ?? 0,
      recommended: [],
      other: [...installed],
      uninstalled: [],
      selected: installed.find((v) => v.tag === "") ?? installed[0] ?? null,
      unreachable: false,
      checking: true,
      listed: false,
    };
  }

  async refresh(): Promise<void> {
    let apps: Record<string, IVersion[]>;
    let records: DeploymentRecord[];
    try {
      const [appsReply, depsReply] = await Promise.all([
        this.transport.get("/connect/apps").catch((err) => {
          this.notifyError("Failed to lookup installed applications", err);
          throw err;
        }),
        this.transport.get("/connect/deployments"),
      ]);
      apps = JSON.parse(appsReply.body || "{}");
      records = JSON.parse(depsReply.body || "[]");
    } catch (err) {
      console.error("deployment list", err);
      this.set({ listed: true });
      return;
    }
    const installed = new Map<string, Version[]>();
    for (const [name, list] of Object.entries(apps ?? {})) {
      installed.set(name, newestFirst((list ?? []).map(fromIVersion)));
    }
    this.state.installed = installed;
    const deployments = (records ?? []).filter((r) => typeof r.application === "string").map((r) => this.modelOf(r));
    this.set({ installed, deployments, listed: true });
    for (const d of deployments) void this.checkReachable(d.name);
    await this.detectUpdates();
  }

  private updateDeployment(name: string, fn: (d: Deployment) => Deployment): void {
    this.set({ deployments: this.state.deployments.map((d) => (d.name === name ? fn(d) : d)) });
  }

  async checkReachable(name: string): Promise<void> {
    const d = this.state.deployments.find((x) => x.name === name);
    if (!d) return;
    this.updateDeployment(name, (x) => ({ ...x, checking: true }));
    const ok = d.backendURL !== "" && (await answers(d.backendURL + "/info"));
    this.updateDeployment(name, (x) => ({ ...x, checking: false, unreachable: !ok }));
  }

  // The launcher's relay answers 500 without a body when no reply arrived from the address.
  private async fetchThroughLauncher(address: string): Promise<string> {
    try {
      const reply = await this.transport.get(BYPASS + encodeURIComponent(address));
      return reply.body;
    } catch (err) {
      if (err instanceof HttpError && err.status === 500 && err.body === "") {
        throw new Error(`${address} could not be reached`);
      }
      // What did not answer is the address, not the launcher that relays it.
      if (err instanceof TimedOut) throw new TimedOut(address, err.limitMs);
      throw err;
    }
  }

  // Each deployment takes the versions its manifest lists as soon as its own manifest has
  // answered (or failed), and only then can it be launched; the installs it offers are queued in
  // that same step, so nothing launches it on an older version meanwhile, and a manifest that
  // never answers holds back no other deployment.
  async detectUpdates(): Promise<void> {
    await Promise.all(this.state.deployments.map(async (d) => {
      const address = d.updateRepo !== "" ? d.updateRepo : __DEFAULT_VERSION_LIST__;
      let manifest: unknown = null;
      try {
        manifest = JSON.parse(await this.fetchThroughLauncher(uncachedAddress(address, Date.now())));
      } catch (err) {
        console.error(`update manifest of ${d.name}`, err);
      }
      const answered: ManifestOfDeployment = { deployment: d.name, application: d.application, manifest };
      const { perDeployment, available } = gatherUpdates([answered], (app) => this.installedOf(app));
      this.updateDeployment(d.name, (x) => {
        const v = perDeployment.get(x.name);
        if (!v) return { ...x, listed: true };
        return { ...x, ...v, selected: v.recommended[0] ?? x.selected, listed: true };
      });
      for (const update of available) {
        const queued = this.state.dialogs.some((x) => x.kind === "installing" && x.update.application === update.application &&
          sameVersion(x.update.version, update.version));
        if (!queued) this.openDialog({ kind: "installing", update, running: false, started: false });
      }
    }));
  }

  // --- Installing bundles ---

  private async installBundle(bytes: Uint8Array | Blob): Promise<{ application: string; version: Version }> {
    const reply = await this.transport.send("POST", "/connect/apps", bytes, "com.zandmark/application");
    const info = JSON.parse(reply.body) as { name: string; version: IVersion };
    const application = info.name;
    const version = fromIVersion(info.version);
    const list = this.installedOf(application);
    if (!list.some((v) => sameVersion(v, version))) {
      const installed = new Map(this.state.installed);
      installed.set(application, newestFirst([...list, version]));
      this.set({
        installed,
        deployments: this.state.deployments.map((d) => {
          if (d.application !== application) return d;
          if (d.uninstalled.some((v) => sameVersion(v, version))) {
            const recommended = newestFirst([...d.recommended, version]);
            return { ...d, recommended, uninstalled: d.uninstalled.filter((v) => !sameVersion(v, version)), selected: recommended[0] };
          }
          return { ...d, other: newestFirst([...d.other, version]), selected: d.selected ?? version };
        }),
      });
    }
    return { application, version };
  }

  async installUpdate(update: AvailableUpdate): Promise<Outcome> {
    let last: unknown = new Error("no download address");
    for (const url of update.urls) {
      try {
        const bytes = await download(url);
        await this.installBundle(bytes);
        const text = `Installed ${update.application} ${versionDisplay(update.version)}`;
        this.notify(text);
        return { ok: true, text };
      } catch (err) {
        console.error(`download of ${url}`, err);
        last = err;
      }
    }
    this.notifyError("Failed to install", last);
    return { ok: false, text: `Failed to install: ${failureText(last)}` };
  }

  // The version manager's add view: a chosen file or a typed address.
  async addVersion(dialogId: number, source: Uint8Array | Blob | string): Promise<void> {
    this.patchDialog(dialogId, { downloading: true });
    try {
      const bytes = typeof source === "string" ? await download(source) : source;
      const { application, version } = await this.installBundle(bytes);
      this.notify(`Installed ${application} ${versionDisplay(version)}`);
      this.chooseVersion(application, version);
      this.closeDialog(dialogId);
      void this.refresh();
    } catch (err) {
      this.notifyError("Failed to import version", err);
      this.patchDialog(dialogId, { downloading: false });
    }
  }

  chooseVersion(application: string, version: Version): void {
    this.set({ chosen: { application, version } });
    this.notify(`Temporarily switched to ${versionDisplay(version)}`);
  }

  async deleteVersion(application: string, version: Version): Promise<void> {
    try {
      await this.transport.send("DELETE", "/connect/apps", JSON.stringify({ name: application, version: toIVersion(version) }), "application/json");
    } catch (err) {
      this.notifyError("Failed to delete version", err);
      return;
    }
    const installed = new Map(this.state.installed);
    installed.set(application, this.installedOf(application).filter((v) => !sameVersion(v, version)));
    const chosen = this.state.chosen && this.state.chosen.application === application && sameVersion(this.state.chosen.version, version)
      ? null : this.state.chosen;
    this.set({
      installed,
      chosen,
      deployments: this.state.deployments.map((d) => {
        if (d.application !== application) return d;
        const recommended = d.recommended.filter((v) => !sameVersion(v, version));
        const other = d.other.filter((v) => !sameVersion(v, version));
        const selected = sameVersion(d.selected, version) ? recommended[0] ?? other[0] ?? null : d.selected;
        return { ...d, recommended, other, selected };
      }),
    });
    this.notify(`Deleted ${application} ${versionDisplay(version)}`);
    void this.refresh();
  }

  // --- Import and delete ---

  // One import at a time: while one runs the page shows it, and another press adds nothing.
  private async oneImport(work: () => Promise<boolean>): Promise<boolean> {
    if (this.state.importing) return false;
    this.set({ importing: true });
    try {
      return await work();
    } finally {
      this.set({ importing: false });
    }
  }

  async importText(text: string): Promise<boolean> {
    return this.oneImport(() => this.importTextNow(text));
  }

  private async importTextNow(text: string): Promise<boolean> {
    const problem = deploymentProblem(text);
    if (problem !== null) {
      this.notifyError("Invalid deployment", new Error(problem));
      return false;
    }
    let record: DeploymentRecord;
    try {
      const reply = await this.transport.send("POST", "/connect/deployments", text, "com.zandmark/deployment");
      record = JSON.parse(reply.body) as DeploymentRecord;
    } catch (err) {
      this.notifyError("Failed to import deployment", err);
      return false;
    }
    const existed = this.state.deployments.some((d) => d.name === record.name);
    if (typeof record.application === "string") {
      const model = this.modelOf(record);
      const deployments = existed
        ? this.state.deployments.map((d) => (d.name === model.name ? model : d))
        : [...this.state.deployments, model];
      this.set({ deployments });
      void this.checkReachable(model.name);
      void this.detectUpdates();
    }
    this.notify(`${existed ? "Overwrote" : "Imported"} ${record.name}`);
    return true;
  }

  // A typed address, once the user asks for it (Enter or the button): one notice on failure.
  async importAddress(address: string): Promise<boolean> {
    return this.oneImport(() => this.importAddressNow(address));
  }

  private async importAddressNow(address: string): Promise<boolean> {
    let url: URL | null = null;
    try {
      url = new URL(address.trim());
    } catch {
      url = null;
    }
    if (url === null || (url.protocol !== "http:" && url.protocol !== "https:")) {
      this.notifyError("Failed to import deployment", new Error(`not an http or https address: ${address.trim()}`));
      return false;
    }
    let text: string;
    try {
      text = await this.fetchThroughLauncher(url.href);
    } catch (err) {
      this.notifyError("Failed to import deployment", err);
      return false;
    }
    return this.importTextNow(text);
  }

  async deleteDeployment(dialogId: number, name: string): Promise<void> {
    this.patchDialog(dialogId, { busy: true });
    try {
      await this.transport.send("DELETE", "/connect/deployments", name, "text/plain; charset=utf-8");
    } catch (err) {
      this.notifyError(`Failed to remove ${name}`, err);
      this.patchDialog(dialogId, { busy: false });
      return;
    }
    const deployments = this.state.deployments.filter((d) => d.name !== name);
    this.set({ deployments, deleteMode: false });
    this.closeDialog(dialogId);
    this.notify(`Removed ${name}`);
  }

  setDeleteMode(on: boolean): void {
    this.set({ deleteMode: on });
  }

  // --- Launching ---

  launchVersion(d: Deployment): Version | null {
    const chosen = this.state.chosen;
    if (chosen && chosen.application === d.application) return chosen.version;
    return d.selected;
  }

  async launch(d: Deployment): Promise<void> {
    const version = this.launchVersion(d);
    if (!version) {
      this.notifyError("No version selected");
      return;
    }
    this.set({ launching: d.name });
    try {
      const body = JSON.stringify({ application: d.application, deployment: d.name, version: toIVersion(version) });
      const reply = await this.transport.send("POST", "/connect/running", body, "application/json");
      const running = JSON.parse(reply.body || "{}") as RunningRecord;
      this.notify("Application launch successful!");
      // In a browser the application opens in a tab of its own and this one shows it running;
      // the window shows the application itself.
      this.set({
        running: typeof running.address === "string" ? running : { ...running, address: location.origin },
        launching: this.state.windowMode ? this.state.launching : null,
      });
      if (!this.state.windowMode) window.open(location.origin, "_blank");
    } catch (err) {
      this.notifyError("Failed to launch", err);
      this.set({ launching: null });
    }
    void this.refresh();
  }

  // The running application's address, in a tab of its own.
  openRunning(): void {
    const running = this.state.running;
    if (running) window.open(running.address, "_blank");
  }

  // Stops the running application; the deployments show again.
  async stopRunning(): Promise<void> {
    try {
      await this.transport.send("DELETE", "/connect/running");
    } catch (err) {
      this.notifyError("Failed to stop the application", err);
      return;
    }
    this.set({ running: null, launching: null });
    void this.refresh();
  }

  // --- The program's own updates ---

  async checkProgramUpdate(): Promise<void> {
    let own = "";
    let repo: RepoInfo;
    try {
      const info = this.transport.get("/connect/info").then((r) => {
        own = (JSON.parse(r.body) as { version?: string }).version ?? "";
        this.set({ launcherVersion: own });
      });
      const [, update] = await Promise.all([info, this.transport.get("/connect/update")]);
      repo = JSON.parse(update.body) as RepoInfo;
    } catch (err) {
      console.error("auto-update info", err);
      this.notifyError("Failed to obtain auto-update info, see console");
      return;
    }
    let manifest: ProgramManifest;
    try {
      manifest = JSON.parse(await this.fetchThroughLauncher(repo.manifestURL)) as ProgramManifest;
    } catch (err) {
      console.error("program update manifest", err);
      return;
    }
    const offered = parseVersion(String(manifest?.version ?? ""));
    const current = parseVersion(own);
    if (offered && current && compareVersions(offered, current) > 0) {
      this.openDialog({ kind: "program-update", manifest, busy: false });
    }
  }

  // After a failure the dialog shows it and may be closed (or the update tried again): a store
  // that offers a build which cannot be installed never locks the page.
  async acceptProgramUpdate(dialogId: number, manifest: ProgramManifest): Promise<void> {
    this.patchDialog(dialogId, { busy: true });
    try {
      await this.transport.send("POST", "/connect/update", JSON.stringify(manifest), "application/json", UPDATE_REQUEST_MS);
    } catch (err) {
      // Also a cut connection: the launcher answers before it hands over to the new copy, so no
      // answer means the update did not happen (a new copy that did not start is answered so,
      // and this launcher goes on). The reason shows in the dialog, which stays open; a notice
      // over it would say the same again.
      console.error("Failed to update Connect", err);
      this.patchDialog(dialogId, { busy: false, failure: `Failed to update Connect: ${failureText(err)}` });
      return;
    }
    this.notify(`Updated Connect to ${manifest.version}`);
    this.closeDialog(dialogId);
    this.enterUpdated(String(manifest.version));
  }
}

function sessionStorageOrNull(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export { versionDisplay, versionText, HttpError };
