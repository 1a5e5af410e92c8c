// Start page of the embedded interface: shows whether the local API answers and fetches the
// application events the desktop side announces with "vn:app-events".
const statusText = {
  loading: "Wird geladen …",
  ok: "Verbunden",
  no_server: "Kein Server eingerichtet",
  session_changed: "Sitzung wird gewechselt …",
  device_revoked: "Dieses Gerät wurde abgemeldet",
  offline: "Server nicht erreichbar",
  failed: "Die Anwendung antwortet nicht",
};

const appHeaders = { "X-Varnelo-App": "1" };

function showStatus(state) {
  const element = document.getElementById("status");
  if (!element) return;
  element.textContent = statusText[state] ?? statusText.failed;
  element.dataset.state = state;
}

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

async function checkLocalApi() {
  showStatus("loading");
  try {
    const response = await fetch("/api/app/bootstrap", { headers: appHeaders, cache: "no-store" });
    if (response.ok) {
      showStatus("ok");
      return;
    }
    const answer = await readJson(response);
    const code = answer && typeof answer.error === "string" ? answer.error : "";
    if (code in statusText) showStatus(code);
    else if (response.status >= 502 && response.status <= 504) showStatus("offline");
    else showStatus("failed");
  } catch {
    showStatus("failed");
  }
}

let fetchingEvents = false;

async function drainAppEvents() {
  if (fetchingEvents) return;
  fetchingEvents = true;
  try {
    const response = await fetch("/app/events", {
      method: "POST",
      headers: { ...appHeaders, "Content-Type": "application/json" },
      body: "{}",
    });
    if (!response.ok) return;
    const answer = await readJson(response);
    const events = Array.isArray(answer) ? answer : [];
    for (const event of events) {
      if (event && event.kind === "changed") await checkLocalApi();
    }
  } catch {
    // The next announcement tries again.
  } finally {
    fetchingEvents = false;
  }
}

window.addEventListener("vn:app-events", drainAppEvents);
window.addEventListener("online", checkLocalApi);
checkLocalApi();
