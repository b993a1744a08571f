/* Quorvane page script: copy buttons, tabs, alerts, form guards and
   select-on-focus, wired through event listeners on the document so that it
   runs under a content security policy without inline script. */
(function () {
  "use strict";

  var OS_KEY = "quorvane.os";
  var OS_NAMES = ["windows", "macos", "linux"];
  var idCounter = 0;
  var liveRegion = null;

  document.documentElement.classList.add("js");

  function isOS(v) {
    return OS_NAMES.indexOf(v) !== -1;
  }

  function nextId(prefix) {
    idCounter += 1;
    return prefix + "-" + idCounter;
  }

  function ensureId(el, prefix) {
    if (!el.id) el.id = nextId(prefix);
    return el.id;
  }

  function safeQuery(sel) {
    try {
      return document.querySelector(sel);
    } catch (e) {
      return null;
    }
  }

  // ---- announcements ----------------------------------------------------

  function announce(msg) {
    if (!liveRegion) {
      liveRegion = document.createElement("div");
      liveRegion.className = "sr-only";
      liveRegion.setAttribute("role", "status");
      liveRegion.setAttribute("aria-live", "polite");
      document.body.appendChild(liveRegion);
    }
    liveRegion.textContent = "";
    var region = liveRegion;
    setTimeout(function () {
      region.textContent = msg;
    }, 40);
  }

  // ---- copy -------------------------------------------------------------

  function textOf(el) {
    var tag = el.tagName;
    if (tag === "INPUT" || tag === "TEXTAREA") return el.value;
    var clone = el.cloneNode(true);
    var skip = clone.querySelectorAll(".prompt, [data-copy-ignore]");
    for (var i = 0; i < skip.length; i++) skip[i].parentNode.removeChild(skip[i]);
    return clone.textContent.replace(/\s+$/, "");
  }

  // The source of a copy: {text, el} or null when the copy must fail.
  function copySource(btn) {
    if (btn.hasAttribute("data-copy-text")) {
      return { text: btn.getAttribute("data-copy-text"), el: null };
    }
    var sel = btn.getAttribute("data-copy") || "";
    var el = null;
    if (sel) {
      el = safeQuery(sel);
    } else {
      var block = btn.closest(".code-block");
      if (block) el = block.querySelector("code, pre");
    }
    if (el) return { text: textOf(el), el: el };
    if (sel && "#.[".indexOf(sel.charAt(0)) === -1) return { text: sel, el: null };
    return null;
  }

  function legacyCopy(text) {
    var ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.top = "-1000px";
    ta.style.left = "-1000px";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    var ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(ta);
    return ok;
  }

  function writeClipboard(text) {
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).then(
        function () {
          return true;
        },
        function () {
          return legacyCopy(text);
        }
      );
    }
    return Promise.resolve(legacyCopy(text));
  }

  // The element that shows the copy state, creating it when needed; null
  // means the tooltip is used instead.
  function copyLabel(btn) {
    var label = btn.querySelector(".copy-label");
    if (label) return label;
    for (var i = 0; i < btn.childNodes.length; i++) {
      var n = btn.childNodes[i];
      if (n.nodeType === 3 && n.nodeValue.trim() !== "") {
        var span = document.createElement("span");
        span.className = "copy-label";
        span.textContent = n.nodeValue.trim();
        btn.replaceChild(span, n);
        return span;
      }
    }
    return null;
  }

  function selectContents(el) {
    if (!el) return;
    if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") {
      el.focus();
      el.select();
      return;
    }
    var range = document.createRange();
    range.selectNodeContents(el);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  function showCopyState(btn, text) {
    var label = copyLabel(btn);
    if (label) {
      if (!btn.hasAttribute("data-copy-label")) btn.setAttribute("data-copy-label", label.textContent);
      label.textContent = text;
    } else {
      if (!btn.hasAttribute("data-copy-title")) btn.setAttribute("data-copy-title", btn.getAttribute("title") || "");
      btn.setAttribute("title", text);
    }
    if (btn._qvCopyTimer) clearTimeout(btn._qvCopyTimer);
    btn._qvCopyTimer = setTimeout(function () {
      btn.classList.remove("copied");
      var l = btn.querySelector(".copy-label");
      if (l && btn.hasAttribute("data-copy-label")) l.textContent = btn.getAttribute("data-copy-label");
      if (btn.hasAttribute("data-copy-title")) btn.setAttribute("title", btn.getAttribute("data-copy-title"));
      btn._qvCopyTimer = null;
    }, 1800);
  }

  function isMac() {
    return /mac/i.test(navigator.platform || "");
  }

  function doCopy(btn) {
    var src = copySource(btn);
    var fail = function () {
      if (src && src.el) selectContents(src.el);
      btn.classList.remove("copied");
      showCopyState(btn, isMac() ? "Press \u2318C" : "Press Ctrl+C");
      announce("Copy failed. Text is selected, press Control C to copy.");
    };
    if (!src) {
      fail();
      return;
    }
    writeClipboard(src.text).then(function (ok) {
      if (!ok) {
        fail();
        return;
      }
      btn.classList.add("copied");
      showCopyState(btn, "Copied!");
      announce("Copied to clipboard");
    });
  }

  // ---- tabs -------------------------------------------------------------

  function tabGroup(tab) {
    return tab.closest(".tabs") || tab.parentElement;
  }

  function tabsOf(group) {
    var all = group.querySelectorAll("[data-tab-target]");
    var out = [];
    for (var i = 0; i < all.length; i++) if (tabGroup(all[i]) === group) out.push(all[i]);
    return out;
  }

  function panelOf(tab) {
    return safeQuery(tab.getAttribute("data-tab-target"));
  }

  function storeOS(os) {
    if (!isOS(os)) return;
    try {
      window.localStorage.setItem(OS_KEY, os);
    } catch (e) {
      /* storage may be unavailable */
    }
  }

  function detectOS() {
    var stored = null;
    try {
      stored = window.localStorage.getItem(OS_KEY);
    } catch (e) {
      stored = null;
    }
    if (isOS(stored)) return stored;
    var platform = "";
    if (navigator.userAgentData && navigator.userAgentData.platform) {
      platform = navigator.userAgentData.platform;
    } else {
      platform = navigator.platform || "";
    }
    platform = platform.toLowerCase();
    var ua = (navigator.userAgent || "").toLowerCase();
    if (/mac|iphone|ipad|ipod|ios/.test(platform) || (!platform && /mac os|iphone|ipad/.test(ua))) return "macos";
    if (platform.indexOf("win") !== -1 || ua.indexOf("windows") !== -1) return "windows";
    if (/linux|x11|android|cros|chrome os|bsd/.test(platform) || /linux|x11|android|cros|chrome os|bsd/.test(ua)) return "linux";
    if (/mac os|iphone|ipad/.test(ua)) return "macos";
    return null;
  }

  function activateTab(tab) {
    var group = tabGroup(tab);
    var tabs = tabsOf(group);
    for (var i = 0; i < tabs.length; i++) {
      var t = tabs[i];
      var on = t === tab;
      t.classList.toggle("active", on);
      t.setAttribute("aria-selected", on ? "true" : "false");
      t.setAttribute("tabindex", on ? "0" : "-1");
      var p = panelOf(t);
      if (p) {
        p.hidden = !on;
        p.classList.toggle("active", on);
      }
    }
  }

  function setupTabs() {
    var os = detectOS();
    var all = document.querySelectorAll("[data-tab-target]");
    var groups = [];
    for (var i = 0; i < all.length; i++) {
      var tab = all[i];
      var group = tabGroup(tab);
      if (groups.indexOf(group) === -1) groups.push(group);
      tab.setAttribute("role", "tab");
      var panel = panelOf(tab);
      if (panel) {
        tab.setAttribute("aria-controls", ensureId(panel, "qv-panel"));
        panel.setAttribute("role", "tabpanel");
        panel.setAttribute("aria-labelledby", ensureId(tab, "qv-tab"));
      }
    }
    for (var g = 0; g < groups.length; g++) {
      var grp = groups[g];
      if (!grp.hasAttribute("role")) grp.setAttribute("role", "tablist");
      var tabs = tabsOf(grp);
      var initial = null;
      if (os) {
        for (var k = 0; k < tabs.length; k++) if (tabs[k].getAttribute("data-os") === os) { initial = tabs[k]; break; }
      }
      if (!initial) {
        for (var m = 0; m < tabs.length; m++) {
          if (tabs[m].classList.contains("active") || tabs[m].getAttribute("aria-selected") === "true") { initial = tabs[m]; break; }
        }
      }
      if (!initial) initial = tabs[0];
      if (initial) activateTab(initial);
    }
  }

  function tabKey(e) {
    var tab = e.target.closest ? e.target.closest("[data-tab-target]") : null;
    if (!tab) return;
    var tabs = tabsOf(tabGroup(tab));
    var i = tabs.indexOf(tab);
    var next = null;
    switch (e.key) {
      case "ArrowRight":
      case "ArrowDown":
        next = tabs[(i + 1) % tabs.length];
        break;
      case "ArrowLeft":
      case "ArrowUp":
        next = tabs[(i - 1 + tabs.length) % tabs.length];
        break;
      case "Home":
        next = tabs[0];
        break;
      case "End":
        next = tabs[tabs.length - 1];
        break;
      default:
        return;
    }
    e.preventDefault();
    activateTab(next);
    next.focus();
    storeOS(next.getAttribute("data-os"));
  }

  // ---- alerts -----------------------------------------------------------

  function reducedMotion() {
    return window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  }

  function removeAlert(alert) {
    var parent = alert.parentElement;
    if (alert.parentNode) alert.parentNode.removeChild(alert);
    while (parent && parent !== document.body) {
      var up = parent.parentElement;
      var empty = parent.children.length === 0 && parent.textContent.trim() === "";
      if (empty && (parent.classList.contains("flashes") || parent.classList.contains("flash-container"))) {
        parent.parentNode.removeChild(parent);
        parent = up;
      } else {
        break;
      }
    }
  }

  function hideAlert(alert) {
    if (alert._qvHiding) return;
    alert._qvHiding = true;
    if (reducedMotion()) {
      removeAlert(alert);
      return;
    }
    alert.classList.add("is-hiding");
    setTimeout(function () {
      removeAlert(alert);
    }, 320);
  }

  function scheduleHide(alert, ms) {
    setTimeout(function () {
      if (alert.matches(":hover") || alert.contains(document.activeElement)) {
        scheduleHide(alert, 1000);
        return;
      }
      hideAlert(alert);
    }, ms);
  }

  function setupAlerts() {
    var alerts = document.querySelectorAll(".alert[data-autohide]");
    for (var i = 0; i < alerts.length; i++) {
      var ms = parseInt(alerts[i].getAttribute("data-autohide"), 10);
      if (!(ms > 0)) ms = 5000;
      scheduleHide(alerts[i], ms);
    }
  }

  // ---- forms ------------------------------------------------------------

  var guarded = [];

  function onSubmit(e) {
    var form = e.target;
    if (!form || form.tagName !== "FORM") return;
    var btn = e.submitter || null;
    var question = null;
    if (btn && btn.hasAttribute("data-confirm")) {
      question = btn.getAttribute("data-confirm") || "Are you sure?";
    } else if (form.hasAttribute("data-confirm")) {
      question = form.getAttribute("data-confirm") || "Are you sure?";
    } else if (form.classList.contains("confirm")) {
      question = "Are you sure?";
    }
    if (question !== null && !window.confirm(question)) {
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    var method = (form.getAttribute("method") || "get").toLowerCase();
    if (method !== "post") return;
    if (form._qvSubmitting) {
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    form._qvSubmitting = true;
    form.setAttribute("aria-busy", "true");
    if (guarded.indexOf(form) === -1) guarded.push(form);
    form._qvGuardTimer = setTimeout(function () {
      clearGuard(form);
    }, 6000);
  }

  function clearGuard(form) {
    form._qvSubmitting = false;
    form.removeAttribute("aria-busy");
    if (form._qvGuardTimer) clearTimeout(form._qvGuardTimer);
    form._qvGuardTimer = null;
  }

  // ---- wiring -----------------------------------------------------------

  document.addEventListener("click", function (e) {
    var t = e.target;
    if (!t || !t.closest) return;
    var copyBtn = t.closest("[data-copy], [data-copy-text]");
    if (copyBtn) {
      e.preventDefault();
      doCopy(copyBtn);
      return;
    }
    var dismiss = t.closest('[data-dismiss="alert"]');
    if (dismiss) {
      var alert = dismiss.closest(".alert");
      if (alert) {
        e.preventDefault();
        hideAlert(alert);
        return;
      }
    }
    var tab = t.closest("[data-tab-target]");
    if (tab) {
      e.preventDefault();
      activateTab(tab);
      storeOS(tab.getAttribute("data-os"));
    }
  });

  document.addEventListener("keydown", tabKey);
  // Capture phase: the guard runs before any other submit handler.
  document.addEventListener("submit", onSubmit, true);

  document.addEventListener("focusin", function (e) {
    var el = e.target;
    if (el && el.hasAttribute && el.hasAttribute("data-select-on-focus") && typeof el.select === "function") {
      setTimeout(function () {
        try {
          el.select();
        } catch (err) {
          /* not selectable */
        }
      }, 0);
    }
  });

  window.addEventListener("pageshow", function (e) {
    if (e.persisted) {
      for (var i = 0; i < guarded.length; i++) clearGuard(guarded[i]);
    }
  });

  function start() {
    setupTabs();
    setupAlerts();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
