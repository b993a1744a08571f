// Helpers of the website's browser tests: steps, page checks (visible
// heading, a screenshot that is not one colour, accessible names, no console
// error, page error or CSP violation, axe-core), and a browser with the CSP
// violation recorder.
"use strict";
const { chromium } = require("playwright-core");
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const zlib = require("zlib");

let S = null;
function setup(settings) {
  S = settings;
}
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const failures = [];
let passed = 0;
const summary = () => ({ passed, failures });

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


async function launch() {
  return chromium.launch({
    executablePath: S.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// A new browser context and page whose problems are collected.
async function newPage(browser) {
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
  return { context, page, problems };
}

module.exports = { setup, step, checkPage, oneColour, launch, newPage, summary };
