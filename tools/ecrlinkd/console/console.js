// The ecrlinkd console: the live feed from the service, and the page's start.
import { authorizedFetch, byId, keepToken, loadProfile, setStatus, soon } from "./core.js";
import { refreshRegisters, refreshService, serviceReachable } from "./registers.js";
import { addLine, cancelLeftOpen, followReceipt, labelReceiptForm, loadCatalogue, markReadsChoice, receiptBatch, sendCall,
         sendReceipt, showCallForm } from "./calls.js";
import { readIdentityAndClock, registerChosen, setClock, showActions } from "./actions.js";
import { refreshJournal, startJournal } from "./journal.js";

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
      serviceReachable(true);
      refreshService();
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
      serviceReachable(false, "the live feed was closed");
    } catch (e) {
      setStatus("No connection to the service (" + e.message + "); retrying…");
      serviceReachable(false, e.message);
    }
    await new Promise((resolve) => setTimeout(resolve, feed.retry));
  }
}

async function start() {
  startJournal();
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
  byId("call-reads").addEventListener("change", markReadsChoice);
  byId("receipt-cancel").addEventListener("click", cancelLeftOpen);
  byId("tools-register").addEventListener("change", registerChosen);
  byId("read-identity").addEventListener("click", readIdentityAndClock);
  byId("clock-set").addEventListener("click", setClock);
  await loadProfile();
  loadCatalogue();
  showActions();
  labelReceiptForm();
  listen();
}

start();
