// A stand-in page until the real one is built: it shows the host's status and
// pairing link and lists the events it hears, through the same bridge.
async function refresh() {
  try {
    const status = await window.corvel.invoke("status", {});
    document.getElementById("running").textContent =
      status.running ? "Waiting for a device" : "Not running: " + (status.error ?? "");
  } catch (error) {
    document.getElementById("running").textContent = "status failed: " + error;
  }
}
document.getElementById("link").addEventListener("click", async () => {
  try {
    document.getElementById("out").textContent = await window.corvel.invoke("create_pairing_link", {});
  } catch (error) {
    document.getElementById("out").textContent = String(error);
  }
});
window.corvel.listen("host-event", (event) => {
  document.getElementById("events").textContent += JSON.stringify(event) + "\n";
  refresh();
});
refresh();
setInterval(refresh, 2000);
