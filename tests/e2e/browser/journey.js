// One browser through the whole website against the real binary: sign up,
// log out, log in by keyboard with a target, an authtoken, a real agent
// tunnel with traffic, a reserved subdomain, the month's usage, stopping the
// tunnel, and logging out. Every page is screenshotted and checked: its
// heading is visible, the image is not one colour, no console error, page
// error or CSP violation, every visible field has an accessible name, and
// axe-core finds no serious or critical violation.
//   node journey.js '<json settings>'
"use strict";
const { chromium } = require("playwright-core");
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const zlib = require("zlib");
const { spawn, execFileSync } = require("child_process");

const S = JSON.parse(process.argv[2]);
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const failures = [];
let passed = 0;

async function step(name, fn) {
  try {
    await fn();
    passed++;
    console.log("ok   " + name);
  } catch (e) {
    failures.push(name);
    console.log("FAIL " + name + ": " + (e && e.stack ? e.stack : e));
    throw e;
  }
}

// Decodes an 8-bit RGB(A) PNG far enough to tell whether it is one colour.
function oneColour(png) {
  let off = 8, width = 0, height = 0, bpp = 4;
  const idat = [];
  while (off < png.length) {
    const len = png.readUInt32BE(off);
    const type = png.toString("ascii", off + 4, off + 8);
    const data = png.subarray(off + 8, off + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      bpp = data[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      idat.push(data);
    }
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  let prev = Buffer.alloc(stride);
  const first = [];
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? line[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = (line[x] + p) & 255;
    }
    for (let x = 0; x < stride; x++) {
      if (y === 0 && x < bpp) first.push(line[x]);
      else if (line[x] !== first[x % bpp]) return false;
    }
    prev = line;
  }
  return true;
}

let shot = 0;
async function checkPage(page, problems, label, { axe = true } = {}) {
  const heading = page.locator("main h1:visible, main h2:visible, .topbar-title:visible").first();
  await heading.waitFor({ state: "visible", timeout: 10000 });
  const png = await page.screenshot({ fullPage: true });
  const file = path.join(S.shots, String(++shot).padStart(2, "0") + "-" + label + ".png");
  fs.writeFileSync(file, png);
  assert.ok(!oneColour(png), label + ": the screenshot is one colour");
  const unnamed = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("input, select, textarea")) {
      if (el.type === "hidden" || !el.offsetParent) continue;
      let name = (el.getAttribute("aria-label") || "").trim();
      if (!name && el.getAttribute("aria-labelledby")) {
        name = el.getAttribute("aria-labelledby").split(/\s+/)
          .map((id) => (document.getElementById(id) || {}).textContent || "").join(" ").trim();
      }
      if (!name && el.labels) name = Array.from(el.labels).map((l) => l.textContent).join(" ").trim();
      if (!name) name = (el.getAttribute("title") || "").trim();
      if (!name) out.push(el.outerHTML.slice(0, 120));
    }
    return out;
  });
  assert.deepStrictEqual(unnamed, [], label + ": fields without an accessible name");
  const csp = await page.evaluate(() => window.__qvViolations || []);
  assert.deepStrictEqual(csp, [], label + ": CSP violations");
  assert.deepStrictEqual(problems.splice(0), [], label + ": console or page errors");
  if (axe) {
    await page.evaluate(axeSource);
    const bad = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", "));
    });
    assert.deepStrictEqual(bad, [], label + ": axe-core serious or critical violations");
  }
}

function waitLine(child, re, ms) {
  return new Promise((resolve, reject) => {
    let buf = "";
    const t = setTimeout(() => reject(new Error("timed out waiting for " + re + " in " + buf)), ms);
    const on = (d) => {
      buf += d.toString();
      const m = buf.match(re);
      if (m) {
        clearTimeout(t);
        child.stdout.off("data", on);
        resolve(m);
      }
    };
    child.stdout.on("data", on);
  });
}

(async () => {
  const browser = await chromium.launch({
    executablePath: S.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(() => {
    window.__qvViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__qvViolations.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  page.on("dialog", (d) => d.accept());
  const base = S.base;
  let agent = null;
  const email = "journey@example.com";
  const password = "correct-horse-battery";
  let token = "";

  try {
    await step("public pages", async () => {
      let resp = await page.goto(base + "/");
      assert.strictEqual(resp.status(), 200);
      await checkPage(page, problems, "landing");
      resp = await page.goto(base + "/downloads");
      if (resp.status() === 200) await checkPage(page, problems, "downloads");
      else problems.splice(0);
    });

    await step("sign up shows the default token once", async () => {
      await page.goto(base + "/signup");
      await checkPage(page, problems, "signup");
      await page.fill("#signup-email", email);
      await page.fill("#signup-name", "Journey");
      await page.fill("#signup-password", password);
      await page.fill("#signup-confirm", password);
      await Promise.all([page.waitForURL("**/dashboard/welcome"), page.click("button[type=submit]")]);
      assert.match(await page.textContent("main"), /Welcome to Quorvane, Journey!/);
      assert.match(await page.textContent(".flashes"), /Your account is ready/);
      const shown = await page.inputValue("#token-value");
      assert.match(shown, /^qvn_/);
      assert.match(await page.textContent("label[for=token-value]"), /Authtoken default/);
      await checkPage(page, problems, "welcome");
      await page.reload();
      assert.strictEqual(await page.$("#token-value"), null, "the token is shown once");
      assert.ok((await page.textContent("main")).includes(shown.slice(0, 12) + "..."),
                "the reload shows the prefix");
      await checkPage(page, problems, "welcome-reload", { axe: false });
    });

    await step("log out", async () => {
      await Promise.all([page.waitForURL("**/login"), page.click(".logout-form button")]);
      assert.match(await page.textContent(".flashes"), /You have been logged out\./);
      await checkPage(page, problems, "logged-out");
    });

    await step("log in by keyboard alone with next", async () => {
      await page.goto(base + "/login?next=%2Fdashboard%2Fauthtokens");
      await page.locator("body").focus();
      let tabs = 0;
      while ((await page.evaluate(() => document.activeElement.id)) !== "login-email") {
        await page.keyboard.press("Tab");
        assert.ok(++tabs < 40, "Tab never reached the e-mail field");
      }
      await page.keyboard.type(email);
      await page.keyboard.press("Tab");
      assert.strictEqual(await page.evaluate(() => document.activeElement.id), "login-password");
      await page.keyboard.type(password);
      await page.keyboard.press("Tab");
      assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute("type")), "submit");
      await Promise.all([page.waitForURL("**/dashboard/authtokens"), page.keyboard.press("Enter")]);
      await checkPage(page, problems, "authtokens");
    });

    await step("create an authtoken, shown once", async () => {
      await page.fill("#token-name", "laptop");
      await Promise.all([page.waitForNavigation(), page.click("form[action='/dashboard/authtokens'] button[type=submit]")]);
      assert.match(await page.textContent("#new-token"), /New authtoken: laptop/);
      token = await page.inputValue("#new-token-value");
      assert.match(token, /^qvn_/);
      await checkPage(page, problems, "authtoken-created");
      await page.reload();
      assert.strictEqual(await page.$("#new-token"), null);
    });

    await step("the agent's tunnel carries traffic and is listed", async () => {
      agent = spawn(S.agent, ["--url", S.agentURL, "--token", token, "--http", "127.0.0.1:" + S.localPort]);
      agent.stderr.on("data", () => {});
      let out = "";
      agent.stdout.on("data", (d) => { out += d.toString(); });
      agent.output = () => out;
      const m = await waitLine(agent, /"public_url":"([^"]+)".*?"hostname":"([^"]+)"/, 30000);
      const publicURL = m[1], host = m[2];
      for (let i = 0; i < 5; i++) {
        const body = execFileSync("curl", ["-s", "--max-time", "10", "--resolve",
          host + ":" + S.port + ":127.0.0.1", "http://" + host + ":" + S.port + "/"]).toString();
        assert.strictEqual(body, "hello from the local service\n");
      }
      await page.goto(base + "/dashboard");
      assert.ok((await page.textContent("main")).includes(publicURL), "home lists the tunnel");
      await checkPage(page, problems, "home");
      await page.goto(base + "/dashboard/tunnels");
      assert.ok((await page.textContent("main")).includes(publicURL), "tunnels lists the tunnel");
      await checkPage(page, problems, "tunnels");
    });

    await step("reserve a subdomain on the pro plan", async () => {
      execFileSync(S.server, ["set-plan", "--email", email, "--plan", "pro", "--force", "--config", S.config]);
      await page.goto(base + "/dashboard/domains");
      await page.fill("#reserve-label", "journey-app");
      await Promise.all([page.waitForNavigation(), page.click("form[action='/dashboard/domains/subdomain'] button[type=submit]")]);
      const flash = await page.textContent(".flashes");
      assert.match(flash, /journey-app\.localhost is reserved for you\. Start a tunnel on it with: quorvane http 3000 --subdomain journey-app/);
      await checkPage(page, problems, "domains");
    });

    await step("usage shows the month's bytes after the flush", async () => {
      const deadline = Date.now() + 40000;
      for (;;) {
        await page.goto(base + "/dashboard/usage");
        const used = await page.textContent(".stat .stat-value");
        if (used.trim() !== "0 B") break;
        assert.ok(Date.now() < deadline, "no bytes on the usage page");
        await page.waitForTimeout(2000);
      }
      assert.ok((await page.$$(".bars .bar")).length >= 1);
      await checkPage(page, problems, "usage");
    });

    await step("the account and TCP pages render", async () => {
      await page.goto(base + "/dashboard/account");
      await checkPage(page, problems, "account");
      await page.goto(base + "/dashboard/tcp");
      await checkPage(page, problems, "tcp");
    });

    await step("stop closes the tunnel", async () => {
      await page.goto(base + "/dashboard/tunnels");
      await Promise.all([page.waitForNavigation(), page.click("form[action$='/stop'] button")]);
      assert.match(await page.textContent(".flashes"), /Tunnel stopped\./);
      await waitLine(agent, /"type":"tunnel_closed"/, 20000).catch(() => {
        if (!/"type":"tunnel_closed"/.test(agent.output())) throw new Error("the agent saw no close: " + agent.output());
      });
      await checkPage(page, problems, "stopped");
    });

    await step("log out, and the dashboard asks to log in", async () => {
      await Promise.all([page.waitForURL("**/login"), page.click(".logout-form button")]);
      const resp = await page.goto(base + "/dashboard");
      assert.strictEqual(new URL(page.url()).pathname, "/login");
      assert.strictEqual(new URL(page.url()).searchParams.get("next"), "/dashboard");
      assert.strictEqual(resp.status(), 200);
      await checkPage(page, problems, "login-again");
    });
  } catch (e) {
    // Reported by step.
  } finally {
    if (agent) agent.kill();
    await browser.close();
  }
  console.log(passed + " passed, " + failures.length + " failed");
  process.exit(failures.length ? 1 : 0);
})();
