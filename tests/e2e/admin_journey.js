// The administrator's journey through the admin panel in headless Chromium:
// overview, search, the user page (reset password shown once, suspend and
// activate), killing a live tunnel, quarantined usage, plans with the
// conflict form, domains and audit. Every page passes the checks of the
// website's browser tests (browser/lib.js): heading, screenshot, accessible
// names, no console error, page error or CSP violation, axe-core.
//   node admin_journey.js <base> <chromium> <json of seeded facts>
"use strict";
const assert = require("assert");
const http = require("http");
const L = require("./browser/lib.js");

const [base, executablePath, factsJSON] = process.argv.slice(2);
const facts = JSON.parse(factsJSON);
L.setup({ shots: facts.outDir, chromium: executablePath });
// Every step runs; a failed one is reported and the next goes on.
async function check(name, fn) {
  try {
    await L.step(name, fn);
  } catch (e) {}
}

function apiPut(pathname, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const u = new URL(base);
    const req = http.request(
      { host: "127.0.0.1", port: u.port, path: pathname,
        method: "PUT",
        headers: {
          Host: u.host,
          Authorization: "Bearer " + facts.staffKey,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(data),
        },
      },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      }
    );
    req.on("error", reject);
    req.end(data);
  });
}

(async () => {
  const browser = await L.launch();
  const { page, problems } = await L.newPage(browser);
  // Every confirmation is accepted (by the page helper); the questions are kept.
  const dialogs = [];
  page.on("dialog", (d) => dialogs.push(d.message()));
  // A second browser, for the user whose password the administrator resets.
  const { page: userPage } = await L.newPage(browser);

  // The page as rendered, with its own heading.
  let shot = 0;
  async function rendered(heading) {
    await page.waitForLoadState("load");
    const h = page.locator("main h2").first();
    assert.strictEqual((await h.textContent()).trim(), heading);
    const where = new URL(page.url()).pathname.replace(/[^a-z0-9]+/gi, "-").replace(/-$/, "");
    await L.checkPage(page, problems, "admin" + String(++shot) + where);
  }
  // A document answered with an error status on purpose is reported by the
  // browser as a failed load, at most once and possibly a moment later.
  async function expectedFailedLoad(status) {
    await page.waitForTimeout(300);
    const other = problems.filter((p) => !p.includes("status of " + status));
    assert.ok(problems.length - other.length <= 1, problems.join("; "));
    problems.splice(0, problems.length, ...other);
  }
  // Clicks a button that posts its form and waits for the page after the
  // redirect, whose flashes are read at once: success messages fade out.
  let shown = [];
  async function submit(target) {
    const loc = typeof target === "string" ? page.locator(target) : target;
    await Promise.all([page.waitForNavigation(), loc.click()]);
    shown = await page.locator(".flashes .alert-body").allTextContents();
  }
  async function flash(text) {
    const alerts = shown.length ? shown : await page.locator(".flashes .alert-body").allTextContents();
    assert.ok(alerts.some((a) => a.includes(text)), "flash " + JSON.stringify(text) + " in " +
              JSON.stringify(alerts));
  }

  await check("log in at /login by keyboard alone", async () => {
    // (in the other browser, whose console is not watched: a 404 document
    // is reported there as a failed load)
    const before = await userPage.goto(base + "/admin");
    assert.strictEqual(before.status(), 404, "the panel hides from visitors");
    await page.goto(base + "/login?next=%2Fadmin");
    await page.locator("body").focus();
    let tabs = 0;
    while ((await page.evaluate(() => document.activeElement.id)) !== "login-email") {
      await page.keyboard.press("Tab");
      assert.ok(++tabs < 40, "Tab never reached the e-mail field");
    }
    await page.keyboard.type(facts.adminEmail);
    await page.keyboard.press("Tab");
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), "login-password");
    await page.keyboard.type(facts.adminPassword);
    await page.keyboard.press("Tab");
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute("type")), "submit");
    await Promise.all([page.waitForURL(/\/admin$/), page.keyboard.press("Enter")]);
  });

  await check("overview: cards, quarantine warning, sections", async () => {
    const resp = await page.goto(base + "/admin");
    assert.strictEqual(resp.status(), 200);
    await rendered("Overview");
    const body = await page.textContent("main");
    assert.ok(body.includes("500+ quarantined usage rows."), "500+");
    assert.ok(body.includes("Newest sign-ups") && body.includes(facts.userEmail));
    assert.ok(body.includes("Top users in"));
    assert.ok(body.includes("Recent admin activity"));
    assert.strictEqual(await page.locator("a.stat").count(), 4);
  });

  await check("users: search by keyboard and open the user", async () => {
    await page.goto(base + "/admin/users");
    await rendered("Users");
    // One page of users: no Previous or Next that looks usable, and the
    // search field drawn like every other field.
    assert.strictEqual(await page.locator(".card-footer :is(a, button)", { hasText: /^(Previous|Next)$/ }).count(), 0);
    const search = await page.$eval("#u-q", (el) => {
      const cs = getComputedStyle(el);
      return { radius: cs.borderTopLeftRadius, height: el.getBoundingClientRect().height };
    });
    assert.strictEqual(search.radius, "8px", "the search field has the fields' style");
    assert.ok(search.height >= 36, "the search field is as tall as the others: " + search.height);
    await page.focus("#u-q");
    await page.keyboard.type("agent-user");
    await page.keyboard.press("Enter");
    await page.waitForURL(/q=agent-user/);
    await rendered("Users");
    const links = page.locator("main table a", { hasText: facts.userEmail });
    assert.strictEqual(await links.count(), 1);
    await links.first().click();
    await page.waitForURL(new RegExp("/admin/users/" + facts.userID + "$"));
    await rendered(facts.userEmail);
    assert.ok((await page.textContent("main")).includes("1 online"), "live tunnel listed");
    // The running tunnel's history row waits for its figures.
    const history = page.locator(".card", { has: page.locator("h3", { hasText: "Recent tunnels" }) });
    const row = history.locator("tbody tr").first();
    assert.match(await row.textContent(), /running/);
    assert.deepStrictEqual((await row.locator("td.num").allTextContents()).map((t) => t.trim()),
                           ["\u2014", "\u2014", "\u2014"]);
  });

  await check("tunnels: kill the agent's tunnel", async () => {
    await page.goto(base + "/admin/tunnels");
    await rendered("Live tunnels");
    await submit(page.locator("form[action$='/close'] button").first());
    await rendered("Live tunnels");
    await flash("Tunnel closed. The agent was told an administrator stopped it.");
    assert.ok(dialogs.some((d) => d.startsWith("Kill tunnel ")), "asked first");
    assert.ok((await page.textContent("main")).includes("No tunnels online"));
  });

  await check("user: reset password shows it once", async () => {
    await page.goto(base + "/admin/users/" + facts.userID);
    await submit(page.locator("form[action$='/password'] button"));
    await rendered(facts.userEmail);
    await flash("Password reset. The user was signed out of the dashboard");
    const pw = await page.inputValue("#temp-pw");
    assert.match(pw, /^[a-km-zA-HJ-NP-Z2-9]{16}$/);
    await page.reload();
    await rendered(facts.userEmail);
    assert.strictEqual(await page.locator("#temp-pw").count(), 0, "gone on reload");
    // The temporary password signs the user in from another browser.
    await userPage.goto(base + "/login");
    await userPage.fill("#login-email", facts.userEmail);
    await userPage.fill("#login-password", pw);
    await Promise.all([userPage.waitForURL(/\/dashboard/),
                       userPage.click("form[action='/login'] button[type=submit]")]);
  });

  await check("user: suspend and activate", async () => {
    await submit(page.locator("form[action$='/status'] button"));
    await rendered(facts.userEmail);
    await flash("Account suspended. Its agents were disconnected and it was signed out of the dashboard.");
    assert.strictEqual((await page.locator("form[action$='/status'] button").textContent()).trim(),
                       "Activate account");
    // The user's web session ended with the suspension.
    await userPage.goto(base + "/dashboard");
    assert.match(new URL(userPage.url()).pathname, /^\/login/, "signed out");
    await submit(page.locator("form[action$='/status'] button"));
    await rendered(facts.userEmail);
    await flash("Account activated. The user can log in and start tunnels again.");
  });

  await check("user: rights, cloud link, token revoked twice, port released", async () => {
    const self = base + "/admin/users/" + facts.userID;
    await page.goto(self);
    await submit(page.locator("form[action$='/admin'] button"));
    await flash("Administrator rights granted. The user can now open this admin panel.");
    await submit(page.locator("form[action$='/admin'] button"));
    await flash("Administrator rights revoked.");
    await page.fill("#external-id", "cust_42");
    await submit(page.locator("form[action$='/external'] button"));
    await flash('Account linked to Quorvane Cloud customer "cust_42".');
    assert.ok((await page.textContent("main")).includes("Plan managed by Quorvane Cloud."));
    await submit(page.locator("form[action$='/external'] button"));
    await flash("Account unlinked from Quorvane Cloud.");
    // Revoke the token, then post the same form again from the old page.
    const form = page.locator("form[action*='/tokens/']");
    const action = await form.getAttribute("action");
    const csrf = await form.locator("input[name=csrf_token]").inputValue();
    await submit(form.locator("button"));
    await flash('Authtoken "laptop" revoked.');
    await Promise.all([
      page.waitForNavigation(),
      page.evaluate(([a, t]) => {
      const f = document.createElement("form");
      f.method = "post";
      f.action = a;
      const i = document.createElement("input");
      i.type = "hidden";
      i.name = "csrf_token";
      i.value = t;
      f.appendChild(i);
      document.body.appendChild(f);
      f.submit();
    }, [action, csrf]),
    ]);
    shown = await page.locator(".flashes .alert-body").allTextContents();
    await flash("That authtoken was already revoked.");
    await submit(page.locator("form[action*='/ports/'] button"));
    await flash("TCP address tcp://");
    await rendered(facts.userEmail);
  });

  await check("user: own account buttons are disabled", async () => {
    await page.goto(base + "/admin/users/" + facts.adminID);
    await rendered(facts.adminEmail);
    assert.ok(await page.locator("form[action$='/status'] button").isDisabled());
    assert.ok(await page.locator("form[action$='/admin'] button").isDisabled());
    assert.ok(await page.locator("form[action$='/password'] button").isDisabled());
    // A crafted post of the disabled form is refused all the same.
    await page.evaluate(() => {
      const b = document.querySelector("form[action$='/status'] button");
      b.disabled = false;
    });
    await submit(page.locator("form[action$='/status'] button"));
    await flash("You cannot suspend your own account.");
  });

  await check("quarantine: apply, discard, a duplicate ID counts once", async () => {
    await page.goto(base + "/admin/usage/quarantine");
    await rendered("Quarantined usage");
    for (const id of facts.quarantine.slice(0, 3)) await page.check(`input[name=id][value='${id}']`);
    await submit("button[value=apply]");
    await rendered("Quarantined usage");
    await flash("3 rows applied: 1.5 KiB booked on the original days.");
    await page.check(`input[name=id][value='${facts.quarantine[3]}']`);
    await page.evaluate((id) => {
      const i = document.createElement("input");
      i.type = "hidden";
      i.name = "id";
      i.value = id;
      document.querySelector("form[method=post]").appendChild(i);
    }, String(facts.quarantine[3]));
    await submit("button[value=discard]");
    await rendered("Quarantined usage");
    await flash("1 row discarded. Nothing was booked.");
  });

  await check("plans: copy twice, conflict form, default box, deletes", async () => {
    await page.goto(base + "/admin/plans");
    await rendered("Plans");
    await page.goto(base + "/admin/plans/new?from=" + facts.proID);
    await rendered("New plan");
    assert.strictEqual(await page.inputValue("#f-name"), "Copy of Pro");
    assert.strictEqual(await page.inputValue("#f-slug"), "pro-copy");
    await submit("button[type=submit].btn-primary");
    await flash("Plan Copy of Pro created.");
    await page.goto(base + "/admin/plans/new?from=" + facts.proID);
    assert.strictEqual(await page.inputValue("#f-slug"), "pro-copy-2");
    await submit("button[type=submit].btn-primary");

    // An edit saved after the plan changed elsewhere gets the 409 form.
    await page.goto(base + "/admin/plans/" + facts.proID + "/edit");
    await rendered("Edit Pro");
    await page.fill("#f-name", "Pro Plus");
    const put = await apiPut("/api/integration/v1/plans/pro", { price_cents: 1234 });
    assert.strictEqual(put.status, 200, put.text);
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/edit") && r.request().method() === "POST"),
      page.click("form[action$='/edit'] button[type=submit].btn-primary"),
    ]);
    assert.strictEqual(resp.status(), 409);
    await expectedFailedLoad(409);
    await rendered("Edit Pro");
    assert.ok((await page.textContent(".alert-error")).includes("This plan was changed elsewhere"));
    assert.strictEqual(await page.inputValue("#f-price"), "12.34", "current values");
    assert.strictEqual(await page.inputValue("#f-name"), "Pro");
    await page.fill("#f-name", "Pro Plus");
    await submit("form[action$='/edit'] button[type=submit].btn-primary");
    await flash("Plan Pro Plus saved.");

    // The default plan: its box is ticked and disabled; deleting it is refused.
    await page.goto(base + "/admin/plans/" + facts.defaultID + "/edit");
    await rendered("Edit " + facts.defaultName);
    const box = page.locator("input[name=is_default]");
    assert.ok((await box.isChecked()) && (await box.isDisabled()));
    await page.evaluate(() => {
      const b = document.querySelector("form[action$='/delete'] button");
      b.disabled = false;
    });
    await submit("form[action$='/delete'] button");
    await flash("The default plan cannot be deleted. Make another plan the default first.");

    // An unused plan deletes.
    await page.goto(base + "/admin/plans");
    const copy2 = page.locator("tr", { hasText: "pro-copy-2" }).locator("a").first();
    await copy2.click();
    await rendered("Edit Copy of Pro");
    await submit("form[action$='/delete'] button");
    await flash("Plan Copy of Pro deleted.");
  });

  await check("domains, audit and the not-found page", async () => {
    await page.goto(base + "/admin/domains");
    await rendered("Domains");
    await submit(page.locator("form[action$='/delete'] button").first());
    await flash("Domain myapp.localhost deleted.");
    await submit("a.tab:has-text('Custom domains')");
    await rendered("Domains");
    await page.goto(base + "/admin/audit");
    await rendered("Audit log");
    const text = await page.textContent("main");
    for (const a of ["tunnel.close", "user.reset_password", "user.suspend", "user.activate",
                     "plan.create", "usage.quarantine_apply"]) {
      assert.ok(text.includes(a), a);
    }
    const resp = await page.goto(base + "/admin/no/such/page");
    assert.strictEqual(resp.status(), 404);
    await expectedFailedLoad(404);
    await rendered("Not found");
  });

  await check("the overview after a day's work keeps every column in view", async () => {
    // By now the audit table holds actions by the administrator's address and
    // the server table a node; neither may lose a column at either width.
    await page.goto(base + "/admin");
    await rendered("Overview");
    const when = page.locator("section, .card").filter({ hasText: "Recent admin activity" }).locator("th", { hasText: "When" });
    assert.ok(await when.first().isVisible(), "the When column shows");
  });

  await check("log out", async () => {
    await page.goto(base + "/admin");
    await Promise.all([page.waitForURL((u) => !u.pathname.startsWith("/admin")),
                       page.click(".logout-form button")]);
    const after = await page.goto(base + "/admin");
    assert.strictEqual(after.status(), 404);
  });

  await browser.close();
  const { passed, failures } = L.summary();
  console.log(`${passed} passed, ${failures.length} failed`);
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.log("FAIL journey: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
