// Helpers of the website's browser tests: steps, page checks (visible
// heading, screenshots at 1280 and 390 px that are not one colour, accessible
// names, no console error, page error or CSP violation, axe-core at both
// widths in the light and the dark colour scheme, no clipped button or table cell, no sideways
// scrolling), and a browser with the CSP violation recorder.
// With QV_UI_REPORT_ONLY=1 in the environment the axe and layout findings are
// printed but do not fail the page, to take stock of a whole run at once.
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
// Per width and scheme: the pages axe judged and those with a serious or
// critical finding, printed at the end of a run.
const axeRuns = {};
function tally(key, list) {
  const t = axeRuns[key] || (axeRuns[key] = { pages: 0, failing: 0 });
  t.pages++;
  if (list.length) t.failing++;
}
const summary = () => {
  for (const [key, t] of Object.entries(axeRuns)) {
    console.log("axe " + key + ": " + t.pages + " pages, " + t.failing + " with serious or critical findings");
  }
  return { passed, failures };
};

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

const reportOnly = process.env.QV_UI_REPORT_ONLY === "1";
const schemes = ["light", "dark"];
const widths = [{ width: 1280, height: 900 }, { width: 390, height: 844 }];

// The serious and critical findings of axe-core on the page as it is now.
async function axeFindings(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    // A contrast finding names its colours.
    const node = (n) => {
      const d = (n.any || []).map((c) => c.data).find((x) => x && x.fgColor);
      return n.target.join(" ") + (d ? " (" + d.fgColor + " on " + d.bgColor + ", " + d.contrastRatio + ")" : "");
    };
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.slice(0, 3).map(node).join(", ") +
                  (v.nodes.length > 3 ? " and " + (v.nodes.length - 3) + " more" : ""));
  });
}

// What a reader cannot see whole at this width: buttons and table cells whose
// content is wider than their box or that stick out of the box that clips
// them (at the narrow width a table may scroll inside its own wrapper, at the
// wide one only a table marked wide, which shows a cue), a page
// wider than the window, a navigation row that hides entries sideways, and a
// Copy button lying over the command it copies.
async function layoutFindings(page, narrow) {
  return page.evaluate((narrow) => {
    const out = [];
    const shown = (el) => {
      if (!el.getClientRects().length) return false;
      const cs = getComputedStyle(el);
      return cs.visibility !== "hidden" && !el.closest(".sr-only, [hidden]");
    };
    const name = (el) => {
      const cls = typeof el.className === "string" && el.className.trim()
        ? "." + el.className.trim().split(/\s+/).join(".") : "";
      return el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + cls + " " +
        JSON.stringify((el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40));
    };
    for (const el of document.querySelectorAll("button, .btn, td, th")) {
      if (!shown(el)) continue;
      // A cell that ends in an ellipsis on purpose keeps all of its text in its title.
      const cut = getComputedStyle(el).textOverflow === "ellipsis" && el.title.trim();
      if (el.scrollWidth > el.clientWidth + 1 && !cut) {
        out.push("clipped " + name(el) + " (" + el.scrollWidth + " > " + el.clientWidth + ")");
        continue;
      }
      const r = el.getBoundingClientRect();
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const ox = getComputedStyle(a).overflowX;
        if (ox === "visible") continue;
        // On a phone any table may scroll inside its card; on a wide screen only
        // those of more columns than it holds, which show a cue at their edges.
        if (a.matches(narrow ? ".table-wrap" : ".table-wrap-wide")) break;
        const ar = a.getBoundingClientRect();
        if (r.right > ar.right + 1 || r.left < ar.left - 1) {
          out.push("cut off " + name(el) + " by " + name(a).slice(0, 60));
        }
        break;
      }
    }
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth + 1) {
      // Named by the innermost elements that reach past the window.
      const clipped = (el) => {
        for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
          if (getComputedStyle(a).overflowX !== "visible") return true;
        }
        return false;
      };
      const wide = (el) => el.getBoundingClientRect().right > root.clientWidth + 1 && !clipped(el);
      const culprits = [...document.body.querySelectorAll("*")]
        .filter((el) => wide(el) && ![...el.children].some(wide)).slice(0, 2).map(name);
      out.push("the page scrolls sideways (" + root.scrollWidth + " > " + root.clientWidth + ": " +
               culprits.join(", ") + ")");
    }
    for (const nav of document.querySelectorAll(".sidebar, .sidebar-nav, .site-nav, .site-header-inner, .topbar, .tabs, .admin-nav")) {
      if (shown(nav) && nav.scrollWidth > nav.clientWidth + 1) {
        out.push("navigation scrolls sideways: " + name(nav).slice(0, 60));
      }
    }
    // Stat cards keep apart from each other and from what follows them.
    for (const row of document.querySelectorAll(".stats")) {
      if (!shown(row)) continue;
      const boxes = [...row.children].filter(shown).map((c) => c.getBoundingClientRect());
      const next = row.nextElementSibling;
      if (next && shown(next)) boxes.push(next.getBoundingClientRect());
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const a = boxes[i], b = boxes[j];
          const dx = Math.max(b.left - a.right, a.left - b.right);
          const dy = Math.max(b.top - a.bottom, a.top - b.bottom);
          if (Math.max(dx, dy) < 8) {
            out.push("stat cards touch: " + (j === boxes.length - 1 && next ? name(next).slice(0, 40) : "card " + (j + 1)) +
                     " is " + Math.round(Math.max(dx, dy)) + " px from card " + (i + 1));
          }
        }
      }
    }
    for (const btn of document.querySelectorAll(".code-block .copy-btn")) {
      if (!shown(btn)) continue;
      const pre = btn.parentElement.querySelector("pre");
      if (!pre) continue;
      // The text shows as far as the box that scrolls it.
      let clip = pre;
      while (clip.parentElement && getComputedStyle(clip).overflowX === "visible") clip = clip.parentElement;
      const b = btn.getBoundingClientRect(), p = clip.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(pre);
      for (const t of range.getClientRects()) {
        const left = Math.max(t.left, p.left), right = Math.min(t.right, p.right);
        const top = Math.max(t.top, p.top), bottom = Math.min(t.bottom, p.bottom);
        if (right <= left || bottom <= top) continue;
        if (left < b.right && right > b.left && top < b.bottom && bottom > b.top) {
          out.push("the Copy button lies over " + name(pre));
          break;
        }
      }
    }
    return out;
  }, narrow);
}

// One main landmark, and headings that go down one level at a time.
async function structureFindings(page) {
  return page.evaluate(() => {
    const out = [];
    const mains = document.querySelectorAll("main, [role=main]").length;
    if (mains !== 1) out.push(mains + " main landmarks");
    let prev = 0;
    for (const h of document.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
      if (!h.getClientRects().length) continue;
      const level = Number(h.tagName[1]);
      if (level > prev + 1) {
        out.push("h" + level + " after h" + prev + ": " +
                 JSON.stringify(h.textContent.trim().slice(0, 40)));
      }
      prev = level;
    }
    return out;
  });
}

// A finding fails the page unless the run only takes stock.
function findings(kind, label, list) {
  console.log(kind + " " + label + ": " + (list.length ? list.join("; ") : "none"));
  if (!reportOnly) assert.deepStrictEqual(list, [], label + ": " + kind);
}

let shot = 0;
async function checkPage(page, problems, label) {
  const heading = page.locator("main h1:visible, main h2:visible, .topbar-title:visible, h1:visible").first();
  await heading.waitFor({ state: "visible", timeout: 10000 });
  const n = String(++shot).padStart(2, "0");
  const viewport = page.viewportSize();
  try {
    for (const size of widths) {
      await page.setViewportSize(size);
      const png = await page.screenshot({ fullPage: true });
      fs.writeFileSync(path.join(S.shots, n + "-" + label + "-" + size.width + ".png"), png);
      assert.ok(!oneColour(png), label + ": the screenshot at " + size.width + " px is one colour");
      findings("layout", label + " " + size.width + "px", await layoutFindings(page, size.width < 600));
    }
  } finally {
    await page.setViewportSize(viewport);
  }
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
  findings("structure", label, await structureFindings(page));
  const csp = await page.evaluate(() => window.__qvViolations || []);
  assert.deepStrictEqual(csp, [], label + ": CSP violations");
  assert.deepStrictEqual(problems.splice(0), [], label + ": console or page errors");
  // A phone's layout hides and moves things (the Log out label, sideways
  // scrolling tables): every width is judged in every scheme.
  try {
    for (const size of widths) {
      await page.setViewportSize(size);
      for (const scheme of schemes) {
        await page.emulateMedia({ colorScheme: scheme });
        // Colours fade to the new scheme: judge them once they are there.
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
        const list = await axeFindings(page);
        tally(size.width + "px " + scheme, list);
        findings("axe", label + " " + size.width + "px " + scheme, list);
      }
    }
  } finally {
    await page.setViewportSize(viewport);
    await page.emulateMedia({ colorScheme: "light" });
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
