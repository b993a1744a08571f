// One browser through the whole website against the real binary: sign up,
// log out, log in by keyboard with a target, an authtoken, a real agent
// tunnel with traffic, a reserved subdomain, the month's usage, stopping the
// tunnel, and logging out. Every page is screenshotted and checked: its
// heading is visible, the image is not one colour, no console error, page
// error or CSP violation, every visible field has an accessible name, and
// axe-core finds no serious or critical violation.
//   node journey.js '<json settings>'
"use strict";
const assert = require("assert");
const { spawn, execFileSync } = require("child_process");
const { setup, step, checkPage, launch, newPage, summary } = require("./lib.js");

const S = JSON.parse(process.argv[2]);
setup(S);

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
  const browser = await launch();
  const { page, problems } = await newPage(browser);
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
      resp = await page.goto(base + "/pricing");
      assert.strictEqual(resp.status(), 200);
      const featured = page.locator(".plan-card.featured");
      assert.strictEqual(await featured.count(), 1, "one featured card");
      assert.match(await featured.textContent(), /Most popular/);
      assert.match(await featured.locator("a.btn").textContent(), /Get started/);
      await checkPage(page, problems, "pricing");
      resp = await page.goto(base + "/docs");
      assert.strictEqual(resp.status(), 200);
      assert.ok(await page.$("#custom-domains"));
      await checkPage(page, problems, "docs");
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
      await checkPage(page, problems, "welcome-reload");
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
      // Its history row has no figures until they are booked at the end: the
      // live row above has them.
      const history = page.locator(".card", { has: page.locator("h3", { hasText: "Recent tunnels" }) });
      assert.deepStrictEqual((await history.locator("tbody tr").first().locator("td.num").allTextContents())
        .map((t) => t.trim()), ["\u2014", "\u2014"]);
      await checkPage(page, problems, "tunnels");
      agent.publicURL = publicURL;
    });

    await step("the edge's own pages: the visitor warning and an unknown tunnel", async () => {
      // The free plan shows browsers the warning page before the site.
      let resp = await page.goto(agent.publicURL + "/");
      assert.match(await page.textContent("h1"), /You are about to visit/);
      await checkPage(page, problems, "interstitial");
      await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
      assert.strictEqual(await page.textContent("body"), "hello from the local service\n");
      const unknown = new URL(agent.publicURL);
      unknown.hostname = "no-such-tunnel-here." + unknown.hostname.split(".").slice(1).join(".");
      resp = await page.goto(unknown.toString());
      assert.strictEqual(resp.status(), 404);
      // The browser reports the 404 document itself as a failed load.
      await page.waitForTimeout(300);
      problems.splice(0);
      await checkPage(page, problems, "edge-not-found");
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

    await step("billing compares the plans and mails sales", async () => {
      await page.goto(base + "/dashboard/billing");
      assert.match(await page.textContent("#compare thead"), /Pro\s*Yours/);
      assert.match(await page.textContent("#upgrade"), /Currently on Pro/);
      const general = await page.getAttribute("#upgrade .card-footer a", "href");
      assert.match(general, /^mailto:sales@quorvane\.com\?subject=Upgrade%20my%20Quorvane%20plan&body=/);
      assert.ok(!general.includes("+"), "spaces are %20, never +");
      const request = await page.getAttribute(".plan-card a[href^='mailto:']", "href");
      assert.match(request, /subject=Upgrade%20Quorvane%20plan%20to%20/);
      assert.strictEqual(await page.locator(".plan-card button[disabled]").textContent(), "Current plan");
      await checkPage(page, problems, "billing");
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
  const { passed, failures } = summary();
  console.log(passed + " passed, " + failures.length + " failed");
  process.exit(failures.length ? 1 : 0);
})();
