// A custom domain verified against a dnsmasq that the script starts on a
// spare loopback address (the binary runs in a mount namespace whose
// /etc/resolv.conf names that address): without the TXT record the failure
// and its CNAME note arrive whole in two flashes; with it the TXT record
// verifies the domain and its CNAME, which points elsewhere, gives the
// warning flash.
//   node custom_domain.js '<json settings>'
"use strict";
const assert = require("assert");
const { spawn, execFileSync } = require("child_process");
const { setup, step, checkPage, launch, newPage, summary } = require("./lib.js");

const S = JSON.parse(process.argv[2]);
setup(S);

(async () => {
  const browser = await launch();
  let dns = null;
  try {
    await step("custom domain verified against dnsmasq, then the CNAME warning", async () => {
      const { page, problems } = await newPage(browser);
      await page.goto(S.base + "/signup");
      await page.fill("#signup-email", "custom@example.com");
      await page.fill("#signup-password", "correct-horse-battery");
      await page.fill("#signup-confirm", "correct-horse-battery");
      await Promise.all([page.waitForURL("**/dashboard/welcome"), page.click("button[type=submit]")]);
      execFileSync(S.server, ["set-plan", "--email", "custom@example.com", "--plan", "pro", "--force",
                              "--config", S.config], { stdio: "ignore" });
      await page.goto(S.base + "/dashboard/domains");
      await page.fill("#custom-hostname", "shop.example.test");
      await Promise.all([page.waitForNavigation(), page.click("form[action='/dashboard/domains/custom'] button[type=submit]")]);
      assert.match(await page.textContent(".flashes"), /shop\.example\.test was added\. Create the two DNS records/);
      assert.match(new URL(page.url()).hash, /^#domain-[0-9]+$/);
      const card = page.locator(new URL(page.url()).hash);
      assert.match(await card.textContent(), /Pending DNS/);
      const txt = (await card.locator("tr:has-text('TXT') td.mono").nth(1).textContent()).trim();
      assert.match(txt, /^quorvane-verify=/);
      await checkPage(page, problems, "custom-pending");
      const startDNS = async (records) => {
        dns = spawn(S.dnsmasq, ["--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
          "--bind-interfaces", "--listen-address=" + S.dnsAddr, "--port=53", "--pid-file=",
          // Names of example.test that are not listed are answered "no such name".
          "--local=/example.test/", ...records,
          "--host-record=elsewhere.example.test,127.0.0.9",
          "--cname=shop.example.test,elsewhere.example.test"]);
        let log = "";
        dns.stderr.on("data", (d) => { log += d.toString(); });
        for (let i = 0; i < 100 && !/started/.test(log); i++) await page.waitForTimeout(50);
        assert.match(log, /started/, "dnsmasq did not start: " + log);
      };
      // Without the TXT record: the instruction and the CNAME note together
      // are longer than one flash holds, so each comes whole in its own.
      await startDNS([]);
      await Promise.all([page.waitForNavigation(), card.locator("form[action$='/verify'] button").click()]);
      const failed = await page.locator(".flashes .alert-body").allTextContents();
      assert.strictEqual(failed.length, 2, JSON.stringify(failed));
      assert.match(failed[0].trim(), /^No TXT record was found at _quorvane-challenge\.shop\.example\.test\. .* with the value quorvane-verify=\S+, then try again\. .*to become visible\.$/);
      assert.match(failed[1].trim(), /^Note: shop\.example\.test points at elsewhere\.example\.test instead of .*so traffic reaches your tunnel\.$/);
      assert.strictEqual(await page.getAttribute(".flashes .alert:nth-child(1)", "class"), "alert alert-error");
      assert.strictEqual(await page.getAttribute(".flashes .alert:nth-child(2)", "class"), "alert alert-warning");
      await checkPage(page, problems, "custom-not-verified");
      const stopped = new Promise((resolve) => dns.once("exit", resolve));
      dns.kill();
      await stopped;
      await startDNS(["--txt-record=_quorvane-challenge.shop.example.test," + txt]);
      await Promise.all([page.waitForNavigation(), card.locator("form[action$='/verify'] button").click()]);
      const flashes = await page.locator(".flashes .alert").allTextContents();
      assert.strictEqual(flashes.length, 2, JSON.stringify(flashes));
      assert.match(flashes[0], /shop\.example\.test is verified\. Start a tunnel on it with: quorvane http 3000 --domain shop\.example\.test/);
      assert.strictEqual(await page.getAttribute(".flashes .alert:nth-child(2)", "class"), "alert alert-warning");
      assert.match(await page.textContent(new URL(page.url()).hash), /Verified/);
      await checkPage(page, problems, "custom-verified");
    });
  } catch (e) {
    // Reported by step.
  } finally {
    if (dns) dns.kill();
    await browser.close();
  }
  const { passed, failures } = summary();
  console.log(passed + " passed, " + failures.length + " failed");
  process.exit(failures.length ? 1 : 0);
})();
