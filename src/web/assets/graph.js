'use strict';
// The graph page: the history of every chosen curve in as many buckets as the plot has
// pixel columns, drawn by uPlot. Per curve the mean as a line and the lowest-to-highest
// band around it, so a single spike stays visible. The line breaks at every gap the
// server reports (where the desktop graph breaks its curve), and each gap is a faint
// band over the plot with a tick at its foot, at least a pixel wide, however narrow.
// The texts come from the page (the interface language); once drawn the page carries
// data-graph-points and the times.
(function () {
  var box = document.getElementById('graph');
  if (!box || !window.uPlot || !window.fetch) return;
  var status = document.getElementById('graph-status');
  var legend = document.getElementById('graph-legend');
  var curves = JSON.parse(box.dataset.series || '[]');
  var lang = document.documentElement.lang || undefined;
  var colors = ['#0a5bbd', '#c2410c', '#15803d', '#9333ea', '#b91c1c', '#0e7490', '#a16207', '#be185d',
                '#4d7c0f', '#1e3a8a'];
  function say(text) {
    status.textContent = text;
    status.hidden = !text;
  }
  function alpha(hex, a) {
    var n = parseInt(hex.slice(1), 16);
    return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
  }
  if (curves.length === 0) return;

  var plotWidth = function () { return Math.max(240, box.clientWidth); };
  var plotHeight = function () { return Math.max(220, Math.min(480, Math.round(window.innerHeight * 0.55))); };
  var buckets = Math.min(1600, Math.max(60, plotWidth()));
  var started = performance.now();
  document.body.dataset.graphBuckets = String(buckets);
  say(box.dataset.textLoading);

  function load(c) {
    var url = '/api/v1/history?sensor=' + c.sensor + '&type=' + c.type + '&from=' +
      encodeURIComponent(box.dataset.from) + '&to=' + encodeURIComponent(box.dataset.to) + '&buckets=' + buckets;
    return fetch(url, {credentials: 'same-origin', headers: {Accept: 'application/json'}}).then(function (r) {
      return r.json().then(function (body) {
        if (!r.ok) throw new Error(body.error || String(r.status));
        return body;
      });
    });
  }

  // Time labels in the interface language, as fine as the ticks' step asks.
  function timeLabels(u, splits, axis, space, step) {
    var day = 86400000;
    var opts = step >= 360 * day ? {year: 'numeric'}
      : step >= 28 * day ? {year: 'numeric', month: 'short'}
      : step >= day ? {month: 'short', day: 'numeric'}
      : step >= 60000 ? {month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit'}
      : {hour: '2-digit', minute: '2-digit', second: '2-digit'};
    var f = new Intl.DateTimeFormat(lang, opts);
    return splits.map(function (v) { return f.format(new Date(v)); });
  }

  function draw(results) {
    var fetched = performance.now();
    var first = results[0];
    var width = first.bucketMs;
    var origin = first.buckets.length ? first.buckets[0].t : Date.parse(box.dataset.from);
    // x: the middle of each bucket, and a bucket boundary wherever a gap lies between
    // two neighbouring buckets (the curve of that gap gets a null there, the others
    // undefined, which uPlot bridges).
    var breaks = {};
    results.forEach(function (r, k) {
      r.gaps.forEach(function (g) {
        var i = Math.floor((g.from - origin) / width), j = Math.floor((g.to - origin) / width);
        if (j === i + 1 && j < r.buckets.length) (breaks[r.buckets[j].t] = breaks[r.buckets[j].t] || {})[k] = true;
      });
    });
    var xs = [], rows = [];
    first.buckets.forEach(function (b, i) {
      if (breaks[b.t]) { xs.push(b.t); rows.push({brk: breaks[b.t]}); }
      xs.push(b.t + width / 2);
      rows.push({i: i});
    });
    var data = [xs];
    var series = [{}];
    var bands = [];
    var points = 0;
    results.forEach(function (r, k) {
      var mean = [], lo = [], hi = [];
      rows.forEach(function (row) {
        if (row.brk) {
          var v = row.brk[k] ? null : undefined;
          mean.push(v); lo.push(v); hi.push(v);
          return;
        }
        var b = r.buckets[row.i];
        if (!b || b.count === 0) {
          // A gap breaks the line; any other empty bucket lies between two neighbouring
          // points (buckets finer than the sensor's interval) and the line bridges it.
          var none = b && !b.gap ? undefined : null;
          mean.push(none); lo.push(none); hi.push(none);
          return;
        }
        mean.push(b.avg); lo.push(b.min); hi.push(b.max);
        points += 3;
      });
      var color = colors[k % colors.length];
      var base = data.length;
      data.push(mean, lo, hi);
      series.push({label: curves[k].label, stroke: color, width: 1.5, spanGaps: false},
                  {label: curves[k].label, stroke: alpha(color, 0.45), width: 0.5, spanGaps: false},
                  {label: curves[k].label, stroke: alpha(color, 0.45), width: 0.5, spanGaps: false});
      bands.push({series: [base + 2, base + 1], fill: alpha(color, 0.15)});
      var item = document.createElement('li');
      var swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.backgroundColor = color;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(curves[k].label));
      if (r.rows === 0) item.appendChild(document.createTextNode(' – ' + box.dataset.textNoData));
      legend.appendChild(item);
    });
    var units = [];
    results.forEach(function (r) { if (r.unit && units.indexOf(r.unit) < 0) units.push(r.unit); });
    var marked = false;
    var opts = {
      width: plotWidth(),
      height: plotHeight(),
      ms: 1,
      legend: {show: false},
      cursor: {drag: {x: true, y: false}},
      scales: {x: {time: true, min: Date.parse(box.dataset.from), max: Date.parse(box.dataset.to)}},
      axes: [{values: timeLabels}, {label: units.join(', '), size: 60}],
      series: series,
      bands: bands,
      hooks: {
        draw: [function (u) {
          var ctx = u.ctx, box2 = u.bbox, px = window.devicePixelRatio || 1;
          ctx.save();
          ctx.beginPath();
          ctx.rect(box2.left, box2.top, box2.width, box2.height);
          ctx.clip();
          results.forEach(function (r, k) {
            var color = colors[k % colors.length];
            r.gaps.forEach(function (g) {
              var left = u.valToPos(g.from, 'x', true), right = u.valToPos(g.to, 'x', true);
              var w = Math.max(px, right - left);
              ctx.fillStyle = alpha(color, 0.08);
              ctx.fillRect(left, box2.top, w, box2.height);
              ctx.fillStyle = color;
              ctx.fillRect(left, box2.top + box2.height - 6 * px, w, 6 * px);
            });
          });
          ctx.restore();
          if (!marked) {
            marked = true;
            var now = performance.now();
            document.body.dataset.graphFetchMs = String(Math.round(fetched - started));
            document.body.dataset.graphDrawMs = String(Math.round(now - fetched));
            document.body.dataset.graphTotalMs = String(Math.round(now));
            document.body.dataset.graphGaps = String(results.reduce(function (n, r) { return n + r.gaps.length; }, 0));
            document.body.dataset.graphPoints = String(points);
          }
        }]
      }
    };
    say('');
    var plot = new uPlot(opts, data, box);
    window.addEventListener('resize', function () { plot.setSize({width: plotWidth(), height: plotHeight()}); });
  }

  Promise.all(curves.map(load)).then(draw, function (e) {
    say(box.dataset.textFailed + ' ' + e.message);
    document.body.dataset.graphError = e.message;
  });
})();
