// Plots: the line profile, the radial average and their curve.

// The values along the line from index position `from` to `to` of a w x h
// image, one sample per pixel length and at least its two ends, each the
// value of the pixel the sample lies in (NaN outside the image); xs is the
// distance from `from`.
function lineProfile(data, w, h, from, to) {
  const [x0, y0] = from, [x1, y1] = to;
  const length = Math.hypot(x1 - x0, y1 - y0);
  const n = Math.max(2, Math.ceil(length) + 1);
  const xs = [], ys = [];
  for (let s = 0; s < n; ++s) {
    const f = s / (n - 1);
    const i1 = Math.floor(x0 + (x1 - x0) * f), i2 = Math.floor(y0 + (y1 - y0) * f);
    xs.push(f * length);
    ys.push(i1 >= 0 && i2 >= 0 && i1 < w && i2 < h ? data[i2 * w + i1] : NaN);
  }
  return { xs, ys, label: "distance along the line (pixels)" };
}

// The mean of the valid values of a w x h image in rings one pixel wide
// around the header's centre (Center_1, Center_2, with Offset_1, Offset_2),
// ring r at xs = r + 0.5 (NaN where it holds no valid value); an error when
// the header has no centre.
function radialAverage(data, w, h, header) {
  const num = (key) => Number(headerValue(header, key));
  const c1 = num("Center_1"), c2 = num("Center_2");
  if (!Number.isFinite(c1) || !Number.isFinite(c2)) return { error: "the header has no centre" };
  const o1 = Number(headerValue(header, "Offset_1") || 0) - c1 + 0.5;
  const o2 = Number(headerValue(header, "Offset_2") || 0) - c2 + 0.5;
  const sum = [], count = [];
  for (let i2 = 0; i2 < h; ++i2)
    for (let i1 = 0; i1 < w; ++i1) {
      const v = data[i2 * w + i1];
      if (Number.isNaN(v)) continue;
      const r = Math.floor(Math.hypot(i1 + o1, i2 + o2));
      sum[r] = (sum[r] || 0) + v;
      count[r] = (count[r] || 0) + 1;
    }
  const xs = [], ys = [];
  for (let r = 0; r < sum.length; ++r) {
    xs.push(r + 0.5);
    ys.push(count[r] ? sum[r] / count[r] : NaN);
  }
  return { xs, ys, label: "distance from the centre (pixels)" };
}

// The curve {xs, ys, label} on canvas c with its frame, the ends of both
// axes and the label; the pen lifts at values that are not finite. False,
// with nothing drawn, when no value is finite.
function drawCurve(c, p) {
  const fin = p.ys.filter(Number.isFinite);
  if (!fin.length) return false;
  const g = c.getContext("2d");
  g.fillStyle = "#ddd"; g.font = "11px sans-serif";
  let ymin = Math.min(...fin), ymax = Math.max(...fin);
  if (ymin === ymax) { ymin -= 1; ymax += 1; }
  const xmin = p.xs[0], xmax = p.xs[p.xs.length - 1] || 1;
  const L = 50, R = 8, T = 8, B = 30;
  const X = (x) => L + (x - xmin) / (xmax - xmin || 1) * (c.width - L - R);
  const Y = (y) => c.height - B - (y - ymin) / (ymax - ymin) * (c.height - T - B);
  g.strokeStyle = "#666";
  g.strokeRect(L, T, c.width - L - R, c.height - T - B);
  g.fillText(floatText(Math.fround(ymax)), 2, T + 8);
  g.fillText(floatText(Math.fround(ymin)), 2, c.height - B);
  g.fillText(floatText(Math.fround(xmin)), L, c.height - B + 12);
  const right = floatText(Math.fround(xmax));
  g.fillText(right, c.width - R - g.measureText(right).width, c.height - B + 12);
  g.fillText(p.label, L, c.height - 4);
  g.strokeStyle = "#fc6";
  g.beginPath();
  let pen = false;
  p.xs.forEach((x, k) => {
    const y = p.ys[k];
    if (!Number.isFinite(y)) { pen = false; return; }
    if (pen) g.lineTo(X(x), Y(y)); else g.moveTo(X(x), Y(y));
    pen = true;
  });
  g.stroke();
  return true;
}
