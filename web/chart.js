// Canvas drawing: a chart of several lines over a time window, stacked when
// they are parts of a whole, broken where a value is missing or a stretch of
// time has no values; and the overview's sparklines.
'use strict';

const CHART_COLORS = ['#3b82f6', '#f59e0b', '#10b981', '#ef4444', '#8b5cf6', '#ec4899', '#14b8a6', '#84cc16'];
const CHART_PAD = { left: 46, right: 6, top: 6, bottom: 16 };

// A number in three significant digits with an SI prefix: 1.23k, 45.6M.
function formatValue(v) {
  if (!Number.isFinite(v)) return '\u2013';
  const a = Math.abs(v);
  if (a === 0) return '0';
  const prefixes = [[1e15, 'P'], [1e12, 'T'], [1e9, 'G'], [1e6, 'M'], [1e3, 'k']];
  for (const [scale, p] of prefixes) {
    if (a >= scale) return trimZeros((v / scale).toPrecision(3)) + p;
  }
  if (a >= 0.01) return trimZeros(v.toPrecision(3));
  return v.toExponential(1);
}

function trimZeros(text) {
  return text.includes('.') && !text.includes('e') ? text.replace(/\.?0+$/, '') : text;
}

function formatClock(seconds) {
  const d = new Date(seconds * 1000);
  return d.toTimeString().slice(0, 8);
}

// The points of each line of a chart between times start and end, as
// tracks to draw: { t, v, base } with base (the top of the line below, for
// a stacked chart) or null. A stacked chart's v is the line's top.
function chartTracks(lines, stacked, start, end) {
  if (stacked) {
    const { t, tops } = stackLines(lines, start, end);
    return tops.map((v, i) => ({ t, v, base: i > 0 ? tops[i - 1] : null, own: null }));
  }
  return lines.map((line) => {
    const ring = line.series.ring;
    const t = [];
    const v = [];
    const column = ring.v[line.ds];
    for (let i = ring.lowerBound(start); i < ring.length; i++) {
      const at = ring.index(i);
      if (ring.t[at] > end) break;
      t.push(ring.t[at]);
      v.push(column[at]);
    }
    return { t, v, base: null };
  });
}

// The canvas sized for width x height CSS pixels at the screen's pixel
// ratio (resized only when that changed), cleared; its context, drawing in
// CSS pixels.
function clearedCanvas(canvas, width, height) {
  const ratio = window.devicePixelRatio || 1;
  const pw = Math.round(width * ratio);
  const ph = Math.round(height * ratio);
  if (canvas.width !== pw || canvas.height !== ph) {
    canvas.width = pw;
    canvas.height = ph;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return ctx;
}

// Draws the lines of one chart (chartLines in fleet.js) on canvas for the
// window [end - span, end] (seconds), stacked when asked: each line's area
// is filled down to the line below it. width and height are the canvas's
// size in CSS pixels; hoverX, when not null, is where the pointer is (CSS
// pixels from the left). Returns
//   last:  each line's last point drawn ([time, its own value], or null),
//          which is what the chart shows at its right end;
//   tops:  for a stacked chart, each line's top at the last time drawn;
//   hover: null, or the point nearest the pointer: { t, values }.
function drawChart(canvas, lines, stacked, end, span, width, height, hoverX = null) {
  const ctx = clearedCanvas(canvas, width, height);

  const startTime = end - span;
  const tracks = chartTracks(lines, stacked, startTime, end);
  let count = 0;
  let lo = stacked ? 0 : Infinity;
  let hi = -Infinity;
  for (const track of tracks) {
    count += track.t.length;
    for (const v of track.v) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  const plotW = width - CHART_PAD.left - CHART_PAD.right;
  const plotH = height - CHART_PAD.top - CHART_PAD.bottom;
  ctx.font = '10px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  ctx.fillStyle = '#8a93a3';
  ctx.strokeStyle = '#2a3140';
  ctx.lineWidth = 1;

  const last = lines.map(() => null);
  const none = { last, tops: null, hover: null };
  if (count <= 0 || hi === -Infinity) {
    ctx.textAlign = 'center';
    ctx.fillText(count <= 0 ? 'no values in this window' : 'no plottable values', width / 2, height / 2);
    return none;
  }
  if (lo === hi) {
    const pad = lo === 0 ? 1 : Math.abs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  } else {
    const pad = (hi - lo) * 0.05;
    hi += pad;
    if (lo < 0 || lo - pad >= 0) lo -= pad;
    else lo = 0;
  }
  const x = (t) => CHART_PAD.left + ((t - startTime) / span) * plotW;
  const y = (v) => CHART_PAD.top + (1 - (v - lo) / (hi - lo)) * plotH;

  // Grid: three value lines and the window's two ends.
  ctx.textAlign = 'right';
  ctx.beginPath();
  for (let k = 0; k <= 2; k++) {
    const v = lo + ((hi - lo) * k) / 2;
    const gy = Math.round(y(v)) + 0.5;
    ctx.moveTo(CHART_PAD.left, gy);
    ctx.lineTo(width - CHART_PAD.right, gy);
    ctx.fillText(formatValue(v), CHART_PAD.left - 4, gy);
  }
  ctx.stroke();
  ctx.textBaseline = 'bottom';
  ctx.textAlign = 'left';
  ctx.fillText(formatClock(startTime), CHART_PAD.left, height);
  ctx.textAlign = 'right';
  ctx.fillText(formatClock(end), width - CHART_PAD.right, height);

  // Two points further apart than this are not joined: values went missing.
  const joinLimit = (line) => (line.series.interval > 0 ? line.series.interval * 2.5 : Infinity);
  ctx.lineWidth = 1.5;
  ctx.lineJoin = 'round';
  let tops = null;
  if (stacked) {
    tops = tracks.map(() => null);
    tracks.forEach((track, d) => {
      ctx.fillStyle = CHART_COLORS[d % CHART_COLORS.length] + '55';
      fillBand(ctx, track, x, y, joinLimit(lines[0]));
      const n = track.t.length;
      for (let i = n - 1; i >= 0; i--) {
        if (!Number.isNaN(track.v[i])) {
          tops[d] = [track.t[i], track.v[i]];
          last[d] = [track.t[i], track.v[i] - (track.base ? track.base[i] : 0)];
          break;
        }
      }
    });
  }
  tracks.forEach((track, d) => {
    ctx.strokeStyle = CHART_COLORS[d % CHART_COLORS.length];
    ctx.fillStyle = ctx.strokeStyle;
    const point = strokeTrack(ctx, track, x, y, joinLimit(lines[d]));
    if (!stacked) last[d] = point;
  });

  let hover = null;
  if (hoverX !== null) {
    // The time nearest the pointer, marked by a vertical line.
    const t = startTime + ((hoverX - CHART_PAD.left) / plotW) * span;
    let best = null;
    for (const track of tracks) {
      for (const time of track.t) if (best === null || Math.abs(time - t) < Math.abs(best - t)) best = time;
    }
    if (best !== null) {
      const hx = Math.round(x(best)) + 0.5;
      ctx.strokeStyle = '#8a93a3';
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(hx, CHART_PAD.top);
      ctx.lineTo(hx, height - CHART_PAD.bottom);
      ctx.stroke();
      hover = {
        t: best,
        values: tracks.map((track) => {
          const i = track.t.indexOf(best);
          if (i < 0) return NaN;
          return track.v[i] - (track.base ? track.base[i] : 0);
        }),
      };
    }
  }
  return { last, tops, hover };
}

// Strokes one track, broken at gaps; a run of one point is drawn as a dot.
// Points on one pixel column are drawn as its low and high. Returns the
// last point drawn ([time, value]) or null.
function strokeTrack(ctx, track, x, y, joinLimit) {
  ctx.beginPath();
  const dots = [];
  let open = false;
  let runLength = 0;
  let prevT = -Infinity;
  let colX = NaN;
  let colLo = 0;
  let colHi = 0;
  let colLast = 0;
  let last = null;
  const flushColumn = () => {
    if (colLo !== colHi) {
      ctx.lineTo(colX, colLo);
      ctx.lineTo(colX, colHi);
    }
    ctx.lineTo(colX, colLast);
  };
  const endRun = () => {
    if (!open) return;
    flushColumn();
    if (runLength === 1) dots.push(colX, colLast);
    open = false;
  };
  for (let i = 0; i < track.t.length; i++) {
    const t = track.t[i];
    const v = track.v[i];
    if (Number.isNaN(v)) {
      endRun();
      prevT = t;
      continue;
    }
    const px = Math.round(x(t) * 2) / 2;
    const py = y(v);
    if (open && t - prevT > joinLimit) endRun();
    if (!open) {
      ctx.moveTo(px, py);
      open = true;
      runLength = 1;
      colX = px;
      colLo = colHi = colLast = py;
    } else if (px === colX) {
      if (py < colLo) colLo = py;
      if (py > colHi) colHi = py;
      colLast = py;
      runLength++;
    } else {
      flushColumn();
      colX = px;
      colLo = colHi = colLast = py;
      runLength++;
    }
    prevT = t;
    last = [t, v];
  }
  endRun();
  ctx.stroke();
  for (let k = 0; k < dots.length; k += 2) ctx.fillRect(dots[k] - 1.5, dots[k + 1] - 1.5, 3, 3);
  return last;
}

// Fills the band between a stacked track and the one below it (or zero),
// run by run.
function fillBand(ctx, track, x, y, joinLimit) {
  const n = track.t.length;
  const baseAt = (i) => (track.base ? track.base[i] : 0);
  let i = 0;
  while (i < n) {
    while (i < n && (Number.isNaN(track.v[i]) || Number.isNaN(baseAt(i)))) i++;
    if (i >= n) break;
    let j = i;
    while (j + 1 < n && !Number.isNaN(track.v[j + 1]) && !Number.isNaN(baseAt(j + 1)) &&
           track.t[j + 1] - track.t[j] <= joinLimit) j++;
    if (j > i) {
      ctx.beginPath();
      ctx.moveTo(x(track.t[i]), y(track.v[i]));
      for (let k = i + 1; k <= j; k++) ctx.lineTo(x(track.t[k]), y(track.v[k]));
      for (let k = j; k >= i; k--) ctx.lineTo(x(track.t[k]), y(baseAt(k)));
      ctx.closePath();
      ctx.fill();
    }
    i = j + 1;
  }
}

// A sparkline of points ([[time, value], ...]) over [end - span, end] on a
// small canvas; lo and hi fix the scale when given (percentages), else it
// follows the values. Points further apart than joinLimit are not joined.
function drawSpark(canvas, points, end, span, width, height, lo, hi, joinLimit, color) {
  const ctx = clearedCanvas(canvas, width, height);
  if (points.length === 0) return;
  let min = lo;
  let max = hi;
  if (min === null || max === null) {
    min = Infinity;
    max = -Infinity;
    for (const [, v] of points) {
      if (v < min) min = v;
      if (v > max) max = v;
    }
    if (min > 0) min = 0;
    if (min === max) max = min + 1;
  }
  const x = (t) => ((t - (end - span)) / span) * (width - 2) + 1;
  const y = (v) => 1 + (1 - (Math.min(Math.max(v, min), max) - min) / (max - min)) * (height - 2);
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = 1;
  ctx.beginPath();
  let prev = -Infinity;
  for (const [t, v] of points) {
    if (t - prev > joinLimit) ctx.moveTo(x(t), y(v));
    else ctx.lineTo(x(t), y(v));
    prev = t;
  }
  ctx.stroke();
  const [lt, lv] = points[points.length - 1];
  ctx.fillRect(x(lt) - 1, y(lv) - 1, 2, 2);
}

if (typeof module === 'object' && module.exports) {
  module.exports = { formatValue };
}
