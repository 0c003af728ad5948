// Try a call, and build a receipt: what a person sends to a register. Every field is
// checked in the page before anything is sent, and every call that may change the
// register is confirmed first.
import { api, byId, callLabel, confirmAction, element, freshKey, known, leftOpen, profileCall, say, stepLine,
         stopFlagNames } from "./core.js";
import { heldBy } from "./registers.js";
import { actionLabel, actionOf, callAnswerWords, runAction } from "./actions.js";
import { paramLabel, readAmount, readDecimal, readInteger, readParameter, readText } from "./forms.js";

const Finished = new Set(["done", "stopped", "in-doubt"]);
const ReadsKey = "ecrlinkd.reads";

let catalogue = [];

// ---- what a call is -----------------------------------------------------------------

// Without a profile, the calls the operator marked as only reading, kept in this browser.
function readsList() {
  try {
    const list = JSON.parse(localStorage.getItem(ReadsKey) ?? "[]");
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function markRead(name, reads) {
  const list = new Set(readsList());
  if (reads) list.add(name); else list.delete(name);
  localStorage.setItem(ReadsKey, JSON.stringify([...list].sort()));
}

// read, change, dangerous, or unknown (not described: it may change the register).
function callKind(name) {
  if (!known.profile) return readsList().includes(name) ? "read" : "unknown";
  const p = profileCall(name);
  if (!p) return "unknown";
  if (p.confirm) return "dangerous";
  return p.reads ? "read" : "change";
}

const Groups = [
  ["read", "Reads (change nothing)"],
  ["change", "Changes the register"],
  ["dangerous", "Dangerous (asks first)"],
  ["unknown", "Not described: may change the register"],
];

// What to ask before a call is sent, or null for a read.
function guardOfCall(name, register) {
  const kind = callKind(name);
  const label = callLabel(name);
  if (kind === "read") return null;
  if (kind === "dangerous") {
    const p = profileCall(name);
    return { title: label + " on " + register, text: say(p.confirm), typed: p.confirm_with_id ? register : null };
  }
  if (kind === "change") return { title: label + " on " + register, text: label + " changes the register." };
  return { title: name + " on " + register, text: name + (known.profile ? " is not described by the register profile"
    : " is not on this browser's list of calls that only read") + ": it may change the register." };
}

// ---- the form -----------------------------------------------------------------------

function paramsOf(name) {
  return profileCall(name)?.params ?? {};
}

function inputFor(p, described) {
  const id = "arg-" + p.name;
  const label = element("label", described ? paramLabel(p.name, described) : p.name + " (" + p.kind + ")");
  label.htmlFor = id;
  let input;
  if (described?.values) {
    input = element("select");
    for (const [value, text] of Object.entries(described.values)) input.append(new Option(say(text) + " (" + value + ")", value));
  } else {
    input = element("input");
    input.type = "text";
    if (p.kind === "amount") input.inputMode = "decimal";
    if (p.kind === "integer") input.inputMode = "numeric";
  }
  input.id = id;
  input.name = p.name;
  input.dataset.kind = p.kind;
  if (described?.default !== undefined) input.value = String(described.default);
  input.autocomplete = "off";
  const row = element("div", null, "row");
  row.append(label, input);
  const limits = [];
  if (described?.min !== undefined) limits.push((p.kind === "text" ? "at least " + described.min + " characters" : "from " + described.min));
  if (described?.max !== undefined) limits.push((p.kind === "text" ? "at most " + described.max + " characters" : "to " + described.max));
  if (described?.decimals !== undefined) limits.push("at most " + described.decimals + " decimals");
  if (limits.length) row.append(element("span", limits.join(", "), "hint"));
  return row;
}

export function showCallForm() {
  const name = byId("call-name").value;
  const call = catalogue.find((c) => c.name === name);
  const args = byId("call-args");
  args.replaceChildren(element("legend", "Arguments"));
  const p = profileCall(name);
  byId("call-description").textContent = call ? say(p?.description, call.description) : "";
  showKind(name);
  const readsRow = byId("call-reads-row");
  readsRow.hidden = Boolean(known.profile) || !call;
  byId("call-reads").checked = readsList().includes(name);
  byId("call-error").textContent = "";
  if (!call) return;
  if (!call.parameters.length) args.append(element("p", "This call takes no arguments.", "hint"));
  for (const param of call.parameters) args.append(inputFor(param, paramsOf(name)[param.name]));
}

// The arguments by name, each checked; the first fault stops it, with its field focused.
function argumentsOf(name, fieldset) {
  const args = {};
  for (const input of fieldset.querySelectorAll("input, select")) {
    const described = paramsOf(name)[input.name];
    const got = readParameter(input.dataset.kind, input.value, described ? paramLabel(input.name, described) : input.name, described);
    input.setAttribute("aria-invalid", got.error ? "true" : "false");
    if (got.error) return { error: got.error, field: input };
    args[input.name] = got.value;
  }
  return { args };
}

function showKind(name) {
  const kind = callKind(name);
  byId("call-kind").textContent = Groups.find(([k]) => k === kind)?.[1] ?? "";
  byId("call-kind").dataset.kind = kind;
}

export function markReadsChoice() {
  const name = byId("call-name").value;
  markRead(name, byId("call-reads").checked);
  fillCallChoices(name);
  showKind(name);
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

export async function sendCall(event) {
  event.preventDefault();
  const register = byId("call-register").value;
  const name = byId("call-name").value;
  const result = byId("call-result");
  const outcome = byId("call-outcome");
  const error = byId("call-error");
  error.textContent = "";
  const checked = argumentsOf(name, byId("call-args"));
  if (checked.error) {
    error.textContent = "Not sent: " + checked.error;
    checked.field.focus();
    return;
  }
  const guard = guardOfCall(name, register);
  if (guard && !(await confirmAction({ ...guard, confirmLabel: "Send" }))) {
    error.textContent = "Not sent: cancelled.";
    return;
  }
  const button = byId("call-send");
  button.disabled = true;
  // A held register still lets a person look at it: the call goes ahead of the held queue.
  const held = heldBy.get(register);
  const note = held ? "Register " + register + " is held by batch " + held + " in doubt; this call went ahead of its queue.\n" : "";
  result.textContent = "Sending " + name + " to " + register + "…";
  outcome.textContent = "";
  try {
    // One key per confirmation: a second press is a new request.
    const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(register) + "/calls/" +
                                       encodeURIComponent(name) + (held ? "?while_held=true" : ""),
                                       { args: checked.args }, { "Idempotency-Key": freshKey() });
    outcome.textContent = callAnswerWords(name, status, data);
    outcome.className = status === 200 ? "outcome-ok" : "outcome-bad";
    result.textContent = note + "HTTP " + status + "\n" + recordText({ call: name, ...data });
  } catch (e) {
    result.textContent = "Not sent: " + e.message;
  } finally {
    button.disabled = false;
  }
}

// The calls by their labels, grouped by what they do to the register.
function fillCallChoices(keep) {
  const select = byId("call-name");
  const groups = new Map(Groups.map(([kind, title]) => [kind, Object.assign(element("optgroup"), { label: title })]));
  const named = catalogue.map((c) => ({ c, text: known.profile && profileCall(c.name) ? callLabel(c.name) + " (" + c.name + ")"
                                                              : c.name + " (" + hex(c.code, 2) + ")" }));
  named.sort((a, b) => a.text.localeCompare(b.text, navigator.languages));
  for (const { c, text } of named) groups.get(callKind(c.name)).append(new Option(text, c.name));
  select.replaceChildren(...[...groups.values()].filter((g) => g.children.length));
  select.value = keep;
}

export function loadCatalogue() {
  catalogue = known.calls;
  const first = catalogue.some((c) => c.name === "GetDateTime") ? "GetDateTime" : catalogue[0]?.name;
  fillCallChoices(first);
  showCallForm();
}

// ---- receipt ------------------------------------------------------------------------

// A field of the builder stands for a parameter of a call ("SellItem.s3"): the profile's
// label for it, where it gives one, is the field's label.
function describedBy(where) {
  const [call, param] = where.split(".");
  return profileCall(call)?.params?.[param] ?? null;
}

export function addLine(list, template) {
  const item = byId(template).content.firstElementChild.cloneNode(true);
  for (const name of item.querySelectorAll("[data-from]")) {
    const described = describedBy(name.dataset.from);
    if (described) name.textContent = paramLabel("", described);
  }
  const kinds = item.querySelector("select[name=kind]");
  if (kinds) fillPaymentKinds(kinds);
  item.querySelector(".remove").addEventListener("click", () => {
    const next = item.nextElementSibling || item.previousElementSibling;
    item.remove();
    (next?.querySelector("input, select") || byId("receipt-send")).focus();
  });
  byId(list).append(item);
  item.querySelector("input, select").focus();
}

// The payment kinds the profile names for the payment call, else the page's own list.
function fillPaymentKinds(select) {
  const values = Object.values(profileCall("Total")?.params ?? {}).find((p) => p.role === "payment-type")?.values;
  if (!values) return;
  select.replaceChildren(...Object.entries(values).map(([value, text]) => new Option(say(text), value)));
}

// The builder's own labels from the profile where it names the parameters they fill.
export function labelReceiptForm() {
  for (const name of document.querySelectorAll("#receipt-form > .row [data-from]")) {
    const described = describedBy(name.dataset.from);
    if (described) name.textContent = paramLabel("", described);
  }
}

// Rules of the builder's numbers where the profile says nothing (quantity and price are
// texts for the register, checked here as the amounts they are).
const Quantity = { min: 0.001, decimals: 3 };
const Price = { min: 0, decimals: 3 };
const Percent = { min: -100, max: 100, decimals: 2 };
const PaymentAmount = { min: 0, decimals: 2 };

function fieldOf(item, name) {
  return item.querySelector("[name=" + name + "]");
}

function labelOf(field) {
  const label = field.closest("label") ?? document.querySelector('label[for="' + field.id + '"]');
  return ((label?.querySelector("[data-from]") ?? label)?.textContent ?? field.name).trim();
}

// Checks one field with `check(raw, label)`; a fault is thrown with the field, to be shown.
function checked(field, check, rules) {
  const got = check(field.value, labelOf(field), rules);
  field.setAttribute("aria-invalid", got.error ? "true" : "false");
  if (got.error) throw Object.assign(new Error(got.error), { field });
  return got.value;
}

function profileRules(where, fallback) {
  const p = describedBy(where);
  if (!p) return fallback;
  const rules = { ...fallback };
  for (const k of ["min", "max", "decimals"]) if (p[k] !== undefined) rules[k] = p[k];
  return rules;
}

// The receipt's calls: open, its lines in order, the payments (cash of what is due when
// none is given), close. Every field is checked first; nothing is sent with one wrong.
function receiptCalls() {
  const operator = checked(byId("receipt-operator"), readText, describedBy("OpenFiscalReceipt.s1") ?? {});
  const password = checked(byId("receipt-password"), readInteger, describedBy("OpenFiscalReceipt.i1") ?? {});
  const calls = [{ name: "OpenFiscalReceipt", args: [operator, password, 0, 0] }];
  for (const line of byId("receipt-lines").children) {
    const kind = line.dataset.kind;
    if (kind === "text") {
      calls.push({ name: "PrintFiscalText", args: [operator, checked(fieldOf(line, "text"), readText, describedBy("PrintFiscalText.s2") ?? {})] });
    }
    if (kind === "article" || kind === "text") {
      const article = checked(fieldOf(line, "article"), readInteger, describedBy("SellItem.i1") ?? { min: 0 });
      const quantity = checked(fieldOf(line, "quantity"), readDecimal, Quantity);
      const price = fieldOf(line, "price");
      // An empty price on a sale by article takes the one programmed in the register.
      const priceText = kind === "article" && !price.value.trim() ? "" : checked(price, readDecimal, Price);
      calls.push({ name: "SellItem", args: [operator, article, quantity, priceText] });
    }
    if (kind === "discount") {
      calls.push({ name: "PercentDiscountArt", args: [operator, checked(fieldOf(line, "percent"), readAmount, profileRules("PercentDiscountArt.x1", Percent))] });
    }
  }
  const payments = [...byId("receipt-payments").children];
  if (!payments.length) calls.push({ name: "Total", args: [operator, 0, 0] });
  for (const p of payments) {
    const amount = fieldOf(p, "amount");
    const value = amount.value.trim() ? checked(amount, readAmount, profileRules("Total.x1", PaymentAmount)) : 0;
    calls.push({ name: "Total", args: [operator, Number(fieldOf(p, "kind").value), value] });
  }
  calls.push({ name: "CloseFiscalReceipt", args: [operator, 0] });
  return calls;
}

export let receiptBatch = null;
let receiptPoll = null;  // in case the live feed is down while the receipt runs
let shownBatch = null;

function showBatch(batch) {
  shownBatch = batch;
  byId("receipt-state").textContent = "Batch " + batch.id + ": " + batch.state +
    (batch.resolved ? " (resolved as " + batch.resolved + ")" : "");
  byId("receipt-steps").replaceChildren(...batch.steps.map(stepLine));
  showLeftOpen(batch);
}

// A receipt that stopped after its open answered is still open on the register: the
// card says so, and offers the profile's action that cancels it.
function showLeftOpen(batch) {
  const box = byId("receipt-open");
  const open = leftOpen(batch);
  box.hidden = !open;
  if (!open) return;
  const cancel = known.profile?.receipt?.cancel;
  const button = byId("receipt-cancel");
  byId("receipt-open-text").textContent = "The receipt was left open on register " + batch.register +
    ": a step after its opening did not run, so it is neither closed nor cancelled, and the next receipt cannot open. " +
    (cancel && actionOf(cancel) ? "Cancel it here, then print it again." : "Cancel it on the register.");
  button.hidden = !(cancel && actionOf(cancel));
  if (!button.hidden) button.textContent = actionLabel(cancel);
}

export async function cancelLeftOpen() {
  const batch = shownBatch;
  const cancel = known.profile?.receipt?.cancel;
  if (!batch || !cancel) return;
  const button = byId("receipt-cancel");
  const out = byId("receipt-cancel-result");
  button.disabled = true;
  try {
    const result = await runAction(batch.register, cancel);
    if (!result) return;
    out.textContent = result.text;
    out.className = result.ok ? "outcome-ok" : "outcome-bad";
    if (result.ok) button.hidden = true;
  } catch (e) {
    out.textContent = "✗ Not sent (" + e.message + ").";
  } finally {
    button.disabled = false;
  }
}

export async function followReceipt() {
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

export async function sendReceipt(event) {
  event.preventDefault();
  const register = byId("receipt-register").value;
  const state = byId("receipt-state");
  let calls;
  try {
    calls = receiptCalls();
  } catch (e) {
    state.textContent = "Not sent: " + e.message;
    e.field?.focus();
    return;
  }
  const key = freshKey();
  byId("receipt-send").disabled = true;
  byId("receipt-steps").replaceChildren();
  byId("receipt-open").hidden = true;
  byId("receipt-cancel-result").textContent = "";
  state.textContent = "Sending…";
  try {
    const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(register) + "/batches",
                                       { calls, stop_on_flags: stopFlagNames() }, { "Idempotency-Key": key });
    if (status !== 200 && status !== 202) {
      state.textContent = "Not accepted (HTTP " + status + "): " + (data.detail ?? data.error ?? "");
      byId("receipt-send").disabled = false;
      return;
    }
    receiptBatch = data.id;
    showBatch(data);
    receiptPoll = setInterval(followReceipt, 1000);
    await followReceipt();
  } catch (e) {
    state.textContent = "Not sent: " + e.message;
    byId("receipt-send").disabled = false;
  }
}
