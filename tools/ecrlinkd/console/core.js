// What every part of the console shares: the requests (with the token), the page's
// elements, the register profile's words, and the one way a step's outcome is told.
// Everything a register or a user wrote reaches the page through textContent or a form
// value, never as markup; the token lives in this tab's sessionStorage and travels only
// in the Authorization header.

const TokenKey = "ecrlinkd.token";

export const byId = (id) => document.getElementById(id);

export function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

export function setStatus(text) {
  byId("connection").textContent = text;
}

// ---- the token ----------------------------------------------------------------------

let tokenAsked = null;

// One dialog for every request that met a 401; closed without a token it comes back
// with the next request, since nothing here works without it. `rejected`: a token was
// sent and refused, and the dialog says so.
function askToken(rejected = false) {
  if (tokenAsked) return tokenAsked;
  byId("token-rejected").hidden = !rejected;
  tokenAsked = new Promise((resolve) => {
    const dialog = byId("token-dialog");
    dialog.addEventListener("close", () => {
      tokenAsked = null;
      resolve();
    }, { once: true });
    dialog.showModal();
    byId("token-input").focus();
  });
  return tokenAsked;
}

export function keepToken() {
  const input = byId("token-input");
  sessionStorage.setItem(TokenKey, input.value);
  input.value = "";
}

function authHeaders() {
  const token = sessionStorage.getItem(TokenKey);
  return token ? { Authorization: "Bearer " + token } : {};
}

export async function authorizedFetch(path, options = {}) {
  for (;;) {
    const sent = authHeaders();
    const response = await fetch(path, { ...options, headers: { ...(options.headers || {}), ...sent } });
    if (response.status !== 401) return response;
    sessionStorage.removeItem(TokenKey);
    await askToken(Boolean(sent.Authorization));
  }
}

// The body as JSON with the HTTP status beside it; a body that is not JSON becomes an error.
export async function api(method, path, body, headers = {}) {
  const options = { method, headers: { ...headers } };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await authorizedFetch(path, options);
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = { error: "HTTP " + response.status + " without a JSON body" };
  }
  return { status: response.status, data };
}

// What a failed request said, for a person: the problem's detail or title.
export function problemText(status, data) {
  return "HTTP " + status + ": " + (data?.detail ?? data?.error ?? data?.title ?? "no reason given");
}

// crypto.randomUUID exists only in secure contexts, and a page from another host on the
// network is plain http: the key is made from getRandomValues, which exists in both.
export function freshKey() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return "console-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// ---- redraws ------------------------------------------------------------------------

// Events come in bursts (every step of a batch): one redraw for each burst.
const pending = new Map();

export function soon(redraw) {
  if (pending.has(redraw)) return;
  pending.set(redraw, setTimeout(() => {
    pending.delete(redraw);
    redraw();
  }, 100));
}

// ---- times in the browser's language ------------------------------------------------

export function timeOf(unixSeconds) {
  return unixSeconds ? new Date(unixSeconds * 1000).toLocaleString(navigator.languages) : "never";
}

// ---- the register profile -----------------------------------------------------------

// The profile as the service loaded it (null without one), the call catalogue
// (/v1/calls) and the service's own facts (/v1/service).
export const known = { profile: null, calls: [], service: null };

export async function loadProfile() {
  const [service, calls] = await Promise.all([api("GET", "/v1/service"), api("GET", "/v1/calls")]);
  known.service = service.status === 200 ? service.data : null;
  known.calls = calls.status === 200 ? calls.data : [];
  const profile = known.service?.profile ? await api("GET", "/v1/profile") : null;
  known.profile = profile?.status === 200 ? profile.data : null;
}

// A profile text (a string, or languages to strings) in the browser's language: the
// full tag, then its primary part, then English, then the first one given.
export function say(text, fallback = "") {
  if (text === undefined || text === null) return fallback;
  if (typeof text === "string") return text;
  for (const tag of navigator.languages ?? [navigator.language]) {
    if (text[tag]) return text[tag];
    const primary = tag.split("-")[0];
    if (text[primary]) return text[primary];
  }
  return text.en ?? Object.values(text)[0] ?? fallback;
}

export function callOf(name) {
  return known.calls.find((c) => c.name === name);
}

// What the profile says of a call (label, description, reads, confirm, params, answer).
export function profileCall(name) {
  return known.profile?.calls?.[name] ?? null;
}

export function callLabel(name) {
  return say(profileCall(name)?.label, name);
}

// The device flags the service stops a batch on by default, those of status byte 0: the
// register refused. Without a profile they are the refusals.
const DefaultRefusals = ["S0.B0", "S0.B1", "S0.B2", "S0.B4", "S0.B5"];

function flagInfo(name) {
  const flag = known.profile?.flags?.[name];
  if (flag) return { label: say(flag.label, name), severity: flag.severity };
  return { label: name, severity: DefaultRefusals.includes(name) && !known.profile ? "refusal" : "info" };
}

export function flagWords(flags) {
  return (flags ?? []).map((f) => flagInfo(f).label).join(", ");
}

function refusalFlags(flags) {
  return (flags ?? []).filter((f) => flagInfo(f).severity === "refusal");
}

// The flags a batch stops on: those the profile calls refusals, else status byte 0's.
export function stopFlagNames() {
  const named = Object.entries(known.profile?.flags ?? {}).filter(([, f]) => f.severity === "refusal");
  return named.length ? named.map(([name]) => name) : DefaultRefusals;
}

// How a step (of a batch, or a journal entry) ended, in words and a mark: the one
// place the console decides what is a success. A step the service calls answered is
// still refused when its answer carries a flag the profile names a refusal.
export const Outcomes = {
  answered: { mark: "✓", words: "answered" },
  ran: { mark: "✓", words: "ran (resolved)" },
  refused: { mark: "✗", words: "refused by the register" },
  failed: { mark: "✗", words: "no answer, not run" },
  "in-doubt": { mark: "!", words: "in doubt" },
  held: { mark: "…", words: "held" },
  pending: { mark: "…", words: "waiting" },
  sending: { mark: "…", words: "on the line" },
  skipped: { mark: "–", words: "not run" },
};

export function outcomeOf(step) {
  const flags = step.record?.status?.flags ?? [];
  let kind = step.state in Outcomes ? step.state : "pending";
  if (kind === "answered" && refusalFlags(flags).length) kind = "refused";
  if (kind === "pending" && step.held_by) kind = "held";
  const refusals = kind === "refused" ? flagWords(refusalFlags(flags)) : "";
  return { kind, ...Outcomes[kind], detail: refusals };
}

export function outcomeText(step) {
  const o = outcomeOf(step);
  return o.mark + " " + o.words + (o.detail ? ": " + o.detail : "");
}

// One step as a line of a list: its call, its outcome, the flags and fields it answered.
export function stepLine(step) {
  const item = element("li");
  item.dataset.state = step.state;
  item.dataset.outcome = outcomeOf(step).kind;
  const summary = callLabel(step.name) + ": " + outcomeText(step) + (step.attempts > 1 ? " (" + step.attempts + " attempts)" : "");
  const flags = step.record?.status?.flags?.length ? ", flags " + flagWords(step.record.status.flags) : "";
  const fields = step.record?.fields?.length ? " → " + step.record.fields.join("; ") : "";
  item.textContent = summary + flags + fields;
  return item;
}

// ---- confirmations ------------------------------------------------------------------

// Asks before something that changes the register. With `typed`, the person types that
// text (the register's id) before the confirm button works. Resolves true only on confirm.
export function confirmAction({ title, text, typed = null, confirmLabel = "Run it" }) {
  const dialog = byId("confirm-dialog");
  const input = byId("confirm-typed");
  const ok = byId("confirm-ok");
  byId("confirm-title").textContent = title;
  byId("confirm-text").textContent = text;
  ok.textContent = confirmLabel;
  byId("confirm-typed-row").hidden = !typed;
  byId("confirm-typed-label").textContent = typed ? "Type " + typed + " to confirm" : "";
  input.value = "";
  ok.disabled = !!typed;
  input.oninput = () => { ok.disabled = input.value.trim() !== typed; };
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "confirm"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    (typed ? input : byId("confirm-cancel")).focus();
  });
}

// ---- receipts -----------------------------------------------------------------------

// Whether a batch left a receipt open on the register: a call that opens one (as the
// profile names them) answered, and none that closes or cancels one answered after it.
export function leftOpen(batch) {
  const receipt = known.profile?.receipt;
  if (!receipt?.opens) return false;
  let open = false;
  for (const step of batch.steps ?? []) {
    const o = outcomeOf(step).kind;
    if (o !== "answered" && o !== "ran") continue;
    if (receipt.opens.includes(step.name)) open = true;
    else if ((receipt.closes ?? []).includes(step.name)) open = false;
  }
  return open && batch.state !== "running" && batch.state !== "queued";
}
