// A scripted page that tries to leave itself for a stranger's page on
// loopback (the test's own server, at @FOREIGN@): by setting `location`, by
// opening a window and through a frame. Each attempt is followed by a
// command through the bridge; after the last one the page keeps asking, so
// the test can see that a drop on the window leaves the page and its bridge
// where they were.
const say = (what) => console.log("corvel-test " + what);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
const foreign = "@FOREIGN@";
async function ask(what) {
  try {
    const status = await window.corvel.invoke("status", {});
    say(what + " running=" + status.running + " at " + location.href);
  } catch (error) {
    say(what + " error " + error);
  }
}
window.addEventListener("load", async () => {
  await ask("bridge");
  location.href = foreign + "navigated";
  await pause(1500);
  await ask("after-navigation");
  const opened = window.open(foreign + "opened", "_blank");
  say("window-open " + (opened === null ? "refused" : "opened"));
  const frame = document.createElement("iframe");
  frame.src = foreign + "framed";
  document.body.append(frame);
  await pause(1500);
  await ask("after-frame");
  document.getElementById("state").textContent = "ready";
  for (let n = 0; ; ++n) {
    await ask("alive");
    await pause(300);
  }
});
