// More browser cases against the real binary: the mailed reset link works
// once and ends the old session; a password change signs a second browser
// context out and keeps this one; single sign-on with login links from the
// Integration API (HEAD leaves a link usable, a link opened while another
// account is signed in asks to switch, a second use is refused); TCP
// addresses reserved and released and a token revoked; and the eleventh login
// attempt from one address gets the 429 page.
//   node cases.js '<json settings>'
"use strict";
const assert = require("assert");
const fs = require("fs");
const { execFileSync } = require("child_process");
const { setup, step, checkPage, launch, newPage, summary } = require("./lib.js");

const S = JSON.parse(process.argv[2]);
setup(S);

const password = "correct-horse-battery";
let this_ctx = null;

function curl(args) {
  return execFileSync("curl", ["-s", "--max-time", "20", "--resolve",
    "dashboard.localhost:" + S.port + ":127.0.0.1", ...args]).toString();
}

function integration(method, path, body) {
  return JSON.parse(curl(["-X", method, "-H", "Authorization: Bearer " + S.apiKey,
    "-H", "Content-Type: application/json", "--data", JSON.stringify(body || {}),
    S.base + "/api/integration/v1" + path]));
}

// The mails the recording SMTP server saw, decoded.
function mails() {
  return fs.readFileSync(S.mailLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((e) => e.event === "data").map((e) => Buffer.from(e.content, "base64").toString());
}

async function signup(page, email) {
  await page.goto(S.base + "/signup");
  await page.fill("#signup-email", email);
  await page.fill("#signup-password", password);
  await page.fill("#signup-confirm", password);
  await Promise.all([page.waitForURL("**/dashboard/welcome"), page.click("button[type=submit]")]);
}

async function login(page, email, pw) {
  await page.goto(S.base + "/login");
  await page.fill("#login-email", email);
  await page.fill("#login-password", pw);
  await Promise.all([page.waitForNavigation(), page.click("form[action='/login'] button[type=submit]")]);
}

async function path(page) {
  return new URL(page.url()).pathname;
}

(async () => {
  const browser = await launch();
  try {
    await step("the mailed reset link works once and ends the old session", async () => {
      const a = await newPage(browser);
      const b = await newPage(browser);
      await signup(a.page, "reset@example.com");
      await b.page.goto(S.base + "/forgot");
      await checkPage(b.page, b.problems, "forgot");
      await b.page.fill("#forgot-email", "reset@example.com");
      await Promise.all([b.page.waitForURL("**/forgot?sent=1"), b.page.click("form[action='/forgot'] button")]);
      assert.match(await b.page.textContent("main"), /Check your email/);
      await checkPage(b.page, b.problems, "forgot-sent");
      let link = "";
      for (let i = 0; i < 50 && !link; i++) {
        const text = mails().join("\n").replace(/=\r?\n/g, "")
          .replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
        const m = text.match(/(http:\/\/[^\s"]+\/reset\?token=[^\s"]+)/);
        if (m) link = m[1];
        else await b.page.waitForTimeout(200);
      }
      assert.ok(link, "no reset mail arrived");
      await b.page.goto(link);
      assert.match(await b.page.textContent("main"), /Choose a new password/);
      await checkPage(b.page, b.problems, "reset");
      await b.page.fill("#reset-password", "a-brand-new-secret");
      await b.page.fill("#reset-confirm", "a-brand-new-secret");
      await Promise.all([b.page.waitForURL("**/login"), b.page.click("form[action='/reset'] button")]);
      assert.match(await b.page.textContent(".flashes"), /Your password has been reset/);
      await a.page.goto(S.base + "/dashboard");
      assert.strictEqual(await path(a.page), "/login", "the old session ended");
      await b.page.goto(link);
      assert.match(await b.page.textContent("main"), /This link has expired/);
      await checkPage(b.page, b.problems, "reset-used");
      await login(b.page, "reset@example.com", "a-brand-new-secret");
      assert.strictEqual(await path(b.page), "/dashboard");
      await a.context.close();
      await b.context.close();
    });

    await step("a password change signs the other context out and keeps this one", async () => {
      const a = await newPage(browser);
      const b = await newPage(browser);
      await signup(a.page, "change@example.com");
      await login(b.page, "change@example.com", password);
      assert.strictEqual(await path(b.page), "/dashboard");
      await a.page.goto(S.base + "/dashboard/account");
      await a.page.fill("#current-password", password);
      await a.page.fill("#new-password", "another-long-secret");
      await a.page.fill("#new-password-confirm", "another-long-secret");
      await Promise.all([a.page.waitForNavigation(), a.page.click("#password button[type=submit]")]);
      assert.match(await a.page.textContent(".flashes"), /You have been signed out everywhere else\./);
      await checkPage(a.page, a.problems, "password-changed");
      await a.page.goto(S.base + "/dashboard");
      assert.strictEqual(await path(a.page), "/dashboard", "this context stays signed in");
      await b.page.goto(S.base + "/dashboard");
      assert.strictEqual(await path(b.page), "/login", "the other context is signed out");
      await b.context.close();
      this_ctx = a;
    });

    await step("single sign-on from the Integration API", async () => {
      const acct = integration("PUT", "/accounts/cust_sso", { email: "sso@example.com", name: "Cloud User" });
      assert.ok(JSON.stringify(acct).includes("sso@example.com"), JSON.stringify(acct));
      const first = integration("POST", "/accounts/cust_sso/login-link", {}).url;
      assert.match(first, /\/sso\?token=/);
      const head = execFileSync("curl", ["-s", "-I", "-o", "/dev/null", "-w", "%{http_code}",
        "--resolve", "dashboard.localhost:" + S.port + ":127.0.0.1", first]).toString();
      assert.strictEqual(head, "200", "HEAD answers 200");
      const c = await newPage(browser);
      await c.page.goto(first);
      assert.strictEqual(await path(c.page), "/dashboard", "HEAD left the link usable: " + (await c.page.textContent("main")));
      assert.match(await c.page.textContent(".topbar-email"), /sso@example\.com/);
      await checkPage(c.page, c.problems, "sso-signed-in");
      // Opened while another account is signed in: the switch is asked.
      const second = integration("POST", "/accounts/cust_sso/login-link", {}).url;
      const a = this_ctx;
      await a.page.goto(second);
      assert.match(await a.page.textContent("main"), /Switch accounts\?/);
      assert.match(await a.page.textContent("main"), /change@example\.com/);
      await checkPage(a.page, a.problems, "sso-switch");
      await Promise.all([a.page.waitForNavigation(), a.page.click("form[action='/sso'] button[type=submit]")]);
      assert.strictEqual(await path(a.page), "/dashboard", await a.page.textContent("main"));
      assert.match(await a.page.textContent(".topbar-email"), /sso@example\.com/);
      // A second use of a link.
      const resp = await c.page.goto(first);
      assert.strictEqual(resp.status(), 401);
      assert.match(await c.page.textContent("main"), /This sign-in link has expired/);
      assert.strictEqual(resp.headers()["referrer-policy"], "no-referrer");
      // The browser reports the 401 document itself as a failed load.
      c.problems.splice(0);
      await checkPage(c.page, c.problems, "sso-expired");
      await c.context.close();
    });

    await step("reserve a random and a chosen TCP port, release one, revoke a token", async () => {
      const t = await newPage(browser);
      await signup(t.page, "tcp@example.com");
      execFileSync(S.server, ["set-plan", "--email", "tcp@example.com", "--plan", "pro", "--force",
                              "--config", S.config]);
      await t.page.goto(S.base + "/dashboard/tcp");
      await checkPage(t.page, t.problems, "tcp-empty");
      const reserve = async (port) => {
        await t.page.fill("#reserve-port", port);
        await Promise.all([t.page.waitForNavigation(), t.page.click("form[action='/dashboard/tcp/reserve'] button")]);
        return t.page.textContent(".flashes");
      };
      assert.match(await reserve(""), /is reserved for you\. Start a TCP tunnel on it with: quorvane tcp 22 --remote-port 43[0-9]{3}/);
      assert.match(await reserve("43210"), /tcp:\/\/[^ ]+:43210 is reserved for you\. .*--remote-port 43210/);
      assert.strictEqual((await t.page.$$("form[action$='/release']")).length, 2);
      await checkPage(t.page, t.problems, "tcp-reserved");
      await Promise.all([t.page.waitForNavigation(), t.page.click("form[action$='/release'] button")]);
      assert.match(await t.page.textContent(".flashes"), /The TCP address was released\./);
      assert.strictEqual((await t.page.$$("form[action$='/release']")).length, 1);
      await t.page.goto(S.base + "/dashboard/authtokens");
      await Promise.all([t.page.waitForNavigation(), t.page.click("form[action$='/revoke'] button")]);
      assert.match(await t.page.textContent(".flashes"), /Authtoken revoked\./);
      assert.match(await t.page.textContent("main"), /Revoked/);
      assert.strictEqual((await t.page.$$("form[action$='/revoke']")).length, 0);
      await checkPage(t.page, t.problems, "token-revoked");
      await t.context.close();
    });

    await step("the eleventh login attempt from one address gets the 429 page", async () => {
      const d = await newPage(browser);
      let resp = null;
      for (let i = 0; i < 11; i++) {
        await d.page.goto(S.base + "/login");
        await d.page.fill("#login-email", "nobody@example.com");
        await d.page.fill("#login-password", "wrong-password");
        [resp] = await Promise.all([d.page.waitForNavigation(), d.page.click("form[action='/login'] button[type=submit]")]);
      }
      assert.strictEqual(resp.status(), 429);
      assert.strictEqual(resp.headers()["retry-after"], "600");
      assert.match(await d.page.textContent(".flashes"), /Too many login attempts\./);
      // The failed attempts logged errors for 401 and 429 documents.
      d.problems.splice(0);
      await checkPage(d.page, d.problems, "login-429");
    });
  } catch (e) {
    // Reported by step.
  } finally {
    await browser.close();
  }
  const { passed, failures } = summary();
  console.log(passed + " passed, " + failures.length + " failed");
  process.exit(failures.length ? 1 : 0);
})();
