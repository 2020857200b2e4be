// Bundles the page fetches itself from addresses outside the launcher. A browser tells the page
// only "Failed to fetch" (or "Load failed") when such a fetch fails, whether nothing answered or
// the server answered without letting other sites read its reply; the failure here names the
// address and which of the two it was, asking the address once more in a way that needs no
// leave to read.
import { answers, HttpError, outsideBytes, TimedOut } from "./transport";
import { failureText } from "./errors";

export function unreachableText(url: string): string {
  return `${url} could not be reached`;
}

export function refusedText(url: string): string {
  return `${url} answered, but its server does not let this page read the reply`;
}

export async function download(url: string): Promise<Uint8Array> {
  try {
    return await outsideBytes(url);
  } catch (err) {
    if (err instanceof HttpError) throw new Error(`${url} answered: ${failureText(err)}`);
    if (err instanceof TimedOut) throw err;
    // An address the browser refuses to fetch at all (not http or https, say) keeps its reason.
    if (!(err instanceof TypeError)) throw err;
    throw new Error((await answers(url)) ? refusedText(url) : unreachableText(url));
  }
}
