// The downloads page in a browser against the real binary, with release
// files and a checksum file published: the page checks of lib.js (axe-core
// included), the three install tabs with Windows first, the plain-HTTP note,
// the builds in order, and the copy button of a digest.
//   node downloads.js '<json settings>'
"use strict";
const assert = require("assert");
const { setup, step, checkPage, launch, newPage, summary } = require("./lib.js");

const S = JSON.parse(process.argv[2]);
setup(S);

(async () => {
  const browser = await launch();
  const { context, page, problems } = await newPage(browser);
  try {
    await step("downloads page with builds", async () => {
      const resp = await page.goto(S.base + "/downloads");
      assert.strictEqual(resp.status(), 200);
      await checkPage(page, problems, "downloads-builds");
      assert.match(await page.textContent("h1"), /Download Quorvane/);
      assert.match(await page.textContent(".install-block"),
                   /This server uses plain HTTP: read the script before you run it\./);
      assert.ok(await page.isVisible("#install-windows"), "Windows is selected at first");
      assert.ok(!(await page.isVisible("#install-linux")));
      await page.click("#install-tab-linux");
      assert.ok(await page.isVisible("#install-linux"));
      assert.ok(!(await page.isVisible("#install-windows")));
      assert.match(await page.textContent("#install-linux code"), /curl -fsSLo install\.sh .*\/install\.sh\s*\$ sh install\.sh/);
      const files = await page.$$eval("#cli tbody td.mono a", (as) => as.map((a) => a.textContent));
      assert.deepStrictEqual(files, ["quorvane-windows-amd64.exe", "quorvane-darwin-arm64",
                                     "quorvane-linux-amd64"]);
      assert.strictEqual(await page.getAttribute("#cli tbody tr:nth-child(3) td:nth-child(5) span", "title"),
                         S.digest);
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.click("#cli tbody tr:nth-child(3) button");
      assert.strictEqual(await page.evaluate(() => navigator.clipboard.readText()), S.digest);
      await checkPage(page, problems, "downloads-linux-tab");
    });
  } finally {
    await browser.close();
    const s = summary();
    console.log(s.passed + " passed, " + s.failures.length + " failed");
    process.exitCode = s.failures.length ? 1 : 0;
  }
})().catch((e) => {
  console.log(String(e && e.stack ? e.stack : e));
  process.exitCode = 1;
});
