// Try a call, and build a receipt: what a person sends to a register.
import { api, byId, element, freshKey, known, stepLine } from "./core.js";
import { heldBy } from "./registers.js";

// Device flags that mean the register refused a command: a receipt stops there.
const RefusalFlags = ["S0.B0", "S0.B1", "S0.B2", "S0.B4", "S0.B5"];
const Finished = new Set(["done", "stopped", "in-doubt"]);

let catalogue = [];

const KindInput = {
  text: { type: "text" },
  integer: { type: "number", step: "1" },
  amount: { type: "number", step: "any" },
};

export function showCallForm() {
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

export async function sendCall(event) {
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

export function loadCatalogue() {
  const data = known.calls;
  catalogue = data;
  const select = byId("call-name");
  select.replaceChildren(...data.map((c) => new Option(c.name + " (" + hex(c.code, 2) + ")", c.name)));
  select.value = catalogue.some((c) => c.name === "GetDateTime") ? "GetDateTime" : data[0]?.name;
  showCallForm();
}

// ---- receipt ------------------------------------------------------------------------

export function addLine(list, template) {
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

export let receiptBatch = null;
let receiptPoll = null;  // in case the live feed is down while the receipt runs

function showBatch(batch) {
  byId("receipt-state").textContent = "Batch " + batch.id + ": " + batch.state +
    (batch.resolved ? " (resolved as " + batch.resolved + ")" : "");
  byId("receipt-steps").replaceChildren(...batch.steps.map(stepLine));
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
