// Walks the built page through its views in the real window, as a person
// would with the mouse: it presses the page's own buttons and reports on the
// console ("corvel-test view NAME") when each view is on the screen, then
// gives the test time to take its screenshot.
(() => {
  const say = (what) => console.log("corvel-test " + what);
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  const settle = 2000;
  async function until(find, limit = 20000) {
    const end = Date.now() + limit;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error("not found: " + find);
      await pause(50);
    }
  }
  const button = (text) => () =>
    [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text || b.getAttribute("aria-label") === text);
  const text = (wanted) => () => document.body.textContent.includes(wanted);
  // WebKit paints a moment after the page changes.
  async function show(name) {
    await pause(1000);
    say("view " + name);
    await pause(settle);
  }

  window.addEventListener("load", async () => {
    try {
      await until(text("Waiting for your device"));
      await show("main");
      (await until(button("Settings"))).click();
      await until(() => document.querySelector("[role=switch]"));
      await show("settings");
      (await until(button("Back"))).click();
      (await until(button("Connect a Device"))).click();
      await until(text("Single use"));
      await show("pairing");
      // The device needs a link of its own: this one replaces the card's offer.
      say("link " + (await window.corvel.invoke("create_pairing_link", {})));
      await until(() => document.querySelector("[role=dialog]"), 60000);
      await show("approval");
      (await until(button("Approve"))).click();
      await until(text("Controlling"), 60000);
      await show("controlling");
      say("done ok");
    } catch (error) {
      say("done " + error);
    }
  });
})();
