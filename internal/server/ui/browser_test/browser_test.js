// Headless Chromium against the page-kit test server: the style guide and
// the standalone pages load without console errors or CSP violations, and
// the page script's behaviours work (copy, tabs, dismissing alerts, the
// confirmation question and the double-submit guard).
"use strict";
const { chromium } = require("playwright-core");
const assert = require("assert");

const [base, executablePath, profileDir] = process.argv.slice(2);
const failures = [];
let passed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log("ok   " + name);
  } catch (e) {
    failures.push(name);
    console.log("FAIL " + name + ": " + (e && e.stack ? e.stack : e));
  }
}

// Console errors and page errors. A document that is an error page on
// purpose (status 502) is reported by the browser as a failed load of the
// document itself; `expected` names that one line.
function watch(page, expected) {
  const problems = [];
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (expected && m.text() === expected && m.location().url === page.url()) return;
    problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  return problems;
}

async function violations(page) {
  return page.evaluate(() => window.__qvViolations || []);
}

(async () => {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  await context.addInitScript(() => {
    window.__qvViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__qvViolations.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = watch(page);
  const clip = () => page.evaluate(() => navigator.clipboard.readText());
  const label = (sel) => page.$eval(sel + " .copy-label", (e) => e.textContent);

  await check("style guide loads under the site's CSP", async () => {
    const resp = await page.goto(base + "/styleguide", { waitUntil: "load" });
    assert.strictEqual(resp.status(), 200);
    assert.match(resp.headers()["content-security-policy"], /script-src 'self'/);
    assert.ok(await page.$eval("html", (e) => e.classList.contains("js")), "script ran");
    assert.strictEqual(await page.title(), "Style guide · Quorvane");
    assert.ok((await page.$$(".icon-grid .icon-cell")).length >= 38);
  });

  await check("tabs: roles, one panel shown, click and arrow keys", async () => {
    assert.strictEqual(await page.getAttribute("#os-tabs", "role"), "tablist");
    const visible = await page.$$eval(".tab-panel", (ps) => ps.filter((p) => !p.hidden).length);
    assert.strictEqual(visible, 1);
    await page.click('[data-tab-target="#install-linux"]');
    assert.strictEqual(await page.isVisible("#install-linux"), true);
    assert.strictEqual(await page.isHidden("#install-macos"), true);
    assert.strictEqual(await page.getAttribute('[data-tab-target="#install-linux"]', "aria-selected"), "true");
    assert.strictEqual(await page.getAttribute('[data-tab-target="#install-linux"]', "aria-controls"), "install-linux");
    assert.strictEqual(await page.evaluate(() => localStorage.getItem("quorvane.os")), "linux");
    await page.focus('[data-tab-target="#install-linux"]');
    await page.keyboard.press("ArrowRight");
    assert.strictEqual(await page.isVisible("#install-windows"), true);
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute("data-os")), "windows");
    await page.keyboard.press("Home");
    assert.strictEqual(await page.isVisible("#install-macos"), true);
    // The stored choice wins on the next visit.
    await page.click('[data-tab-target="#install-linux"]');
    await page.reload({ waitUntil: "load" });
    assert.strictEqual(await page.isVisible("#install-linux"), true);
  });

  await check("a stored system overrides detection; an invalid one is ignored", async () => {
    await page.evaluate(() => localStorage.setItem("quorvane.os", "windows"));
    await page.reload({ waitUntil: "load" });
    assert.strictEqual(await page.isVisible("#install-windows"), true);
    // Headless Chromium on Linux reports a Linux platform.
    await page.evaluate(() => localStorage.setItem("quorvane.os", "beos"));
    await page.reload({ waitUntil: "load" });
    assert.strictEqual(await page.isVisible("#install-linux"), true);
    await page.evaluate(() => localStorage.setItem("quorvane.os", "linux"));
    await page.reload({ waitUntil: "load" });
  });

  await check("print hides copy buttons and drops every shadow", async () => {
    await page.emulateMedia({ media: "print" });
    try {
      assert.strictEqual(await page.$eval(".plan-card.featured", (e) => getComputedStyle(e).boxShadow), "none");
      assert.strictEqual(await page.$eval("#copy-token", (e) => getComputedStyle(e).display), "none");
    } finally {
      await page.emulateMedia({ media: "screen" });
    }
  });

  await check("copy: code block without prompt, plain word, literal text, missing selector", async () => {
    await page.click("#copy-linux");
    await page.waitForFunction(() => document.querySelector("#copy-linux").classList.contains("copied"));
    assert.strictEqual(await label("#copy-linux"), "Copied!");
    assert.strictEqual(await clip(), "curl -fsSL https://quorvane.test/install.sh | sh");
    await page.click("#copy-word");
    await page.waitForFunction(() => document.querySelector("#copy-word").classList.contains("copied"));
    assert.strictEqual(await clip(), "quorvane");
    await page.click("#copy-text");
    await page.waitForFunction(() => document.querySelector("#copy-text").title === "Copied!");
    assert.strictEqual(await clip(), "quorvane http 3000");
    await page.click("#copy-missing");
    await page.waitForFunction(() => /Press/.test(document.querySelector("#copy-missing").textContent));
    assert.strictEqual(await label("#copy-missing"), "Press Ctrl+C");
    // The label comes back after 1.8 s.
    await page.waitForFunction(() => document.querySelector("#copy-linux .copy-label").textContent === "Copy", null, { timeout: 4000 });
    await page.waitForFunction(() => document.querySelector("#copy-text").title === "Copy the command", null, { timeout: 4000 });
    assert.strictEqual(await page.$eval("#copy-linux", (b) => b.classList.contains("copied")), false);
    assert.strictEqual(await page.$eval("#copy-text", (b) => b.title), "Copy the command");
  });

  await check("select on focus selects the whole token", async () => {
    await page.focus("#token");
    await page.waitForFunction(() => {
      const t = document.querySelector("#token");
      return t.selectionStart === 0 && t.selectionEnd === t.value.length;
    });
  });

  await check("dismissing alerts removes them and their empty containers", async () => {
    await page.click("#sg-dismissible .alert-close");
    await page.waitForSelector("#sg-dismissible", { state: "detached" });
    assert.strictEqual(await page.$("#sg-dismiss-container"), null);
    await page.click(".flash-container .alert-close");
    await page.waitForSelector(".flash-container", { state: "detached" });
  });

  await check("confirmation question cancels when declined", async () => {
    let asked = null;
    page.once("dialog", (d) => {
      asked = d.message();
      d.dismiss();
    });
    await page.click("#sg-confirm");
    await page.waitForTimeout(200);
    assert.strictEqual(asked, "Are you sure?");
    assert.strictEqual(await (await page.request.get(base + "/count")).text(), "0");
  });

  await check("double submit of a POST form sends one request", async () => {
    await page.click("#sg-submit");
    await page.click("#sg-submit");
    await page.click("#sg-submit");
    assert.strictEqual(await page.getAttribute("#sg-form", "aria-busy"), "true");
    await page.waitForTimeout(1200);
    assert.strictEqual(await (await page.request.get(base + "/count")).text(), "1");
  });

  await check("style guide had no console errors or CSP violations", async () => {
    assert.deepStrictEqual(await violations(page), []);
    assert.deepStrictEqual(problems, []);
  });

  await check("a success flash fades after 6 s, later while hovered, and takes its container", async () => {
    const p = await context.newPage();
    const probs = watch(p);
    await p.clock.install();
    await p.goto(base + "/styleguide?flash=success", { waitUntil: "load" });
    const flash = "#main > .flash-container .alert-success";
    assert.strictEqual(await p.getAttribute(flash, "data-autohide"), "6000");
    await p.hover(flash);
    await p.clock.runFor(6500);
    assert.ok(await p.$(flash), "a hovered alert stays");
    assert.strictEqual(await p.$eval(flash, (e) => e.classList.contains("is-hiding")), false);
    await p.mouse.move(0, 0);
    // The script looks again once a second, so the alert starts hiding within
    // about a second of the pointer leaving. The fake clock also moves with
    // real time while the page works, so step it rather than assume a phase.
    const hiding = () => p.$eval(flash, (e) => e.classList.contains("is-hiding")).catch(() => true);
    for (let k = 0; k < 15 && !(await hiding()); k++) await p.clock.runFor(100);
    assert.strictEqual(await hiding(), true, "the alert hides after the pointer leaves");
    for (let k = 0; k < 20 && (await p.$("#main > .flash-container")) !== null; k++) {
      await p.clock.runFor(100);
    }
    assert.strictEqual(await p.$("#main > .flash-container"), null);
    // The double-submit guard lets go after 6 s.
    await p.click("#sg-submit");
    assert.strictEqual(await p.getAttribute("#sg-form", "aria-busy"), "true");
    await p.clock.runFor(6100);
    assert.strictEqual(await p.getAttribute("#sg-form", "aria-busy"), null);
    assert.deepStrictEqual(probs, []);
    await p.close();
  });

  for (const [name, path, status] of [
    ["app shell", "/styleguide?section=dashboard", 200],
    ["error page", "/error", 502],
    ["interstitial", "/interstitial", 200],
  ]) {
    await check(name + " loads cleanly", async () => {
      const p = await context.newPage();
      const probs = watch(
        p,
        status >= 400 ? "Failed to load resource: the server responded with a status of " + status + " (Bad Gateway)" : null
      );
      const resp = await p.goto(base + path, { waitUntil: "load" });
      assert.strictEqual(resp.status(), status);
      if (path !== "/styleguide?section=dashboard") {
        assert.match(resp.headers()["content-security-policy"], /default-src 'none'/);
        assert.strictEqual(await p.$("script"), null);
      } else {
        assert.ok(await p.$(".sidebar .nav-group"));
        assert.ok(await p.$(".topbar .logout-form"));
      }
      await p.waitForTimeout(100);
      assert.deepStrictEqual(await violations(p), []);
      assert.deepStrictEqual(probs, []);
      await p.close();
    });
  }

  await context.close();
  console.log(passed + " passed, " + failures.length + " failed");
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.log("FAIL " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
