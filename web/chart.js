// Canvas drawing of one series over a time window: one line per data source,
// broken where a value is missing or a stretch of time has no values.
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

// Draws series s on canvas for the window [end - span, end] (seconds).
// width and height are the canvas's size in CSS pixels; hoverX, when not
// null, is where the pointer is (CSS pixels from the left). Returns
//   last:  the last point drawn of each data source ([time, value], or null),
//          which is what the chart shows at its right end;
//   hover: null, or the point nearest the pointer: { t, values }.
function drawChart(canvas, s, end, span, width, height, hoverX = null) {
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

  const ring = s.ring;
  const startTime = end - span;
  const from = ring.lowerBound(startTime);
  // Points after the end (taken in while the view is paused) are not drawn.
  let to = ring.lowerBound(end);
  while (to < ring.length && ring.t[ring.index(to)] <= end) to++;
  const count = to - from;

  // The value range of what lies in the window.
  let lo = Infinity;
  let hi = -Infinity;
  for (const column of ring.v) {
    for (let i = from; i < to; i++) {
      const v = column[ring.index(i)];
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

  const last = ring.v.map(() => null);
  if (count <= 0 || lo === Infinity) {
    ctx.textAlign = 'center';
    ctx.fillText(count <= 0 ? 'no values in this window' : 'no plottable values', width / 2, height / 2);
    return { last, hover: null };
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
  const joinLimit = s.interval > 0 ? s.interval * 2.5 : Infinity;
  ctx.lineWidth = 1.5;
  ctx.lineJoin = 'round';
  ring.v.forEach((column, d) => {
    ctx.strokeStyle = CHART_COLORS[d % CHART_COLORS.length];
    ctx.fillStyle = ctx.strokeStyle;
    ctx.beginPath();
    const dots = [];       // lines of one point, drawn as a dot
    let open = false;      // a line is being drawn
    let runLength = 0;     // points in the current line
    let prevT = -Infinity;
    // Points that fall on one pixel column are drawn as its low and high.
    let colX = NaN;
    let colLo = 0;
    let colHi = 0;
    let colLast = 0;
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
    for (let i = from; i < to; i++) {
      const at = ring.index(i);
      const t = ring.t[at];
      const v = column[at];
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
      last[d] = [t, v];
    }
    endRun();
    ctx.stroke();
    for (let k = 0; k < dots.length; k += 2) ctx.fillRect(dots[k] - 1.5, dots[k + 1] - 1.5, 3, 3);
  });

  let hover = null;
  if (hoverX !== null) {
    // The point nearest the pointer's time, marked by a vertical line.
    const t = startTime + ((hoverX - CHART_PAD.left) / plotW) * span;
    let i = Math.min(Math.max(ring.lowerBound(t), from), to - 1);
    if (i > from && t - ring.t[ring.index(i - 1)] < ring.t[ring.index(i)] - t) i--;
    const at = ring.index(i);
    const hx = Math.round(x(ring.t[at])) + 0.5;
    ctx.strokeStyle = '#8a93a3';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(hx, CHART_PAD.top);
    ctx.lineTo(hx, height - CHART_PAD.bottom);
    ctx.stroke();
    hover = { t: ring.t[at], values: ring.v.map((column) => column[at]) };
  }
  return { last, hover };
}

if (typeof module === 'object' && module.exports) {
  module.exports = { formatValue };
}
