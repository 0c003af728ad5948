// The journal: the latest calls, and the batches in doubt that wait for a person.
import { api, byId, callLabel, element, freshKey, outcomeOf, outcomeText, problemText, stepLine, timeOf } from "./core.js";
import { flagsText } from "./registers.js";

function journalRow(e) {
  const row = element("tr");
  row.dataset.state = e.state;
  const status = e.record?.status ? flagsText(e.record.status) : "";
  row.append(element("td", e.seq), element("td", e.ended ?? e.started ? timeOf(e.ended ?? e.started) : "not sent"), element("td", e.register),
             element("td", e.batch.slice(0, 16), "batch"), element("td", callLabel(e.name)),
             element("td", outcomeText(e) + (e.resolved ? " (resolved " + e.resolved + ")" : ""), "state state-" + outcomeOf(e).kind),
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
    card.append(element("p", "Not resolved: " + problemText(status, data), "error"));
    for (const b of card.querySelectorAll("button")) b.disabled = false;
    return;
  }
  refreshJournal();
}

async function inDoubtBatches() {
  const { status, data } = await api("GET", "/v1/batches?state=in-doubt");
  return status === 200 ? data : [];
}

export async function refreshJournal() {
  const register = byId("journal-register").value;
  const outcome = byId("journal-outcome").value;
  const query = new URLSearchParams({ limit: "200" });
  if (register) query.set("register", register);
  const [{ status, data }, doubts] = await Promise.all([api("GET", "/v1/journal?" + query), inDoubtBatches()]);
  if (status !== 200) return;
  const entries = data.filter((e) => !outcome || outcomeOf(e).kind === outcome).reverse();
  byId("journal").tBodies[0].replaceChildren(...entries.map(journalRow));
  const shown = doubts.filter((b) => !register || b.register === register);
  const box = byId("in-doubt");
  box.replaceChildren(...shown.map(inDoubtCard));
}
