// The console's page: a hash router over four views (the site list, a site,
// its traffic, the settings), each drawn from the plugin's answers and from
// the verb reference. Every request carries the token of the page's URL.
"use strict";

const token = new URLSearchParams(location.search).get("t") || "";
let reference = null;

// ------------------------------------------------------------------ helpers

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

async function getJSON(path) {
  const r = await fetch(path + (path.includes("?") ? "&" : "?") + "t=" + encodeURIComponent(token));
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

// One plugin call: {result} or {error: {code, message, detail}}.
async function call(method, params, extra) {
  const r = await fetch("api/call?t=" + encodeURIComponent(token), {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(Object.assign({method, params: params === undefined ? null : params}, extra || {})),
  });
  const body = await r.json();
  if (!r.ok) return {error: {code: "CONSOLE", message: body.error || ("HTTP " + r.status)}};
  return body;
}

function bytes(n) {
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MiB";
  return (n / 1073741824).toFixed(2) + " GiB";
}

function yesNo(v, yes, no) {
  return el("td", {class: v ? "yes" : "no", text: v ? (yes || "yes") : (no || "no")});
}

function entry(method) { return reference.methods.find(m => m.method === method); }
function groupMethods(id) { return reference.methods.filter(m => m.group === id); }

// ------------------------------------------------------------------ answers

// What an answer says: whether it worked, what changed, the backup, whether
// nginx took it; an error with its code, message and hint.
function renderAnswer(box, out) {
  box.replaceChildren();
  if (out.error) {
    const e = out.error;
    box.append(el("div", {class: "err", "data-code": e.code, text: e.code + ": " + e.message}));
    const d = e.detail;
    if (d && typeof d === "object") {
      if (d.hint) box.append(el("div", {class: "hint", text: "hint: " + d.hint}));
      const rest = Object.assign({}, d);
      delete rest.hint;
      if (Object.keys(rest).length) box.append(el("pre", {class: "json", text: JSON.stringify(rest, null, 2)}));
    } else if (d) {
      box.append(el("div", {class: "hint", text: String(d)}));
    }
    return;
  }
  const r = out.result;
  const facts = [];
  if (r && typeof r === "object" && !Array.isArray(r)) {
    if ("changed" in r) facts.push(r.changed ? "the vhost was rewritten" : "nothing changed (the vhost already said this)");
    if (r.backup_path) facts.push("backup: " + r.backup_path);
    if ("test_passed" in r || "reloaded" in r) {
      if (r.test_passed && r.reloaded) facts.push("nginx took it: tested and reloaded");
      else if (r.test_skipped && r.reload_skipped) facts.push("nginx was not run (" + (r.nginx_mode === "off" ? "mode off" : "nothing to apply") + ")");
      else facts.push("nginx: test " + (r.test_passed ? "passed" : r.test_skipped ? "skipped" : "failed") +
                      ", reload " + (r.reloaded ? "done" : r.reload_skipped ? "skipped" : "not done"));
    }
    if (r.message) facts.push(r.message);
    if (r.hint) facts.push("hint: " + r.hint);
    if (r.warnings && r.warnings.length) for (const w of r.warnings) facts.push("warning: " + w);
  }
  box.append(el("div", {class: "ok", text: "OK"}));
  if (facts.length) box.append(el("ul", {}, facts.map(f => el("li", {text: f}))));
  box.append(el("details", {}, el("summary", {text: "answer"}), el("pre", {text: JSON.stringify(r, null, 2)})));
}

// ------------------------------------------------------------------ forms

// A form for one method, drawn from its reference entry. `fixed` holds
// params the page supplies (the site's domain); `prefill` initial values.
function verbForm(m, fixed, opts) {
  opts = opts || {};
  const id = "form-" + m.method.replace(/\./g, "-");
  const answer = el("div", {class: "answer", id: "answer-" + m.method.replace(/\./g, "-")});
  const inputs = [];
  const fields = [];
  for (const p of m.params) {
    if (p.hidden || (fixed && p.name in fixed)) continue;
    let input;
    const def = p.default === undefined ? "" : (typeof p.default === "string" ? p.default : JSON.stringify(p.default));
    if (p.options) {
      input = el("select", {name: p.name},
        p.required ? null : el("option", {value: "", text: "(default" + (def ? ": " + def : "") + ")"}),
        p.options.map(o => el("option", {value: String(o), text: String(o)})));
    } else if (p.type === "bool") {
      input = el("select", {name: p.name},
        el("option", {value: "", text: "(default: " + (def || "false") + ")"}),
        el("option", {value: "true", text: "true"}), el("option", {value: "false", text: "false"}));
    } else if (p.type === "int") {
      input = el("input", {name: p.name, type: "number", placeholder: def});
    } else if (p.type === "[]string") {
      input = el("textarea", {name: p.name, placeholder: (Array.isArray(p.default) ? p.default.join("\n") : def) + "\n(one per line)"});
    } else if (p.multiline) {
      input = el("textarea", {name: p.name, spellcheck: "false", wrap: "off"});
    } else {
      input = el("input", {name: p.name, type: p.secret ? "password" : "text", placeholder: def, autocomplete: p.secret ? "new-password" : "off"});
    }
    if (opts.prefill && p.name in opts.prefill) input.value = opts.prefill[p.name];
    inputs.push([p, input]);
    const box = p.multiline ? rulesEditor(input) : input;
    fields.push(el("label", {class: "field"}, el("span", {class: "name", text: p.name + (p.required ? " *" : "")}),
                   box, el("span", {class: "rule", text: p.rule || ""})));
  }
  const button = el("button", {type: "submit", class: opts.danger ? "danger" : null, text: opts.label || m.method});
  const form = el("form", {class: "verb", id}, el("h4", {text: m.method}), el("p", {class: "purpose", text: m.purpose}),
                  fields, button, answer);
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    const params = Object.assign({}, fixed || {});
    for (const [p, input] of inputs) {
      const v = input.value;
      if (v === "") continue;
      if (p.type === "int") params[p.name] = Number(v);
      else if (p.type === "bool") params[p.name] = v === "true";
      else if (p.type === "[]string") params[p.name] = v.split("\n").map(s => s.trim()).filter(s => s);
      else if (p.options && typeof p.options[0] === "number") params[p.name] = Number(v);
      else params[p.name] = v;
    }
    if (opts.confirm && !confirm(opts.confirm)) return;
    button.disabled = true;
    answer.replaceChildren(el("div", {text: "running…"}));
    if (opts.before) opts.before(params, answer);
    const out = await call(m.method, m.params.length ? params : null, opts.extra ? opts.extra(params) : null);
    button.disabled = false;
    renderAnswer(answer, out);
    for (const [p, input] of inputs) if (p.multiline && input.showErrors) input.showErrors(out);
    if (opts.after) opts.after(out, params, answer);
  });
  return form;
}

// A textarea with line numbers; after an answer, the validator's line
// errors ("第 N 行：…") are marked in the gutter and shown under their line.
function rulesEditor(textarea) {
  const gutter = el("div", {class: "gutter"});
  const lines = el("div", {class: "lines", hidden: true});
  let bad = 0;
  const number = () => {
    const n = textarea.value.split("\n").length;
    gutter.replaceChildren();
    for (let i = 1; i <= n; i++) {
      gutter.append(el("span", {class: i === bad ? "bad" : null, text: String(i)}), "\n");
    }
  };
  textarea.addEventListener("input", () => { bad = 0; lines.hidden = true; number(); });
  textarea.addEventListener("scroll", () => { gutter.scrollTop = textarea.scrollTop; });
  textarea.showErrors = out => {
    bad = 0;
    lines.replaceChildren();
    lines.hidden = true;
    const msg = out.error ? out.error.message : "";
    const m = /第 (\d+) 行/.exec(msg);
    if (m) {
      bad = Number(m[1]);
      textarea.value.split("\n").forEach((text, i) => {
        const n = i + 1;
        lines.append(el("div", {class: "line" + (n === bad ? " bad" : ""), "data-line": String(n)}, el("b", {text: String(n)}), text));
        if (n === bad) lines.append(el("div", {class: "line-error", "data-line": String(n), text: "↑ " + msg}));
      });
      lines.hidden = false;
    }
    number();
  };
  const wrap = el("div", {}, el("div", {class: "editor"}, gutter, textarea), lines);
  // The value may be set after the editor is made.
  setTimeout(number, 0);
  textarea.renumber = number;
  return wrap;
}

// ------------------------------------------------------------------ views

async function viewSites(main) {
  const list = await call("site.list");
  main.replaceChildren(el("h2", {text: "Sites"}));
  if (list.error) {
    const box = el("div", {class: "answer"});
    renderAnswer(box, list);
    main.append(box);
    return;
  }
  const r = list.result;
  document.getElementById("mode").textContent = "nginx mode: " + r.nginx_mode + (r.nginx_reason ? " (" + r.nginx_reason + ")" : "");
  if (r.nginx_install_command) main.append(el("p", {class: "hint", text: "no nginx here; install it with: " + r.nginx_install_command}));
  const details = await Promise.all(r.sites.map(async s => {
    const [get, prot] = await Promise.all([call("site.get", {domain: s.domain}),
      getJSON("api/protected?vhost=" + encodeURIComponent(s.vhost_path)).catch(() => ({protected: false}))]);
    return {s, g: get.result || null, protected: prot.protected};
  }));
  const search = el("input", {type: "search", id: "filter-domain", placeholder: "filter by domain"});
  const state = el("select", {id: "filter-state"}, el("option", {value: "", text: "enabled and disabled"}),
                   el("option", {value: "enabled", text: "enabled"}), el("option", {value: "disabled", text: "disabled"}));
  const flags = ["TLS", "PHP", "proxy", "password"].map(f => [f, el("input", {type: "checkbox", id: "filter-" + f.toLowerCase()})]);
  const tbody = el("tbody");
  const draw = () => {
    tbody.replaceChildren();
    for (const {s, g, protected: pw} of details) {
      const tls = g && g.ssl.bound, php = g && g.php.enabled, proxy = g && g.proxy.enabled;
      const has = {TLS: tls, PHP: php, proxy, password: pw};
      if (search.value && !s.domain.includes(search.value.trim())) continue;
      if (state.value === "enabled" && !s.enabled) continue;
      if (state.value === "disabled" && s.enabled) continue;
      if (flags.some(([f, box]) => box.checked && !has[f])) continue;
      tbody.append(el("tr", {"data-domain": s.domain},
        el("td", {}, el("a", {href: "#/site/" + encodeURIComponent(s.domain), text: s.domain})),
        yesNo(s.enabled), s.reload_skipped ? el("td", {class: "no", text: "not checked"}) : yesNo(s.reloaded),
        yesNo(tls, tls ? "port " + g.ssl.tls_port : ""), yesNo(php, php ? (g.php.version || "yes") : ""),
        yesNo(proxy, proxy ? g.proxy.upstream : ""), yesNo(pw)));
    }
  };
  for (const c of [search, state, ...flags.map(f => f[1])]) c.addEventListener("input", draw);
  draw();
  main.append(el("div", {class: "filters"}, search, state, flags.map(([f, box]) => el("label", {}, box, f))),
    el("table", {id: "sites"}, el("thead", {}, el("tr", {}, ["Domain", "Enabled", "Loaded", "TLS", "PHP", "Proxy", "Password"].map(h => el("th", {text: h})))), tbody),
    el("p", {text: r.count + " site(s); " + (r.applied ? "nginx runs what the files say" : "not everything is applied")}));
  const create = verbForm(entry("site.create"), null, {label: "Create site",
    after: (out, params) => { if (!out.error) setTimeout(() => { location.hash = "#/site/" + encodeURIComponent(params.domain); }, 400); }});
  main.append(el("section", {class: "group"}, el("h3", {text: "New site"}), el("div", {class: "forms"}, create)));
}

async function viewSite(main, domain) {
  const get = await call("site.get", {domain});
  main.replaceChildren(el("h2", {}, "Site ", el("span", {id: "site-domain", text: domain})),
    el("p", {}, el("a", {class: "button", href: "#/site/" + encodeURIComponent(domain) + "/traffic", text: "Traffic"}),
       el("a", {class: "button", href: "#/", text: "All sites"})));
  const summary = el("dl", {class: "summary", id: "summary"});
  main.append(summary);
  const drawSummary = g => {
    summary.replaceChildren();
    if (!g) { summary.append(el("dt", {text: "state"}), el("dd", {text: "not found"})); return; }
    const rows = [["enabled", String(g.enabled)], ["root", g.root], ["port", String(g.port)], ["index", g.index.join(" ")],
      ["TLS", g.ssl.bound ? g.ssl.cert_path + " on port " + g.ssl.tls_port + (g.ssl.force_https ? ", HTTP redirected" : "") : "off"],
      ["template", g.rewrite.template], ["proxy", g.proxy.enabled ? g.proxy.upstream + (g.proxy.ws ? " (ws)" : "") : "off"],
      ["PHP", g.php.enabled ? (g.php.version || "") + " " + (g.php.socket || "") : "off"],
      ["redirects", g.redirects.map(x => x.from_path + " → " + x.to_url + " (" + x.code + ")").join(", ") || "none"],
      ["vhost", g.vhost_path]];
    for (const [k, v] of rows) summary.append(el("dt", {text: k}), el("dd", {"data-key": k, text: v}));
  };
  drawSummary(get.result);
  if (get.error) { const b = el("div", {class: "answer"}); renderAnswer(b, get); main.append(b); }
  const refresh = async () => { const g = await call("site.get", {domain}); drawSummary(g.result); };
  const rules = await call("site.rewrite.get", {domain});
  for (const g of reference.groups) {
    if (g.id === "host" || g.id === "settings") continue;
    const forms = [];
    for (const m of groupMethods(g.id)) {
      if (m.method === "site.list" || m.method === "site.create") continue;
      const names = m.params.map(p => p.name);
      const fixed = names.includes("source_domain") ? {source_domain: domain} : names.includes("domain") ? {domain} : {};
      const opts = {after: out => { if (!out.error) refresh(); }};
      if (m.method === "site.delete") {
        opts.danger = true;
        opts.confirm = "Delete " + domain + "?";
        opts.after = out => { if (!out.error) setTimeout(() => { location.hash = "#/"; }, 600); };
      }
      if (m.method === "site.rewrite.set" && rules.result) opts.prefill = {text: rules.result.text};
      if (m.method === "site.clone") Object.assign(opts, cloneProgress(get.result));
      forms.push(verbForm(m, fixed, opts));
    }
    if (forms.length) main.append(el("section", {class: "group", id: "group-" + g.id}, el("h3", {text: g.title}),
                                      el("p", {class: "about", text: g.about}), el("div", {class: "forms"}, forms)));
  }
}

// A clone with copy_root shows the files and bytes written so far, polled
// from the console while the call runs, against the size of the source tree.
function cloneProgress(source) {
  let timer = null;
  return {
    extra: params => (params.copy_root && source ? {progress_source: source.root} : null),
    before: (params, answer) => {
      if (!params.copy_root) return;
      const bar = el("div");
      const text = el("div", {id: "clone-progress-text", text: "starting the copy…"});
      const box = el("div", {class: "progress", id: "clone-progress", "data-files": "0", "data-bytes": "0"}, text, el("div", {class: "bar"}, bar));
      answer.after(box);
      const old = answer.parentNode.querySelectorAll(".progress");
      old.forEach(o => { if (o !== box) o.remove(); });
      const poll = async () => {
        const p = await getJSON("api/progress").catch(() => null);
        if (p && !box.dataset.done) {
          box.dataset.files = String(p.files);
          box.dataset.bytes = String(p.bytes);
          box.dataset.seen = String(Math.max(Number(box.dataset.seen || 0), p.running ? p.files : 0));
          text.textContent = (p.running ? "copying: " : "copied: ") + p.files + " files, " + bytes(p.bytes) +
                             (p.total_bytes ? " of " + bytes(p.total_bytes) : "");
          if (p.total_bytes) bar.style.width = Math.min(100, 100 * p.bytes / p.total_bytes).toFixed(1) + "%";
        }
      };
      timer = setInterval(poll, 120);
      poll();
    },
    after: async (out, params) => {
      if (timer) { clearInterval(timer); timer = null; }
      const box = document.getElementById("clone-progress");
      if (box && out.result) {
        box.dataset.done = "1";
        document.getElementById("clone-progress-text").textContent =
          "copied: " + out.result.copied_files + " files, " + bytes(out.result.copied_bytes);
        box.querySelector(".bar div").style.width = "100%";
      }
      if (!out.error) {
        const a = el("a", {class: "button", id: "clone-open", href: "#/site/" + encodeURIComponent(params.new_domain), text: "open " + params.new_domain});
        document.getElementById("answer-site-clone").append(a);
      }
    },
  };
}

function barChart(id, items, opts) {
  const width = 520, row = 22, left = opts.left || 150;
  const max = Math.max(1, ...items.map(i => i.count));
  const height = Math.max(1, items.length) * row + 8;
  const chart = svg("svg", {id, width, height, viewBox: "0 0 " + width + " " + height, role: "img"});
  if (!items.length) chart.append(svg("text", {x: 4, y: 16}, "no data"));
  items.forEach((it, i) => {
    const w = Math.round((width - left - 60) * it.count / max);
    const y = 4 + i * row;
    const label = it.label.length > 24 ? it.label.slice(0, 23) + "…" : it.label;
    chart.append(svg("text", {x: left - 6, y: y + 14, "text-anchor": "end"}, label),
      svg("rect", {x: left, y: y + 2, width: Math.max(w, 1), height: row - 6, rx: 2, fill: (opts.color && opts.color(it)) || "#2f6fde", "data-label": it.label, "data-count": String(it.count)}),
      svg("text", {x: left + w + 6, y: y + 14}, String(it.count)));
  });
  return chart;
}

const statusColours = {"2xx": "#2e9d5b", "3xx": "#3b7dd8", "4xx": "#e0a030", "5xx": "#c63b3b"};

async function viewTraffic(main, domain) {
  main.replaceChildren(el("h2", {}, "Traffic of ", el("span", {text: domain})),
    el("p", {}, el("a", {class: "button", href: "#/site/" + encodeURIComponent(domain), text: "Site"})));
  const report = el("div", {id: "traffic"});
  const form = verbForm(entry("site.traffic"), {domain}, {label: "Show traffic", after: out => drawTraffic(report, out)});
  main.append(el("section", {class: "group"}, el("div", {class: "forms"}, form)), report);
  form.requestSubmit();
}

function drawTraffic(report, out) {
  report.replaceChildren();
  if (out.error) return;
  const r = out.result;
  if (!r.available) {
    report.append(el("p", {class: "hint", id: "traffic-unavailable", text: "no report (" + r.reason + "): " + (r.hint || "")}));
    return;
  }
  report.append(el("div", {class: "totals"},
    el("div", {}, el("b", {id: "total-requests", text: String(r.total_requests)}), "requests"),
    el("div", {}, el("b", {text: bytes(r.bytes_sent)}), "sent"),
    el("div", {}, el("b", {text: String(r.unique_ips)}), "clients"),
    el("div", {}, el("b", {id: "window", class: "small", text: (r.window_start || "") + " – " + (r.window_end || "")}), "time window"),
    el("div", {}, el("b", {class: "small", text: r.log_path || ""}), r.skipped ? r.skipped + " lines skipped" : "log")));
  report.append(el("div", {class: "charts"},
    el("div", {class: "chart"}, el("h3", {text: "Status classes"}),
       barChart("chart-status", r.status.map(s => ({label: s.class, count: s.count})), {left: 60, color: it => statusColours[it.label] || "#8a93a6"})),
    el("div", {class: "chart"}, el("h3", {text: "Top paths"}), barChart("chart-paths", r.top_paths.map(p => ({label: p.path, count: p.count})), {})),
    el("div", {class: "chart"}, el("h3", {text: "Top clients"}), barChart("chart-clients", r.top_ips.map(p => ({label: p.ip, count: p.count})), {left: 120}))));
}

async function viewSettings(main) {
  const got = await call("config.get");
  main.replaceChildren(el("h2", {text: "Settings"}));
  if (got.error) { const b = el("div", {class: "answer"}); renderAnswer(b, got); main.append(b); return; }
  const {schema, values, source} = got.result;
  main.append(el("p", {id: "settings-source", text: "Loaded from: " + source}));
  const inputs = [];
  const fields = schema.fields.map(f => {
    let input;
    if (f.options) input = el("select", {name: f.key}, f.options.map(o => el("option", {value: o, text: o})));
    else input = el("input", {name: f.key, type: "text", placeholder: f.placeholder || ""});
    input.value = values[f.key] === undefined ? "" : values[f.key];
    inputs.push([f, input]);
    return el("label", {class: "field"}, el("span", {class: "name", text: f.label + (f.required ? " *" : "") + "  (" + f.key + ")"}),
              input, el("span", {class: "rule", text: f.help + (f.default !== "" ? "  default: " + f.default : "")}));
  });
  const answer = el("div", {class: "answer", id: "answer-config-set"});
  const button = el("button", {type: "submit", text: "Save settings"});
  const form = el("form", {class: "verb", id: "form-config-set"}, el("h4", {text: schema.title}), fields, button, answer);
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    const changed = {};
    for (const [f, input] of inputs) if (input.value !== (values[f.key] || "")) changed[f.key] = input.value;
    button.disabled = true;
    const out = await call("config.set", {values: changed});
    button.disabled = false;
    renderAnswer(answer, out);
    if (!out.error) Object.assign(values, changed);
  });
  main.append(el("section", {class: "group"}, el("div", {class: "forms"}, form)));
}

// ------------------------------------------------------------------ router

async function route() {
  const main = document.getElementById("main");
  const hash = location.hash || "#/";
  for (const a of document.querySelectorAll("header nav a")) a.classList.toggle("current", a.getAttribute("href") === (hash.startsWith("#/settings") ? "#/settings" : "#/"));
  try {
    if (!reference) reference = await getJSON("api/reference");
    let m;
    if (hash.startsWith("#/settings")) await viewSettings(main);
    else if ((m = /^#\/site\/([^/]+)\/traffic$/.exec(hash))) await viewTraffic(main, decodeURIComponent(m[1]));
    else if ((m = /^#\/site\/([^/]+)$/.exec(hash))) await viewSite(main, decodeURIComponent(m[1]));
    else await viewSites(main);
    document.body.dataset.view = hash;
  } catch (e) {
    main.replaceChildren(el("p", {class: "err", text: "console: " + e.message}));
  }
}

window.addEventListener("hashchange", route);
route();
