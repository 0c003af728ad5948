// The register profile's actions (X and Z report, cancel the open receipt, drawer, set
// clock, test print...) as buttons, the register's identity and its clock against this
// computer's. A dangerous action (a confirm text in the action) is asked first; each confirmation sends with a key of its own, so a second click is a second
// confirmation and a second run, never a replay of the first.
import { api, byId, callLabel, confirmAction, element, flagWords, freshKey, known, outcomeOf, problemText,
         profileCall, say, stepLine } from "./core.js";
import { filledArgs, parseRegisterTime } from "./forms.js";

// The actions the console knows, in the order their buttons stand; any other of the
// profile's actions follows them.
const KnownActions = ["x-report", "z-report", "cancel-receipt", "open-drawer", "set-clock", "test-print", "read-status"];

function actionsOf() {
  const all = known.profile?.actions ?? {};
  const ids = Object.keys(all);
  return [...KnownActions.filter((id) => ids.includes(id)), ...ids.filter((id) => !KnownActions.includes(id))];
}

export function actionOf(id) {
  return known.profile?.actions?.[id] ?? null;
}

export function actionLabel(id) {
  return say(actionOf(id)?.label, id);
}

function callsOf(action) {
  return action.calls ?? [{ call: action.call, args: action.args }];
}

// What to ask before the action runs. Its arguments are fixed, so the profile says of the
// action itself what it does: the X report and the Z report are one call with another
// argument, and only the Z report closes the day. A call's own guard is for Try a call,
// where the arguments are the person's.
function guardOf(action) {
  if (!action.confirm) return null;
  return { text: say(action.confirm), typed: Boolean(action.confirm_with_id) };
}

// An answer's fields named as the profile names them: "Day number: 3".
export function answerWords(name, fields) {
  const labels = profileCall(name)?.answer ?? [];
  return (fields ?? []).map((f, i) => (labels[i] ? say(labels[i].label) + ": " : "") + f +
                                     (labels[i]?.unit ? " " + say(labels[i].unit) : "")).join("; ");
}

// A single call's answer in words: its outcome, with the fields or the reason.
export function callAnswerWords(name, status, data, label = callLabel(name)) {
  if (!data?.state) return "✗ " + label + ": not run. " + problemText(status, data);
  const o = outcomeOf({ state: data.state, record: data });
  const fields = status === 200 ? answerWords(name, data.fields) : "";
  const why = status === 200 || o.kind === "refused" ? "" : " (" + (data.detail ?? data.error ?? "HTTP " + status) + ")";
  return o.mark + " " + label + ": " + o.words + (o.detail ? ": " + o.detail : "") + why + (fields ? ". " + fields : "");
}

// Runs the action on the register, asking first where it is dangerous. Resolves null when
// the person cancelled (nothing was sent), else {ok, text, batch}.
export async function runAction(register, id) {
  const action = actionOf(id);
  if (!action) return { ok: false, text: "The register profile has no action " + id + "." };
  const guard = guardOf(action);
  if (guard) {
    const yes = await confirmAction({ title: actionLabel(id) + " on " + register, text: guard.text,
                                      typed: guard.typed ? register : null, confirmLabel: actionLabel(id) });
    if (!yes) return null;
  }
  const key = freshKey();
  const now = new Date();
  const where = "/v1/registers/" + encodeURIComponent(register);
  if (action.calls) {
    const calls = action.calls.map((c) => ({ name: c.call, args: filledArgs(c.args, now) }));
    const { status, data } = await api("POST", where + "/batches?wait=10000", { calls }, { "Idempotency-Key": key });
    if (status === 202) return { ok: true, text: "… " + actionLabel(id) + ": accepted, still running (batch " + data.id + ").", batch: data };
    if (status !== 200) return { ok: false, text: "✗ " + actionLabel(id) + ": not run. " + problemText(status, data) };
    const ok = data.state === "done";
    return { ok, text: (ok ? "✓ " : "✗ ") + actionLabel(id) + ": " + (ok ? "done" : data.state), batch: data };
  }
  const { status, data } = await api("POST", where + "/calls/" + encodeURIComponent(action.call),
                                     { args: filledArgs(action.args, now) }, { "Idempotency-Key": key });
  return { ok: status === 200, text: callAnswerWords(action.call, status, data, actionLabel(id)) };
}

// ---- the buttons --------------------------------------------------------------------

function chosenRegister() {
  return byId("tools-register").value;
}

function showActionResult(result) {
  const out = byId("action-result");
  out.textContent = result.text;
  out.className = result.ok ? "outcome-ok" : "outcome-bad";
  byId("action-steps").replaceChildren(...(result.batch?.steps ?? []).map(stepLine));
}

async function pressAction(id, button) {
  const register = chosenRegister();
  if (!register) return;
  button.disabled = true;
  try {
    const result = await runAction(register, id);
    if (result) showActionResult(result);
    if (result && id === known.profile?.clock?.set) await readClock(register);
  } catch (e) {
    showActionResult({ ok: false, text: "✗ " + actionLabel(id) + ": not sent (" + e.message + ")." });
  } finally {
    button.disabled = false;
  }
}

function actionButton(id) {
  const action = actionOf(id);
  const button = element("button", actionLabel(id), "action");
  button.type = "button";
  button.dataset.action = id;
  if (guardOf(action)) button.classList.add("dangerous");
  if (action.description) button.title = say(action.description);
  button.addEventListener("click", () => pressAction(id, button));
  return button;
}

export function showActions() {
  const box = byId("actions");
  const ids = actionsOf();
  if (!ids.length) {
    box.replaceChildren(element("p", known.profile ? "The register profile names no actions."
      : "No register profile: start ecrlinkd with --profile FILE for the register's actions, identity and clock.", "hint"));
  } else {
    box.replaceChildren(...ids.map(actionButton));
  }
  const readable = Boolean(known.profile?.identity?.length || known.profile?.clock);
  byId("read-identity").hidden = !readable;
  byId("identity-panel").hidden = !known.profile?.identity?.length;
  byId("clock-panel").hidden = !known.profile?.clock;
}

// ---- identity and clock -------------------------------------------------------------

// One read of the profile's (a call it names `reads`), sent once for all that share it.
async function read(register, call, args) {
  const { status, data } = await api("POST", "/v1/registers/" + encodeURIComponent(register) + "/calls/" +
                                     encodeURIComponent(call), { args: filledArgs(args, new Date()) },
                                     { "Idempotency-Key": freshKey() });
  if (status === 200) return { fields: data.fields ?? [] };
  if (data?.state === "refused") return { error: "refused by the register: " + flagWords(data.status?.flags) };
  return { error: problemText(status, data) };
}

function factRow(term, value, className) {
  const row = element("div", null, "fact");
  row.append(element("dt", term), element("dd", value, className));
  return row;
}

async function readIdentity(register) {
  const reads = known.profile?.identity ?? [];
  const answers = new Map();
  const rows = [];
  for (const r of reads) {
    const key = r.call + JSON.stringify(r.args ?? {});
    if (!answers.has(key)) answers.set(key, await read(register, r.call, r.args));
    const answer = answers.get(key);
    const value = answer.error ? "not read: " + answer.error : answer.fields[r.field ?? 0] ?? "(no such field in the answer)";
    rows.push(factRow(say(r.label), value, answer.error ? "error" : ""));
  }
  byId("identity").replaceChildren(...rows);
}

// "3 min 5 s" for a difference in seconds.
function spanText(seconds) {
  const s = Math.round(Math.abs(seconds));
  const parts = [];
  if (s >= 86400) parts.push(Math.floor(s / 86400) + " d");
  if (s >= 3600) parts.push(Math.floor((s % 86400) / 3600) + " h");
  if (s >= 60) parts.push(Math.floor((s % 3600) / 60) + " min");
  parts.push((s % 60) + " s");
  return parts.join(" ");
}

function differenceText(seconds) {
  if (Math.abs(seconds) < 2) return "in step with this computer (within 2 s)";
  return spanText(seconds) + (seconds < 0 ? " behind" : " ahead of") + " this computer";
}

async function readClock(register) {
  const clock = known.profile?.clock;
  if (!clock) return;
  const before = Date.now();
  const answer = await read(register, clock.call, clock.args);
  const pc = new Date((before + Date.now()) / 2);
  const rows = [];
  if (answer.error) {
    rows.push(factRow("Register", "not read: " + answer.error, "error"));
  } else {
    const date = answer.fields[clock.date_field ?? 0];
    const time = answer.fields[clock.time_field ?? 1];
    const theirs = parseRegisterTime(date, clock.date_format ?? "%d.%m.%y", time, clock.time_format ?? "%H:%M:%S");
    const shown = (d) => d.toLocaleString(navigator.languages);
    rows.push(factRow("Register", theirs ? shown(theirs) : date + " " + time));
    rows.push(factRow("This computer", shown(pc)));
    if (theirs) {
      const seconds = (theirs.getTime() - pc.getTime()) / 1000;
      const row = factRow("Difference", differenceText(seconds), Math.abs(seconds) >= 60 ? "error" : "");
      row.lastChild.dataset.seconds = String(Math.round(seconds));
      rows.push(row);
    } else {
      rows.push(factRow("Difference", "the register's date and time do not read as " + clock.date_format + " " + clock.time_format, "error"));
    }
  }
  byId("clock").replaceChildren(...rows);
  const set = clock.set && actionOf(clock.set);
  byId("clock-set").hidden = !set;
  if (set) byId("clock-set").textContent = actionLabel(clock.set);
}

export async function readIdentityAndClock() {
  const register = chosenRegister();
  if (!register) return;
  const button = byId("read-identity");
  button.disabled = true;
  try {
    await readIdentity(register);
    await readClock(register);
  } catch (e) {
    byId("identity").replaceChildren(factRow("Identity", "not read (" + e.message + ")", "error"));
  } finally {
    button.disabled = false;
  }
}

export function setClock() {
  const id = known.profile?.clock?.set;
  if (id) pressAction(id, byId("clock-set"));
}

// A new register chosen: what was read of the last one is not this one's.
export function registerChosen() {
  byId("identity").replaceChildren();
  byId("clock").replaceChildren();
  byId("clock-set").hidden = true;
  byId("action-result").textContent = "";
  byId("action-steps").replaceChildren();
}
