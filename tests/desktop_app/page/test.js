// A scripted page for the application's tests: it reports on the console
// (which the application writes to standard output for a page loaded from
// CORVEL_PAGE_DIR) and answers through the same bridge the real page uses.
const say = (what) => console.log("corvel-test " + what);
(async () => {
  const status = await window.corvel.invoke("status", {});
  say("status " + JSON.stringify({ running: status.running, problem: status.problem }));
  try {
    say("link " + await window.corvel.invoke("create_pairing_link", {}));
  } catch (error) {
    say("link-error " + error);
  }
  try {
    await window.corvel.invoke("no_such_command", {});
  } catch (error) {
    say("unknown-command " + error);
  }
  try {
    await window.corvel.invoke("respond_to_pairing", { requestId: 1 });
  } catch (error) {
    say("argument-error " + error);
  }
})();
window.corvel.listen("host-event", async (event) => {
  say("event " + JSON.stringify(event));
  if (event.type === "pairRequest") {
    say("approved " + JSON.stringify(await window.corvel.invoke("respond_to_pairing",
                                                               { requestId: event.requestId, approved: true })));
  }
  if (event.type === "sessionStarted") {
    say("keep-awake " + JSON.stringify(await window.corvel.invoke("set_keep_awake", { enabled: true })));
  }
  if (event.type === "sessionEnded") {
    say("keep-awake-off " + JSON.stringify(await window.corvel.invoke("set_keep_awake", { enabled: false })));
  }
});
document.getElementById("state").textContent = "ready";
