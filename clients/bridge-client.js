// The platform page's side of the TEVAK Jianying Bridge: one small ES module, no dependencies.
//
//   import {createBridgeClient} from "./bridge-client.js";
//   const bridge = createBridgeClient();              // http://127.0.0.1:18787
//   const found = await bridge.probe();               // {state: "running", version, ...}
//   const made = await bridge.createHandoff(payload); // {ok, status, body}, or
//                                                     // {ok: false, status, error, message}
//   const paired = await bridge.pair({onCode: (code) => show(code)});
//                                                     // {ok, state: "allowed" | "denied" | ...}
//
// Every call resolves; none throws for an HTTP or network failure, so a page can show each
// outcome without a try block of its own.

export const DEFAULT_BRIDGE_URL = "http://127.0.0.1:18787";

// Chromium's Local Network Access calls 127.0.0.1 "loopback". "local" names the private
// network space instead, and Chromium refuses the request for that mismatch even when the
// person has allowed it.
const ADDRESS_SPACE = "loopback";

// The permission that opens 127.0.0.1 from a public page: the finer one first, then the name
// earlier Chromium versions used for every local request.
const PERMISSION_NAMES = ["loopback-network", "local-network-access"];

const defaultSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the browser says about the page's permission to reach this machine: "granted",
// "denied", "prompt", or null where the browser has no such permission (Firefox, older
// Chromium), which then does not gate the request at all.
async function loopbackPermission(nav) {
  if (!nav || !nav.permissions || typeof nav.permissions.query !== "function") return null;
  for (const name of PERMISSION_NAMES) {
    try {
      return (await nav.permissions.query({name})).state;
    } catch {
      // Not a permission this browser knows: try the older name.
    }
  }
  return null;
}

// Retry-After is either seconds or an HTTP date; anything else is no advice.
function retryAfterSeconds(value, now) {
  if (value == null) return null;
  const text = String(value).trim();
  if (/^\d+$/.test(text)) return Number(text);
  const when = Date.parse(text);
  if (Number.isNaN(when)) return null;
  return Math.max(0, Math.ceil((when - now()) / 1000));
}

async function readBody(reply) {
  const text = await reply.text();
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The bridge's error object is {"error": <text>} with a stable "code" beside it where the text
// is a sentence (a conflict, a failed download); short errors ("busy", "not_found") are their
// own code.
function failure(status, body, retryAfter) {
  const error = body && typeof body === "object" ? body : {};
  const message = typeof error.error === "string" ? error.error : "";
  return {
    ok: false,
    status,
    error: typeof error.code === "string" ? error.code : message || `http_${status}`,
    message,
    body,
    retryAfter,
  };
}

export function createBridgeClient(options = {}) {
  const baseUrl = String(options.baseUrl || DEFAULT_BRIDGE_URL).replace(/\/+$/, "");
  const doFetch = options.fetch || globalThis.fetch.bind(globalThis);
  const sleep = options.sleep || defaultSleep;
  const now = options.now || Date.now;
  const nav = options.navigator !== undefined ? options.navigator : globalThis.navigator;
  // How often a busy bridge is asked again, and the longest wait a page accepts between two.
  const busyRetries = options.busyRetries ?? 3;
  const longestWaitSeconds = options.longestWaitSeconds ?? 60;

  const send = (method, path, body, extra = {}) => {
    const init = {method, targetAddressSpace: ADDRESS_SPACE, ...extra};
    if (body !== undefined) {
      init.headers = {"Content-Type": "application/json", ...(extra.headers || {})};
      init.body = JSON.stringify(body);
    }
    return doFetch(baseUrl + path, init);
  };

  // Why a request never got an answer, as far as a page can tell. A request without CORS that
  // does get through means the browser let it pass and the bridge runs, but does not allow
  // this page's origin. Otherwise a refused permission is "blocked"; with the permission
  // granted (or in a browser that has none) nothing answered, so the bridge is not running;
  // with it still undecided Chromium does not ask before something answers, so it may be
  // either.
  const whyUnreachable = async (cause) => {
    const message = String(cause && cause.message ? cause.message : cause);
    try {
      await doFetch(baseUrl + "/health", {mode: "no-cors", targetAddressSpace: ADDRESS_SPACE});
      return {state: "origin_not_allowed", message};
    } catch {
      // Nothing got through: the permission tells why.
    }
    const permission = await loopbackPermission(nav);
    const state = {denied: "blocked", prompt: "unreachable"}[permission] || "not_running";
    return {state, permission, message};
  };

  async function probe() {
    let reply;
    try {
      reply = await send("GET", "/health");
    } catch (cause) {
      return whyUnreachable(cause);
    }
    const body = await readBody(reply).catch(() => null);
    if (!reply.ok || !body || typeof body !== "object" || body.ok !== true) {
      return {state: "unexpected", status: reply.status, body};
    }
    return {state: "running", name: body.name, version: body.version,
            workspaceDir: body.workspaceDir};
  }

  // POSTs `payload`; a 503 "busy" is asked again after the Retry-After the bridge gave (it
  // has as many downloads running as it takes), at most `busyRetries` times.
  async function post(path, payload, headers) {
    for (let attempt = 1; ; attempt++) {
      let reply;
      try {
        reply = await send("POST", path, payload, headers ? {headers} : {});
      } catch (cause) {
        const why = await whyUnreachable(cause);
        return {ok: false, status: 0, error: why.state, message: why.message,
                permission: why.permission, attempts: attempt};
      }
      const body = await readBody(reply).catch(() => null);
      if (reply.ok) return {ok: true, status: reply.status, body, attempts: attempt};
      const wait = retryAfterSeconds(reply.headers.get("Retry-After"), now);
      const result = {...failure(reply.status, body, wait), attempts: attempt};
      const busy = reply.status === 503 && result.error === "busy";
      if (!busy || attempt > busyRetries || wait === null || wait > longestWaitSeconds) {
        return result;
      }
      await sleep(wait * 1000);
    }
  }

  // Asks the person at the workstation to let this page's origin send work: the bridge shows
  // "Allow <origin> …? Code 123456" and `onCode` gets the same code for the page to show, so
  // the person can compare. Then asks every `pollSeconds` until the person decides or the
  // request expires (the bridge gives up after 5 minutes; this call after `timeoutSeconds`
  // at the latest, or when `signal` aborts). Resolves with {ok: true, state: "allowed"} (also
  // for an origin allowed already), {ok: false, state: "denied" | "expired", id, code}, or a
  // failure: "pairing_refused" (denied within the hour; `retryAfter` says when to ask again),
  // "busy" (three other pages are waiting), "origin_forbidden" (an origin that may not ask),
  // or why the bridge could not be reached.
  async function pair({onCode, pollSeconds = 1, timeoutSeconds = 330, signal} = {}) {
    const asked = await post("/v1/pairing", {});
    if (!asked.ok) return asked;
    if (asked.status === 200) return {ok: true, status: 200, state: "allowed"};
    const {id, code} = asked.body;
    if (onCode) onCode(code);
    const deadline = now() + timeoutSeconds * 1000;
    for (;;) {
      if (signal && signal.aborted) {
        return {ok: false, status: 0, error: "aborted", state: "pending", id, code};
      }
      if (now() >= deadline) return {ok: false, status: 0, state: "expired", id, code};
      await sleep(pollSeconds * 1000);
      let reply;
      try {
        reply = await send("GET", "/v1/pairing/" + encodeURIComponent(id));
      } catch (cause) {
        const why = await whyUnreachable(cause);
        return {ok: false, status: 0, error: why.state, message: why.message, id, code};
      }
      const body = await readBody(reply).catch(() => null);
      if (!reply.ok || !body || typeof body.state !== "string") {
        return {...failure(reply.status, body, null), id, code};
      }
      if (body.state !== "pending") {
        return {ok: body.state === "allowed", status: reply.status, state: body.state, id, code};
      }
    }
  }

  return {
    baseUrl,
    probe,
    pair,
    createHandoff: (payload, headers) => post("/v1/handoffs", payload, headers),
    check: (payload, headers) => post("/v1/handoffs/check", payload, headers),
  };
}

let shared = null;
const defaultClient = () => (shared ??= createBridgeClient());

export const probe = () => defaultClient().probe();
export const createHandoff = (payload, headers) => defaultClient().createHandoff(payload, headers);
export const check = (payload, headers) => defaultClient().check(payload, headers);
export const pair = (options) => defaultClient().pair(options);
