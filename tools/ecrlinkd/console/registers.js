// The registers: their state, why one is offline and when it is tried next; the
// service's own facts; and a banner while the service cannot be reached, under which
// no register shows a state it may no longer have.
import { api, element, byId, flagWords, known, problemText, say, setStatus, soon, timeOf } from "./core.js";

let registerIds = [];
// register → the batch in doubt that holds its queue
export const heldBy = new Map();

function flagsText(status) {
  if (!status) return "";
  return status.flags && status.flags.length ? flagWords(status.flags) : "none";
}

// For port auto, the port and speed the scan found beside what was configured.
function lineText(configured, found) {
  return found !== undefined && found !== configured ? `${configured} (${found})` : String(configured);
}

function registerRow(r) {
  const row = element("tr");
  row.dataset.register = r.id;
  row.append(element("th", r.id));
  row.lastChild.scope = "row";
  const state = element("td", r.state, "state state-" + r.state);
  state.dataset.field = "state";
  row.append(state, element("td", lineText(r.port, r.line?.port)), element("td", lineText(r.baud, r.line?.baud)), element("td", flagsText(r.last_status)),
             element("td", timeOf(r.last_answer)), element("td", r.queue), offlineCell(r));
  row.lastChild.previousSibling.dataset.field = "queue";
  labelCells(row);
  return row;
}

// Each cell names its column, for the narrow layout where a row is a card.
function labelCells(row) {
  const heads = [...byId("registers").tHead.rows[0].cells].map((c) => c.textContent);
  [...row.cells].forEach((cell, i) => { cell.dataset.label = heads[i] ?? ""; });
}

// Why an offline register is offline, when the service tries it next, and a way to try now.
function offlineCell(r) {
  const cell = element("td");
  cell.dataset.field = "offline";
  if (r.state !== "offline") return cell;
  cell.append(element("span", r.offline_reason ?? "", "reason"));
  if (r.next_attempt) cell.append(element("span", " (next try " + timeOf(r.next_attempt) + ")", "hint"));
  const retry = element("button", "Retry now", "reopen");
  retry.type = "button";
  retry.addEventListener("click", () => reopen(r.id, retry));
  cell.append(" ", retry);
  return cell;
}

async function reopen(id, button) {
  button.disabled = true;
  const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(id) + "/reopen", {});
  if (status !== 202) setStatus("Retry of " + id + " not made: " + problemText(status, data));
  soon(refreshRegisters);
}

function fillRegisterChoices(ids) {
  for (const select of document.querySelectorAll("select.register-choice, #journal-register")) {
    const keep = select.value;
    const all = select.id === "journal-register";
    select.replaceChildren();
    if (all) select.append(new Option("all", ""));
    for (const id of ids) select.append(new Option(id, id));
    select.value = ids.includes(keep) || (all && keep === "") ? keep : select.options[0]?.value ?? "";
  }
}

// A read of the service; null, with the banner up, when the service cannot be reached.
async function readFromService(path) {
  try {
    return await api("GET", path);
  } catch (e) {
    serviceReachable(false, e.message);
    return null;
  }
}

export async function refreshRegisters() {
  const answer = await readFromService("/v1/registers");
  if (!answer) return;
  const { status, data } = answer;
  if (status !== 200) return;
  byId("registers").tBodies[0].replaceChildren(...data.map(registerRow));
  heldBy.clear();
  for (const r of data) if (r.held_by) heldBy.set(r.id, r.held_by);
  const ids = data.map((r) => r.id);
  if (ids.join("\n") !== registerIds.join("\n")) {
    registerIds = ids;
    fillRegisterChoices(ids);
  }
}

// ---- the service cannot be reached --------------------------------------------------

const serviceDown = { down: false };

// Under the banner every register's state is unknown: what the page saw last may have
// changed since (a "busy" that ended, a "ready" that went away).
function markUnknown() {
  for (const row of byId("registers").tBodies[0].rows) {
    const state = row.querySelector("[data-field=state]");
    state.textContent = "unknown";
    state.className = "state state-unknown";
    const queue = row.querySelector("[data-field=queue]");
    if (queue) queue.textContent = "unknown";
    row.querySelector("[data-field=offline]")?.replaceChildren();
  }
}

export function serviceReachable(reachable, why = "") {
  // Back after a drop with no restart, the feed replays only what changed: the states
  // under the banner are read anew.
  if (reachable && serviceDown.down) soon(refreshRegisters);
  serviceDown.down = !reachable;
  byId("service-down").hidden = reachable;
  byId("service-down-why").textContent = reachable ? "" : "(" + why + ")";
  document.body.classList.toggle("service-down", !reachable);
  if (!reachable) markUnknown();
}

// ---- the service's facts ------------------------------------------------------------

function spanOf(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  return (d ? d + " d " : "") + (d || h ? h + " h " : "") + m + " min " + (s % 60) + " s";
}

function bytesOf(n) {
  const units = ["bytes", "KiB", "MiB", "GiB"];
  let v = n, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return new Intl.NumberFormat(navigator.languages, { maximumFractionDigits: u ? 1 : 0 }).format(v) + " " + units[u];
}

const NotSaid = "not reported by this service";

// Each fact as the service gives it; a member it does not give is said to be missing.
function serviceFacts(s) {
  const facts = [["Version", s.version ?? NotSaid]];
  if (s.started !== undefined) facts.push(["Running since", timeOf(s.started) + " (" + spanOf(Date.now() / 1000 - s.started) + ")"]);
  else facts.push(["Running for", s.uptime !== undefined ? spanOf(s.uptime) : NotSaid]);
  facts.push(["Listening on", s.listen ?? NotSaid]);
  facts.push(["Journal", s.journal ? (s.journal.path ?? "?") + (s.journal.bytes !== undefined ? ", " + bytesOf(s.journal.bytes) : "") : NotSaid]);
  facts.push(["Allowed origins", s.origins ? (s.origins.length ? s.origins.join(", ") : "only this page's own") : NotSaid]);
  if (s.hosts) facts.push(["Allowed host names", s.hosts.length ? s.hosts.join(", ") : "the listen address and loopback only"]);
  if (s.token !== undefined) facts.push(["Token", s.token ? "required" : "not required"]);
  const profile = s.profile === null ? "none (start ecrlinkd with --profile FILE)"
    : s.profile ? say(s.profile.label ?? known.profile?.register?.label, "") + (s.profile.path ? " (" + s.profile.path + ")" : "") : NotSaid;
  facts.push(["Register profile", profile.trim()]);
  if (s.upstream !== undefined) facts.push(["Central journal", shippingText(s.upstream)]);
  return facts;
}

// Where shipping to the chain's central database stands (the URL's password is masked by the service).
function shippingText(u) {
  if (u === null) return "not shipped (start ecrlinkd with --upstream URL)";
  const waiting = u.pending_rows === 0 ? "nothing waiting"
    : u.pending_rows + " rows waiting, the oldest change for " + spanOf(u.lag_seconds);
  const state = u.up ? "up" : "down" + (u.last_error ? ": " + u.last_error : "");
  return state + "; " + waiting + "; site " + u.site + ", to " + u.url;
}

let serviceTimer = null;

export async function refreshService() {
  const answer = await readFromService("/v1/service");
  if (!answer) return;
  const box = byId("service-facts");
  if (answer.status !== 200) {
    box.replaceChildren(element("p", "Not read: " + problemText(answer.status, answer.data), "error"));
    return;
  }
  known.service = answer.data;
  // Shipping goes on by itself: its state is read again while there is one.
  clearTimeout(serviceTimer);
  if (answer.data.upstream) serviceTimer = setTimeout(refreshService, 5000);
  box.replaceChildren(...serviceFacts(answer.data).map(([term, value]) => {
    const row = element("div", null, "fact");
    row.append(element("dt", term), element("dd", value));
    return row;
  }));
}
