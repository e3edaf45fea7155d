/*
 * Keeps the console's style sheet and script as raw string literals, each built on its first call
 * into a function-local static and then handed out by const reference, so every request sends the
 * same bytes. The style sheet colours sensor rows by `st-*` classes and alarm rows by `al-*`
 * classes, and under 40rem it stacks table cells and hides headers. The script filters the
 * `sensors` table as the user types. Where the browser has EventSource, it also listens on
 * `/events` and rewrites each row whose id is "s" plus the sensor id.
 */
#include "web/console_assets.h"

namespace cvx {

const std::string& ConsoleCss()
{
    // A function-local static is initialised once, even under concurrent first calls, and lives
    // until exit, so the returned reference never dangles.
    static const std::string css = R"css(
:root { --fg:#1d2630; --muted:#5c6b7a; --line:#d5dde5; --accent:#0a5bbd; --bad:#b3261e; --warn:#a15c00; --ok:#1b7a36; }
* { box-sizing: border-box; }
body { margin:0; font:16px/1.4 system-ui, sans-serif; color:var(--fg); background:#f6f8fa; }
nav { display:flex; flex-wrap:wrap; gap:.5rem 1rem; align-items:center; padding:.6rem 1rem; background:#fff; border-bottom:1px solid var(--line); }
nav a { color:var(--accent); text-decoration:none; font-weight:600; }
nav .who { margin-left:auto; color:var(--muted); }
nav form { margin:0; }
main { padding:1rem; max-width:72rem; margin:0 auto; }
h1 { font-size:1.4rem; margin:.2rem 0 1rem; }
h2 { font-size:1.1rem; }
table { width:100%; border-collapse:collapse; background:#fff; }
th, td { text-align:left; padding:.45rem .5rem; border-bottom:1px solid var(--line); vertical-align:top; }
th { font-size:.85rem; color:var(--muted); }
tr.st-lost td.state, tr.st-alarm td.state { color:var(--bad); font-weight:600; }
tr.st-silent td.state { color:var(--warn); font-weight:600; }
tr.st-fresh td.state { color:var(--ok); }
tr.al-active td, tr.al-cleared td { background:#fff4f2; }
label { display:block; margin:.6rem 0; }
input[type=text], input[type=search], input[type=password], input:not([type]) { display:block; width:100%; max-width:24rem; padding:.45rem; font:inherit; border:1px solid var(--line); border-radius:4px; }
button { font:inherit; padding:.45rem 1rem; border:0; border-radius:4px; background:var(--accent); color:#fff; cursor:pointer; }
.error { color:var(--bad); font-weight:600; }
.notice { background:#fff; border-left:4px solid var(--accent); padding:.5rem .8rem; word-break:break-all; }
.login { max-width:24rem; }
select, input[type=date], input[type=datetime-local] { display:block; padding:.4rem; font:inherit; border:1px solid var(--line); border-radius:4px; background:#fff; max-width:24rem; }
form.filters { display:flex; flex-wrap:wrap; gap:0 1rem; align-items:flex-end; margin-bottom:.8rem; }
form.filters label { margin:.3rem 0; }
form.filters input, form.filters select { width:auto; }
table.details th { width:12rem; }
table.details, table.timeline { margin-bottom:1rem; }
.pager { color:var(--muted); }
.pager a { color:var(--accent); margin:0 .3rem; }
td a { color:var(--accent); }
.wide { overflow-x:auto; }
table.audit td { font-size:.9rem; }
table.audit td:first-child { white-space:nowrap; }
@media (max-width: 40rem) {
  thead { display:none; }
  table, tbody, tr, td { display:block; width:100%; }
  tr { border-bottom:1px solid var(--line); padding:.3rem 0; }
  td { border:0; padding:.15rem .5rem; }
}
)css";
    return css;
}

const std::string& ConsoleJs()
{
    // The script expects `#sensors` to have a first tbody whose rows carry `data-name` and contain
    // cells classed state, time and values. Each event must be JSON with a `sensors` array whose
    // items have id, state, stateText, time and valuesText. An empty filter shows every row. A
    // non-empty one hides rows lacking `data-name`. The row's whole className is replaced, so for
    // example state "lost" leaves only `st-lost`. Transient errors are left to EventSource's own
    // reconnect; the page reloads only when the stream is CLOSED.
    static const std::string js = R"js('use strict';
(function () {
  var table = document.getElementById('sensors');
  var filter = document.getElementById('filter');
  function applyFilter() {
    if (!table || !filter) return;
    var f = filter.value.toLowerCase();
    Array.prototype.forEach.call(table.tBodies[0].rows, function (tr) {
      tr.hidden = f !== '' && (tr.dataset.name || '').toLowerCase().indexOf(f) < 0;
    });
  }
  if (filter) filter.addEventListener('input', applyFilter);
  if (!table || !window.EventSource) return;
  var source = new EventSource('/events');
  source.onmessage = function (e) {
    var data = JSON.parse(e.data);
    data.sensors.forEach(function (s) {
      var tr = document.getElementById('s' + s.id);
      if (!tr) return;
      tr.className = 'st-' + s.state;
      tr.querySelector('.state').textContent = s.stateText;
      tr.querySelector('.time').textContent = s.time;
      tr.querySelector('.values').textContent = s.valuesText;
    });
  };
  source.onerror = function () {
    // The session ended: the page itself goes back to the sign-in.
    if (source.readyState === EventSource.CLOSED) window.location.reload();
  };
})();
)js";
    return js;
}

} // namespace cvx
