// The registers: their state, why one is offline and when it is tried next.
import { api, element, byId, flagWords, problemText, setStatus, soon, timeOf } from "./core.js";

let registerIds = [];
// register → the batch in doubt that holds its queue
export const heldBy = new Map();

export function flagsText(status) {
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

export async function refreshRegisters() {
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
