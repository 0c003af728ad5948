// The journal: the day's receipts (one per batch), the latest steps, and the batches in
// doubt that wait for a person to say what the register did.
import {
  api, authorizedFetch, byId, callLabel, callOf, confirmAction, element, flagWords, freshKey, known, leftOpen,
  Outcomes, outcomeOf, outcomeText, problemText, profileCall, say,
} from "./core.js";
import { filledArgs } from "./forms.js";

// ---- words for a step's arguments and answer ------------------------------------------

// A step's arguments by parameter name, whether they were sent by name or in order.
function argsByName(step) {
  if (!Array.isArray(step.args)) return step.args ?? {};
  const params = callOf(step.name)?.parameters ?? [];
  return Object.fromEntries(params.map((p, i) => [p.name, step.args[i]]));
}

// An amount as the browser's language writes numbers, with as many decimals as the
// register wrote (or the profile allows); a text that is no number stays as it is.
function amountText(value, decimals) {
  const text = String(value ?? "").trim();
  if (text === "" || !Number.isFinite(Number(text))) return text;
  const places = decimals ?? (text.split(".")[1] ?? "").length;
  return Number(text).toLocaleString(navigator.languages, { minimumFractionDigits: places, maximumFractionDigits: places });
}

function withUnit(text, unit) {
  return unit ? text + " " + say(unit) : text;
}

// The answer's fields named as the profile names them: "Sum 2.50, Subtotal 2.50".
function answerWords(step) {
  const labels = profileCall(step.name)?.answer ?? [];
  return (step.record?.fields ?? []).map((field, i) => labels[i]
    ? say(labels[i].label) + " " + withUnit(field, labels[i].unit) : field).join(", ");
}

// One step as a list item: its call's label, its outcome in words, what it answered.
function stepItem(step) {
  const o = outcomeOf(step);
  const item = element("li", null, "step outcome-" + o.kind);
  item.dataset.outcome = o.kind;
  const parts = [callLabel(step.name) + ": " + outcomeText(step)];
  if (step.attempts > 1) parts.push(step.attempts + " attempts");
  const flags = step.record?.status?.flags ?? [];
  if (flags.length) parts.push("status: " + flagWords(flags));
  const answer = answerWords(step);
  if (answer) parts.push("answered " + answer);
  item.textContent = parts.join(" · ");
  return item;
}

const passed = (step) => ["answered", "ran"].includes(outcomeOf(step).kind);

// ---- receipts: the journal's steps grouped by batch -----------------------------------

// The batch's state as the service would give it, from its steps (the journal lists steps).
function batchState(batch) {
  const states = batch.steps.map((s) => s.state);
  if (states.includes("in-doubt")) return "in-doubt";
  if (states.some((s) => s === "pending" || s === "sending")) {
    if (batch.held_by) return "held";
    return batch.steps.some((s) => s.started) ? "running" : "queued";
  }
  if (batch.resolved === "done" || batch.resolved === "stopped") return batch.resolved;
  return states.some((s) => s === "refused" || s === "failed" || s === "skipped") ? "stopped" : "done";
}

const BatchStates = {
  done: { mark: "✓", words: "done" },
  stopped: { mark: "✗", words: "stopped" },
  "in-doubt": { mark: "!", words: "in doubt" },
  held: { mark: "…", words: "held" },
  running: { mark: "…", words: "running" },
  queued: { mark: "…", words: "queued" },
};

function batchesOf(entries, held) {
  const batches = new Map();
  for (const e of entries) {
    if (!batches.has(e.batch)) {
      batches.set(e.batch, { id: e.batch, register: e.register, kind: e.kind, accepted: e.accepted,
                             resolved: e.resolved, held_by: held.get(e.batch) ?? null, steps: [] });
    }
    batches.get(e.batch).steps.push(held.has(e.batch) ? { ...e, held_by: held.get(e.batch) } : e);
  }
  for (const b of batches.values()) {
    b.steps.sort((x, y) => x.index - y.index);
    b.state = batchState(b);
  }
  return [...batches.values()];
}

// The last answer field with role `role` among the steps that answered: {label, value}.
function lastField(batch, role) {
  let found = null;
  for (const step of batch.steps.filter(passed)) {
    const labels = profileCall(step.name)?.answer ?? [];
    (step.record?.fields ?? []).forEach((value, i) => {
      if (labels[i]?.role === role) found = { label: say(labels[i].label), value, unit: labels[i].unit };
    });
  }
  return found;
}

// The payments that answered: the payment type's word and the amount, as the profile names them.
function payments(batch) {
  const found = [];
  for (const step of batch.steps.filter(passed)) {
    const params = profileCall(step.name)?.params ?? {};
    const args = argsByName(step);
    const entries = Object.entries(params);
    const type = entries.find(([, p]) => p.role === "payment-type");
    const amount = entries.find(([, p]) => p.role === "payment-amount");
    if (!type && !amount) continue;
    const typeWord = type ? say(type[1].values?.[String(args[type[0]])], String(args[type[0]] ?? "")) : "";
    const amountWord = amount ? withUnit(amountText(args[amount[0]], amount[1].decimals), amount[1].unit) : "";
    const titled = [type && say(type[1].label) + ": " + typeWord, amount && say(amount[1].label) + ": " + amountWord];
    found.push({ text: [typeWord, amountWord].filter(Boolean).join(" "), title: titled.filter(Boolean).join("; ") });
  }
  return found;
}

// A receipt counts in the day's total once it closed: a call the profile names as
// closing one answered (without a profile: the batch is done).
function closed(batch) {
  const closes = known.profile?.receipt?.closes;
  if (!closes) return batch.state === "done";
  return batch.steps.some((s) => closes.includes(s.name) && passed(s));
}

function shortId(id) {
  return id.length > 12 ? id.slice(0, 8) + "…" : id;
}

function cell(field, label, value, title) {
  const c = element("span", null, "cell");
  c.dataset.field = field;
  const v = element("span", value || "—", "value");
  if (title) c.title = title;
  c.append(element("span", label, "cell-label"), v);
  return c;
}

// A batch in doubt says so on its card; "left open" is for the batches that ended.
function leftOpenHere(batch) {
  return batch.state !== "in-doubt" && batch.state !== "held" && leftOpen(batch);
}

function stateCell(batch) {
  const s = BatchStates[batch.state];
  const resolved = batch.resolved ? " (resolved)" : "";
  const c = cell("state", "State", s.mark + " " + s.words + resolved);
  c.classList.add("outcome-" + (batch.resolved ? "resolved" : batch.state));
  if (leftOpenHere(batch)) c.append(element("span", "receipt left open", "left-open"));
  return c;
}

// Why a batch did not end done, in the words of its first step that did not pass.
function reasonOf(batch) {
  if (batch.state === "done") return "";
  const step = batch.steps.find((s) => !passed(s) && outcomeOf(s).kind !== "skipped");
  return step ? "Step " + (step.index + 1) + ", " + callLabel(step.name) + ": " + outcomeText(step) : "";
}

const opened = new Set();  // the receipts a person opened stay open across redraws

function receiptRow(batch) {
  const row = element("details", null, "receipt");
  row.dataset.batch = batch.id;
  row.dataset.state = batch.state;
  row.open = opened.has(batch.id);
  row.addEventListener("toggle", () => (row.open ? opened.add(batch.id) : opened.delete(batch.id)));
  const summary = element("summary");
  const when = new Date(batch.accepted * 1000);
  const total = lastField(batch, "total");
  const change = lastField(batch, "change");
  const paid = payments(batch);
  summary.append(
    cell("time", "Time", when.toLocaleTimeString(navigator.languages), when.toLocaleString(navigator.languages)),
    cell("register", "Register", batch.register),
    stateCell(batch),
    cell("total", total?.label ?? "Total", total ? withUnit(amountText(total.value), total.unit) : ""),
    cell("payment", "Payment", paid.map((p) => p.text).join(", "), paid.map((p) => p.title).join("\n")),
    cell("change", change?.label ?? "Change", change ? withUnit(amountText(change.value), change.unit) : ""),
    cell("steps", "Steps", String(batch.steps.length)),
    cell("batch", "Batch", shortId(batch.id), batch.id));
  const body = element("div", null, "receipt-body");
  const id = element("p", "Batch ");
  id.append(element("span", batch.id, "batch"));
  body.append(id);
  const reason = reasonOf(batch);
  if (reason) body.append(element("p", reason, "reason"));
  if (leftOpenHere(batch)) body.append(element("p", "This batch left a receipt open on the register: the next receipt cannot open until it is closed or cancelled.", "left-open"));
  const steps = element("ol", null, "receipt-steps");
  steps.append(...batch.steps.map(stepItem));
  body.append(steps);
  row.append(summary, body);
  return row;
}

// A receipt that did not change keeps its element, so that a redraw loses neither the
// focus nor the place of a person reading it.
let rows = new Map();

function keptRow(batch) {
  const text = JSON.stringify(batch);
  const kept = rows.get(batch.id);
  const row = kept?.text === text ? kept.row : receiptRow(batch);
  rows.set(batch.id, { text, row });
  return row;
}

// The day's receipts summed: in integer units of the finest decimals written, so that
// 0.1 + 0.2 stays 0.30.
function dayTotal(batches) {
  const values = batches.filter(closed).map((b) => lastField(b, "total")?.value).filter((v) => Number.isFinite(Number(v)));
  if (!values.length) return null;
  const places = Math.max(...values.map((v) => (String(v).split(".")[1] ?? "").length));
  const units = values.reduce((sum, v) => sum + Math.round(Number(v) * 10 ** places), 0);
  return { count: values.length, text: amountText((units / 10 ** places).toFixed(places), places) };
}

function daySummary(batches) {
  const total = dayTotal(batches);
  const words = batches.length === 1 ? "1 receipt" : batches.length + " receipts";
  if (!total) return words + "; no total.";
  return words + "; total of the " + (total.count === 1 ? "1 closed" : total.count + " closed") + ": " + total.text;
}

// ---- the day ------------------------------------------------------------------------

function dateText(d) {
  return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
}

function offsetText(d) {
  const minutes = -d.getTimezoneOffset();
  const a = Math.abs(minutes);
  return (minutes < 0 ? "-" : "+") + String(Math.floor(a / 60)).padStart(2, "0") + ":" + String(a % 60).padStart(2, "0");
}

// The chosen day as the browser's clock has it: from its midnight to the next one, each
// with its own offset (a day with a clock change is 23 or 25 hours).
function dayPeriod() {
  const [y, m, d] = (byId("receipts-day").value || dateText(new Date())).split("-").map(Number);
  const start = new Date(y, m - 1, d);
  const end = new Date(y, m - 1, d + 1);
  return { from: dateText(start) + "T00:00" + offsetText(start), to: dateText(end) + "T00:00" + offsetText(end),
           day: dateText(start) };
}

// The newest 10,000 steps of the day at most (the journal pages forward only from an
// entry); a day with more says so, and its export has them all.
const DayLimit = 10000;

async function dayEntries(register) {
  const { from, to } = dayPeriod();
  const query = new URLSearchParams({ from, to, limit: String(DayLimit) });
  if (register) query.set("register", register);
  const { status, data } = await api("GET", "/v1/journal?" + query);
  if (status !== 200) return { error: problemText(status, data), entries: [] };
  return { entries: data, cut: data.length === DayLimit };
}

function filenameOf(response, fallback) {
  const match = /filename="?([^";]+)"?/.exec(response.headers.get("Content-Disposition") ?? "");
  return match ? match[1] : fallback;
}

// The day's journal export, fetched with the token and saved as a file.
async function exportDay(format) {
  const { from, to, day } = dayPeriod();
  const note = byId("receipts-export-state");
  note.textContent = "Exporting…";
  const response = await authorizedFetch("/v1/journal/export?" + new URLSearchParams({ from, to, format }));
  if (!response.ok) {
    let data = null;
    try { data = await response.json(); } catch { /* no problem body */ }
    note.textContent = "Export not made: " + problemText(response.status, data);
    return;
  }
  const blob = await response.blob();
  const link = element("a");
  link.href = URL.createObjectURL(blob);
  link.download = filenameOf(response, "ecrlinkd-journal-" + day + "." + format);
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  note.textContent = "Saved " + link.download + ".";
}

// ---- the steps (the latest calls) ----------------------------------------------------

function labelled(tag, label, text, className) {
  const c = element(tag, text, className);
  c.dataset.label = label;
  return c;
}

function journalRow(e) {
  const row = element("tr");
  const o = outcomeOf(e);
  row.dataset.state = e.state;
  row.dataset.outcome = o.kind;
  const when = e.ended ?? e.started;
  const outcome = labelled("td", "Outcome", outcomeText(e) + (e.resolved ? " (resolved: " + e.resolved + ")" : ""),
                           "outcome outcome-" + (e.resolved && o.kind !== "in-doubt" ? "resolved" : o.kind));
  const batch = labelled("td", "Batch", shortId(e.batch), "batch");
  batch.title = e.batch;
  row.append(labelled("td", "#", e.seq),
             labelled("td", "Time", when ? new Date(when * 1000).toLocaleString(navigator.languages) : "not sent"),
             labelled("td", "Register", e.register), batch, labelled("td", "Call", callLabel(e.name)), outcome,
             labelled("td", "Attempts", e.attempts),
             labelled("td", "Status", e.record?.status ? flagWords(e.record.status.flags) || "none" : ""),
             labelled("td", "Answer", answerWords(e)));
  return row;
}

// ---- a batch in doubt: what ran, found out and recorded by a person -------------------

const cards = new Map();  // batch id → its card, kept across redraws (a status read is a call)
let cardNumber = 0;

async function readStatus(batch, box) {
  const read = known.profile.status;
  const words = box.querySelector(".status-words");
  words.textContent = "Reading…";
  const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(batch.register) + "/calls/" +
                                     encodeURIComponent(read.call) + "?while_held=true", { args: filledArgs(read.args) });
  if (status !== 200 && !data?.status?.flags) {
    words.textContent = "Not read: " + problemText(status, data);
    return;
  }
  const flags = data.status?.flags ?? [];
  const answer = answerWords({ name: read.call, record: data });
  words.textContent = (flags.length ? flagWords(flags) : "no status flags") + (answer ? " · " + answer : "") +
    " (read at " + new Date().toLocaleTimeString(navigator.languages) + ")";
}

function statusBox(batch) {
  const box = element("div", null, "doubt-status");
  box.append(element("h4", "The register now"));
  const words = element("p", "", "status-words");
  words.setAttribute("aria-live", "polite");
  const again = element("button", "Read the status again", "read-status");
  again.type = "button";
  again.addEventListener("click", () => readStatus(batch, box));
  box.append(words, again);
  readStatus(batch, box);
  return box;
}

function choice(name, value, text) {
  const label = element("label", null, "choice");
  const input = element("input");
  input.type = "radio";
  input.name = name;
  input.value = value;
  label.append(input, " ", text);
  return label;
}

// What the person may say ran: the steps before the one in doubt were answered and those
// after it were never sent, so only it can have run or not (steps 1..d or 1..d+1).
function ranChoices(batch, doubt, name) {
  const box = element("fieldset", null, "doubt-ran");
  box.append(element("legend", "What ran"));
  const step = "step " + (doubt + 1) + " (" + callLabel(batch.steps[doubt].name) + ")";
  const through = (k) => (k === 0 ? "No step ran" : k === 1 ? "Step 1 ran" : "Steps 1.." + k + " ran");
  box.append(choice(name, String(doubt), through(doubt) + ": " + step + " did not run"),
             choice(name, String(doubt + 1), through(doubt + 1) + ": " + step + " ran"));
  return box;
}

function thenChoices(name) {
  const box = element("fieldset", null, "doubt-then");
  box.append(element("legend", "Then"));
  box.append(choice(name, "stop", "Stop: nothing more is sent"), choice(name, "continue", "Run the rest"));
  return box;
}

function chosen(card, name) {
  return card.querySelector(`input[name="${name}"]:checked`)?.value ?? null;
}

// "Run the rest" names what is left, and is offered only while something is.
function showRest(card, batch, names) {
  const k = chosen(card, names.ran);
  const rest = card.querySelector(`input[name="${names.then}"][value=continue]`);
  const left = k === null ? [] : batch.steps.slice(Number(k));
  rest.disabled = k !== null && !left.length;
  if (rest.disabled && rest.checked) rest.checked = false;
  rest.parentElement.lastChild.textContent = left.length
    ? "Run the rest: " + left.map((s) => callLabel(s.name)).join(", ") : "Run the rest" + (k === null ? "" : " (nothing is left)");
}

async function record(card, batch, names) {
  const error = card.querySelector(".error");
  error.hidden = true;
  const k = chosen(card, names.ran);
  const then = chosen(card, names.then);
  const note = card.querySelector("textarea").value;
  const problem = k === null ? "Choose what ran." : then === null ? "Choose what then." :
    new TextEncoder().encode(note).length > 1000 ? "The note is longer than 1000 bytes." : "";
  if (problem) {
    error.textContent = problem;
    error.hidden = false;
    return;
  }
  const ran = Number(k);
  const rest = batch.steps.slice(ran).map((s) => callLabel(s.name));
  const text = (ran === 0 ? "No step ran" : "Steps 1.." + ran + " ran") + " on " + batch.register + ". " +
    (then === "continue" ? "The rest runs now: " + rest.join(", ") + "." :
      rest.length ? "Nothing more is sent: " + rest.join(", ") + " will not run." : "The batch ends done.") +
    " The register's queue then goes on.";
  if (!await confirmAction({ title: "Record what the register did", text, confirmLabel: "Record it" })) return;
  const buttons = card.querySelectorAll("button");
  for (const b of buttons) b.disabled = true;
  const body = { ran_through: ran, then };
  if (note.trim()) body.note = note.trim();
  const { status, data } = await api("POST", "/v1/batches/" + encodeURIComponent(batch.id) + "/resolve", body,
                                     { "Idempotency-Key": freshKey() });
  for (const b of buttons) b.disabled = false;
  if (status !== 200) {
    error.textContent = "Not recorded: " + problemText(status, data);
    error.hidden = false;
    return;
  }
  cards.delete(batch.id);
  card.remove();
  refreshJournal();
}

function inDoubtCard(batch) {
  const n = ++cardNumber;
  const names = { ran: "doubt-ran-" + n, then: "doubt-then-" + n };
  const card = element("article", null, "in-doubt");
  card.dataset.batch = batch.id;
  card.setAttribute("aria-labelledby", "doubt-" + n);
  const title = element("h3", "! In doubt: batch " + shortId(batch.id) + " on " + batch.register);
  title.id = "doubt-" + n;
  title.title = batch.id;
  const doubt = batch.steps.findIndex((s) => s.state === "in-doubt");
  const step = batch.steps[doubt] ?? { name: "a call", outcome: null };
  const text = element("p", "Step " + (doubt + 1) + ", " + callLabel(step.name) + ", went to the register and no answer came (" +
    (step.outcome ?? "the service stopped") + "): it may have run. The register's queue is held until you find out " +
    "what the register did (its status below, its printout) and record it here.");
  const steps = element("ol", null, "doubt-steps");
  steps.append(...batch.steps.map(stepItem));
  card.append(title, text, steps);
  if (known.profile?.status) card.append(statusBox(batch));
  if (doubt < 0) {  // not in doubt any more: the next redraw takes the card away
    card.append(element("p", "This batch has no step in doubt now.", "hint"));
    return card;
  }
  card.append(ranChoices(batch, doubt, names.ran), thenChoices(names.then));
  const noteLabel = element("label", "Note (kept with the resolution)");
  const note = element("textarea");
  note.rows = 2;
  note.id = "doubt-note-" + n;
  noteLabel.htmlFor = note.id;
  const go = element("button", "Record…", "record");
  go.type = "button";
  go.addEventListener("click", () => record(card, batch, names));
  card.addEventListener("change", () => showRest(card, batch, names));
  card.append(noteLabel, note, go, element("p", "", "error"));
  card.lastChild.hidden = true;
  card.lastChild.setAttribute("role", "alert");
  showRest(card, batch, names);
  return card;
}

function showDoubts(doubts) {
  const ids = new Set(doubts.map((b) => b.id));
  for (const [id, card] of cards) {
    if (!ids.has(id)) {
      card.remove();
      cards.delete(id);
    }
  }
  for (const batch of doubts) {
    const card = cards.get(batch.id);
    if (card) card.querySelector(".doubt-steps").replaceChildren(...batch.steps.map(stepItem));
    else cards.set(batch.id, inDoubtCard(batch));
  }
  byId("in-doubt").replaceChildren(...doubts.map((b) => cards.get(b.id)));
}

// ---- the view -----------------------------------------------------------------------

async function batchesIn(state) {
  const { status, data } = await api("GET", "/v1/batches?state=" + state + "&limit=1000");
  return status === 200 ? data : [];
}

export async function refreshJournal() {
  const register = byId("journal-register").value;
  const outcome = byId("journal-outcome").value;
  const query = new URLSearchParams({ limit: "200" });
  if (register) query.set("register", register);
  // The day's steps are many: loaded only while its receipts are in view.
  const receiptsShown = !byId("receipts-panel").hidden;
  const [latest, day, doubts, queued] = await Promise.all([
    api("GET", "/v1/journal?" + query), receiptsShown ? dayEntries(register) : null, batchesIn("in-doubt"),
    batchesIn("queued")]);
  const held = new Map(queued.filter((b) => b.held_by).map((b) => [b.id, b.held_by]));
  const heldStep = (e) => (held.has(e.batch) ? { ...e, held_by: held.get(e.batch) } : e);
  const wanted = (step) => !outcome || outcomeOf(step).kind === outcome;

  if (latest.status === 200) {
    const entries = latest.data.map(heldStep).filter(wanted).reverse();
    byId("journal").tBodies[0].replaceChildren(...entries.map(journalRow));
  }
  showDoubts(doubts.filter((b) => !register || b.register === register));
  if (!day) return;
  const batches = batchesOf(day.entries, held);
  const shown = batches.filter((b) => b.steps.some(wanted)).reverse();
  const before = rows;
  rows = new Map();
  for (const b of shown) if (before.has(b.id)) rows.set(b.id, before.get(b.id));
  byId("receipts").replaceChildren(...shown.map(keptRow));
  byId("receipts-summary").textContent = day.error ? "Not loaded: " + day.error
    : daySummary(shown) + (day.cut ? " Only the newest " + DayLimit + " steps of the day are shown: the export has them all." : "");
}

function showTab(name) {
  for (const tab of document.querySelectorAll("#journal-tabs button")) {
    const on = tab.dataset.tab === name;
    tab.setAttribute("aria-pressed", String(on));
    byId(tab.getAttribute("aria-controls")).hidden = !on;
  }
}

// The journal's own controls: the outcome choices from the one outcome table, the day
// (today by default), the export buttons and the two views.
export function startJournal() {
  const outcome = byId("journal-outcome");
  outcome.replaceChildren(new Option("all", ""),
    ...Object.entries(Outcomes).map(([kind, o]) => new Option(o.mark + " " + o.words, kind)));
  byId("receipts-day").value = dateText(new Date());
  byId("receipts-day").addEventListener("change", refreshJournal);
  byId("receipts-form").addEventListener("submit", (e) => e.preventDefault());
  byId("export-csv").addEventListener("click", () => exportDay("csv"));
  byId("export-jsonl").addEventListener("click", () => exportDay("jsonl"));
  for (const tab of document.querySelectorAll("#journal-tabs button")) {
    tab.addEventListener("click", () => {
      showTab(tab.dataset.tab);
      refreshJournal();
    });
  }
  showTab("receipts-panel");
}
