// The ecrlinkd console. Everything a register or a user wrote reaches the page through
// textContent or a form value, never as markup; the token lives in this tab's
// sessionStorage and travels only in the Authorization header.
"use strict";

const TokenKey = "ecrlinkd.token";
// Device flags that mean the register refused a command: a receipt stops there.
const RefusalFlags = ["S0.B0", "S0.B1", "S0.B2", "S0.B4", "S0.B5"];
const Finished = new Set(["done", "stopped", "in-doubt"]);

const byId = (id) => document.getElementById(id);

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function setStatus(text) {
  byId("connection").textContent = text;
}

// ---- the token ----------------------------------------------------------------------

let tokenAsked = null;

// One dialog for every request that met a 401; closed without a token it comes back
// with the next request, since nothing here works without it.
function askToken() {
  if (tokenAsked) return tokenAsked;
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

function keepToken() {
  const input = byId("token-input");
  sessionStorage.setItem(TokenKey, input.value);
  input.value = "";
}

function authHeaders() {
  const token = sessionStorage.getItem(TokenKey);
  return token ? { Authorization: "Bearer " + token } : {};
}

async function authorizedFetch(path, options = {}) {
  for (;;) {
    const response = await fetch(path, { ...options, headers: { ...(options.headers || {}), ...authHeaders() } });
    if (response.status !== 401) return response;
    sessionStorage.removeItem(TokenKey);
    await askToken();
  }
}

// The body as JSON with the HTTP status beside it; a body that is not JSON becomes an error.
async function api(method, path, body, headers = {}) {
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

// crypto.randomUUID exists only in secure contexts, and a page from another host on the
// network is plain http: the key is made from getRandomValues, which exists in both.
function freshKey() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return "console-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// ---- registers ----------------------------------------------------------------------

let registerIds = [];
const heldBy = new Map();  // register → the batch in doubt that holds its queue

function timeOf(unixSeconds) {
  return unixSeconds ? new Date(unixSeconds * 1000).toLocaleString() : "never";
}

function flagsText(status) {
  if (!status) return "";
  return status.flags && status.flags.length ? status.flags.join(" ") : "none";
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
  return row;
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
  if (status !== 202) setStatus("Retry of " + id + " not made (HTTP " + status + "): " + (data.error ?? ""));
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

async function refreshRegisters() {
  const { status, data } = await api("GET", "/v1/registers");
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

// ---- try a call ---------------------------------------------------------------------

let catalogue = [];

const KindInput = {
  text: { type: "text" },
  integer: { type: "number", step: "1" },
  amount: { type: "number", step: "any" },
};

function showCallForm() {
  const call = catalogue.find((c) => c.name === byId("call-name").value);
  const args = byId("call-args");
  args.replaceChildren(element("legend", "Arguments"));
  byId("call-description").textContent = call ? call.description : "";
  if (!call) return;
  if (!call.parameters.length) args.append(element("p", "This call takes no arguments.", "hint"));
  for (const p of call.parameters) {
    const id = "arg-" + p.name;
    const label = element("label", p.name + " (" + p.kind + ")");
    label.htmlFor = id;
    const input = element("input");
    input.id = id;
    input.name = p.name;
    input.dataset.kind = p.kind;
    Object.assign(input, KindInput[p.kind] || { type: "text" });
    if (p.kind !== "text") input.required = true;
    args.append(element("div", null, "row"));
    args.lastChild.append(label, input);
  }
}

function argumentsOf(fieldset) {
  const args = {};
  for (const input of fieldset.querySelectorAll("input")) {
    args[input.name] = input.dataset.kind === "text" ? input.value : Number(input.value);
  }
  return args;
}

function hex(n, width) {
  return "0x" + Number(n).toString(16).toUpperCase().padStart(width, "0");
}

function pad(label) {
  return label.length < 13 ? label.padEnd(13) : label + " ";
}

// The record laid out as the command-line client prints it.
function recordText(r) {
  const lines = [pad("Call") + (r.call ?? "")];
  if (r.command === undefined) {
    lines.push(pad("Error") + (r.error ?? "refused, nothing was sent"));
    return lines.join("\n");
  }
  const bytes = (r.status_bytes || []).map((b) => Number(b).toString(16).toUpperCase().padStart(2, "0")).join(" ");
  lines.push(pad("Command") + hex(r.command, 2), pad("Description") + r.description,
             pad("Status") + [hex(r.status.word, 8), ...r.status.flags].join(" "), pad("StatusBytes") + bytes,
             pad("Request") + r.request, pad("Answer") + r.answer, pad("Prefix") + r.prefix,
             pad("FieldCount") + r.fields.length);
  r.fields.forEach((f, i) => lines.push(pad("Fields[" + i + "]") + f));
  lines.push(pad("Error") + r.error_word + " " + (r.error_word_name ?? ""));
  if (r.outcome) lines.push(pad("Outcome") + r.outcome + ", " + r.attempts + " attempt" + (r.attempts === 1 ? "" : "s"));
  if (r.error) lines.push(pad("Message") + r.error);
  return lines.join("\n");
}

async function sendCall(event) {
  event.preventDefault();
  const register = byId("call-register").value;
  const name = byId("call-name").value;
  const result = byId("call-result");
  const button = byId("call-send");
  button.disabled = true;
  // A held register still lets a person look at it: the call goes ahead of the held queue.
  const held = heldBy.get(register);
  const note = held ? "Register " + register + " is held by batch " + held + " in doubt; this call went ahead of its queue.\n" : "";
  result.textContent = "Sending " + name + " to " + register + "…";
  try {
    const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(register) + "/calls/" +
                                       encodeURIComponent(name) + (held ? "?while_held=true" : ""),
                                       { args: argumentsOf(byId("call-args")) }, { "Idempotency-Key": freshKey() });
    result.textContent = note + "HTTP " + status + "\n" + recordText({ call: name, ...data });
  } catch (e) {
    result.textContent = "Not sent: " + e.message;
  } finally {
    button.disabled = false;
  }
}

async function loadCatalogue() {
  const { status, data } = await api("GET", "/v1/calls");
  if (status !== 200) return;
  catalogue = data;
  const select = byId("call-name");
  select.replaceChildren(...data.map((c) => new Option(c.name + " (" + hex(c.code, 2) + ")", c.name)));
  select.value = catalogue.some((c) => c.name === "GetDateTime") ? "GetDateTime" : data[0]?.name;
  showCallForm();
}

// ---- receipt ------------------------------------------------------------------------

function addLine(list, template) {
  const item = byId(template).content.firstElementChild.cloneNode(true);
  item.querySelector(".remove").addEventListener("click", () => {
    const next = item.nextElementSibling || item.previousElementSibling;
    item.remove();
    (next?.querySelector("input, select") || byId("receipt-send")).focus();
  });
  byId(list).append(item);
  item.querySelector("input, select").focus();
}

function valueIn(item, name) {
  return item.querySelector("[name=" + name + "]").value.trim();
}

// The receipt's calls: open, its lines in order, the payments (cash of what is due when
// none is given), close.
function receiptCalls() {
  const operator = byId("receipt-operator").value;
  const password = Number(byId("receipt-password").value);
  const calls = [{ name: "OpenFiscalReceipt", args: [operator, password, 0, 0] }];
  for (const line of byId("receipt-lines").children) {
    const kind = line.dataset.kind;
    if (kind === "text") calls.push({ name: "PrintFiscalText", args: [operator, valueIn(line, "text")] });
    if (kind === "article" || kind === "text") {
      calls.push({ name: "SellItem", args: [operator, Number(valueIn(line, "article")), valueIn(line, "quantity"),
                                            valueIn(line, "price")] });
    }
    if (kind === "discount") calls.push({ name: "PercentDiscountArt", args: [operator, Number(valueIn(line, "percent"))] });
  }
  const payments = [...byId("receipt-payments").children];
  if (!payments.length) calls.push({ name: "Total", args: [operator, 0, 0] });
  for (const p of payments) {
    calls.push({ name: "Total", args: [operator, Number(valueIn(p, "kind")), Number(valueIn(p, "amount") || 0)] });
  }
  calls.push({ name: "CloseFiscalReceipt", args: [operator, 0] });
  return calls;
}

let receiptBatch = null;
let receiptPoll = null;  // in case the live feed is down while the receipt runs

function stepLine(step) {
  const item = element("li");
  item.dataset.state = step.state;
  const summary = step.name + ": " + step.state + (step.attempts > 1 ? " (" + step.attempts + " attempts)" : "");
  const flags = step.record?.status?.flags?.length ? ", flags " + step.record.status.flags.join(" ") : "";
  const fields = step.record?.fields?.length ? " → " + step.record.fields.join("; ") : "";
  item.textContent = summary + flags + fields;
  return item;
}

function showBatch(batch) {
  byId("receipt-state").textContent = "Batch " + batch.id + ": " + batch.state +
    (batch.resolved ? " (resolved as " + batch.resolved + ")" : "");
  byId("receipt-steps").replaceChildren(...batch.steps.map(stepLine));
}

async function followReceipt() {
  const id = receiptBatch;
  if (!id) return;
  const { status, data } = await api("GET", "/v1/batches/" + encodeURIComponent(id));
  if (status !== 200 || receiptBatch !== id) return;
  showBatch(data);
  if (Finished.has(data.state)) {
    receiptBatch = null;
    clearInterval(receiptPoll);
    byId("receipt-send").disabled = false;
  }
}

async function sendReceipt(event) {
  event.preventDefault();
  const register = byId("receipt-register").value;
  const key = freshKey();
  byId("receipt-send").disabled = true;
  byId("receipt-steps").replaceChildren();
  byId("receipt-state").textContent = "Sending…";
  try {
    const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(register) + "/batches",
                                       { calls: receiptCalls(), stop_on_flags: RefusalFlags }, { "Idempotency-Key": key });
    if (status !== 200 && status !== 202) {
      byId("receipt-state").textContent = "Not accepted (HTTP " + status + "): " + (data.error ?? "");
      byId("receipt-send").disabled = false;
      return;
    }
    receiptBatch = data.id;
    showBatch(data);
    receiptPoll = setInterval(followReceipt, 1000);
    await followReceipt();
  } catch (e) {
    byId("receipt-state").textContent = "Not sent: " + e.message;
    byId("receipt-send").disabled = false;
  }
}

// ---- journal ------------------------------------------------------------------------

function journalRow(e) {
  const row = element("tr");
  row.dataset.state = e.state;
  const status = e.record?.status ? flagsText(e.record.status) : "";
  row.append(element("td", e.seq), element("td", e.ended ?? e.started ? timeOf(e.ended ?? e.started) : "not sent"), element("td", e.register),
             element("td", e.batch.slice(0, 16), "batch"), element("td", e.name),
             element("td", e.state + (e.resolved ? " (resolved " + e.resolved + ")" : ""), "state state-" + e.state),
             element("td", e.attempts), element("td", status));
  row.children[3].title = e.batch;
  return row;
}

function inDoubtCard(batch) {
  const card = element("article", null, "in-doubt");
  card.dataset.batch = batch.id;
  card.setAttribute("aria-labelledby", "doubt-" + batch.id);
  const title = element("h3", "⚠ In doubt: batch " + batch.id + " on " + batch.register);
  title.id = "doubt-" + batch.id;
  const step = batch.steps.find((s) => s.state === "in-doubt");
  const text = element("p", (step ? step.name : "A call") + " went to the register and its answer never came (" +
    (step?.outcome ?? "the service stopped") + "): it may have run. The register's queue is held until you " +
    "check its tape and record what happened.");
  const steps = element("ol");
  steps.append(...batch.steps.map(stepLine));
  const done = element("button", "It ran: mark done");
  const stopped = element("button", "It did not run: mark stopped");
  done.type = stopped.type = "button";
  done.addEventListener("click", () => resolveBatch(batch.id, "done", card));
  stopped.addEventListener("click", () => resolveBatch(batch.id, "stopped", card));
  card.append(title, text, steps, done, stopped);
  return card;
}

async function resolveBatch(id, as, card) {
  for (const b of card.querySelectorAll("button")) b.disabled = true;
  const { status, data } = await api("POST", "/v1/batches/" + encodeURIComponent(id) + "/resolve", { as },
                                     { "Idempotency-Key": freshKey() });
  if (status !== 200) {
    card.append(element("p", "Not resolved (HTTP " + status + "): " + (data.error ?? ""), "error"));
    for (const b of card.querySelectorAll("button")) b.disabled = false;
    return;
  }
  refreshJournal();
}

async function inDoubtBatches() {
  const { status, data } = await api("GET", "/v1/batches?state=in-doubt");
  return status === 200 ? data : [];
}

async function refreshJournal() {
  const register = byId("journal-register").value;
  const outcome = byId("journal-outcome").value;
  const query = new URLSearchParams({ limit: "200" });
  if (register) query.set("register", register);
  const [{ status, data }, doubts] = await Promise.all([api("GET", "/v1/journal?" + query), inDoubtBatches()]);
  if (status !== 200) return;
  const entries = data.filter((e) => !outcome || e.state === outcome).reverse();
  byId("journal").tBodies[0].replaceChildren(...entries.map(journalRow));
  const shown = doubts.filter((b) => !register || b.register === register);
  const box = byId("in-doubt");
  box.replaceChildren(...shown.map(inDoubtCard));
}

// ---- live events --------------------------------------------------------------------

// Events come in bursts (every step of a batch): one redraw for each burst.
const pending = new Map();

function soon(redraw) {
  if (pending.has(redraw)) return;
  pending.set(redraw, setTimeout(() => {
    pending.delete(redraw);
    redraw();
  }, 100));
}

function onEvent(event) {
  soon(refreshRegisters);
  if (event.batch && event.batch === receiptBatch) soon(followReceipt);
  if (event.batch) soon(refreshJournal);
}

function reloadAll() {
  soon(refreshRegisters);
  soon(refreshJournal);
  if (receiptBatch) soon(followReceipt);
}

// Where the feed is: the id of the last event seen (sent back on a reconnect, so the
// service replays what came after it) and how long to wait before reconnecting.
const feed = { lastEventId: "", retry: 2000 };

// One message of the stream, its fields as EventSource reads them. A "reset" says that
// events were missed (the service restarted, or more happened than it holds): all of the
// page is loaded anew.
function dispatch(message) {
  let name = "message";
  const data = [];
  for (const line of message.split("\n")) {
    const colon = line.indexOf(":");
    if (colon === 0) continue;  // a comment: the keep-alive
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "id") feed.lastEventId = value;
    else if (field === "event") name = value;
    else if (field === "retry" && /^\d+$/.test(value)) feed.retry = Number(value);
    else if (field === "data") data.push(value);
  }
  if (name === "reset") reloadAll();
  else if (data.length) onEvent(JSON.parse(data.join("\n")));
}

// Server-sent events read through fetch: EventSource cannot send the Authorization header.
async function listen() {
  for (;;) {
    try {
      const headers = { Accept: "text/event-stream" };
      if (feed.lastEventId) headers["Last-Event-ID"] = feed.lastEventId;
      const response = await authorizedFetch("/v1/events", { headers });
      if (!response.ok) throw new Error("HTTP " + response.status);
      setStatus("Live: connected to the service.");
      // The first time everything is loaded; after a reconnect the service replays what
      // was missed, or says reset. The stream's first message gives the id to go on from.
      if (!feed.lastEventId) {
        await refreshRegisters();
        await refreshJournal();
      }
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer = (buffer + value).replace(/\r\n/g, "\n");
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          dispatch(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
        }
      }
      setStatus("The service closed the live feed; reconnecting…");
    } catch (e) {
      setStatus("No connection to the service (" + e.message + "); retrying…");
    }
    await new Promise((resolve) => setTimeout(resolve, feed.retry));
  }
}

// ---- start --------------------------------------------------------------------------

function start() {
  byId("token-form").addEventListener("submit", keepToken);
  byId("call-name").addEventListener("change", showCallForm);
  byId("call-form").addEventListener("submit", sendCall);
  byId("receipt-form").addEventListener("submit", sendReceipt);
  byId("add-article").addEventListener("click", () => addLine("receipt-lines", "article-line"));
  byId("add-text").addEventListener("click", () => addLine("receipt-lines", "text-line"));
  byId("add-discount").addEventListener("click", () => addLine("receipt-lines", "discount-line"));
  byId("add-payment").addEventListener("click", () => addLine("receipt-payments", "payment-line"));
  byId("journal-register").addEventListener("change", refreshJournal);
  byId("journal-outcome").addEventListener("change", refreshJournal);
  byId("journal-refresh").addEventListener("click", refreshJournal);
  byId("journal-filter").addEventListener("submit", (e) => e.preventDefault());
  loadCatalogue();
  listen();
}

start();
