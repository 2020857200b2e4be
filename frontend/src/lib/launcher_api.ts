// The records the launcher's routes under "/connect" exchange with the page.
import type { IVersion } from "./version";

export interface DeploymentRecord {
  application?: string;
  appVersion?: string;
  name: string;
  logoURL: string;
  backendURL?: string;
  updateRepo?: string;
  releases?: string[] | null;
  lastLaunched?: number;
}

export interface RunningRecord {
  application: string;
  deployment: string;
  logoURL: string;
  version: IVersion;
  address: string;
}

export interface Settings {
  applicationPort: number;
  preferredBrowser: unknown;
  sortDeps?: boolean;
}

export interface RepoInfo {
  baseURL: string;
  os: string;
  arch: string;
  manifestFileName: string;
  manifestURL: string;
}

export interface ProgramManifest {
  version: string;
  os: string;
  arch: string;
  url: string;
  signature: string;
}

export const BYPASS = "/connect/bypass-cors-get-url?url=";
