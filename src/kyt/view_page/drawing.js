// Drawing: colour maps, the level of a value, the pixels of a view and the
// views on the canvas.

const COLORMAPS = {
  gray: [[0, 0, 0], [255, 255, 255]],
  viridis: [[68, 1, 84], [72, 40, 120], [62, 74, 137], [49, 104, 142], [38, 130, 142],
            [31, 158, 137], [53, 183, 121], [110, 206, 88], [181, 222, 43], [253, 231, 37]],
  magma: [[0, 0, 4], [28, 16, 68], [79, 18, 123], [129, 37, 129], [181, 54, 122],
          [229, 80, 100], [251, 135, 97], [254, 194, 135], [252, 253, 191]],
};

// Colours of LEVELS steps from 0 to 1 as RGB triples, interpolated between
// the anchors of the map.
const LEVELS = 4096;
function colourTable(table) {
  const out = new Uint8Array(3 * LEVELS);
  for (let l = 0; l < LEVELS; ++l) {
    const x = l / (LEVELS - 1) * (table.length - 1);
    const k = Math.min(Math.floor(x), table.length - 2);
    const f = x - k;
    for (let c = 0; c < 3; ++c)
      out[3 * l + c] = Math.round(table[k][c] + (table[k + 1][c] - table[k][c]) * f);
  }
  return out;
}

// A whole opaque RGBA pixel, in the byte order of the machine.
function rgbaWord(r, g, b) {
  const p = new Uint8ClampedArray([r, g, b, 255]);
  return new Uint32Array(p.buffer)[0];
}

// The RGB triple of a colour written "#rrggbb".
function rgbOf(text) {
  return [1, 3, 5].map((at) => parseInt(text.slice(at, at + 2), 16));
}

// The level of a value for the range lo ... hi (values; the log scale
// takes their logs): 0 at lo, LEVELS - 1 at hi, outside that beyond them,
// NaN for a dummy (NaN). On the log scale a value <= 0 lies below every
// range. An empty range puts every value at 0, or at the top from hi on.
function levelOf(lo, hi, log) {
  if (log) { lo = Math.log10(lo); hi = Math.log10(hi); }
  const scale = hi > lo ? (LEVELS - 1) / (hi - lo) : 0, top = LEVELS - 1;
  const linear = scale ? (u) => (u - lo) * scale : (u) => (u !== u ? u : u >= hi ? top : 0);
  return log ? (v) => linear(v > 0 ? Math.log10(v) : v === v ? -Infinity : v) : linear;
}

// The pixels of a grid of w x h values (rows of axis 1, the first at the
// bottom of the picture) into px, rows from the top: colours[level],
// levels beyond the table taking its ends, and `masked` for dummies.
function paintPixels(data, w, h, level, colours, masked, px) {
  const top = colours.length - 1;
  for (let y = 0; y < h; ++y) {
    const o = (h - 1 - y) * w, i = y * w;
    for (let x = 0; x < w; ++x) {
      const t = level(data[i + x]);
      px[o + x] = t >= 0 ? colours[t < top ? Math.round(t) : top] : t !== t ? masked : colours[0];
    }
  }
}

// The grid of the values of a view: the image's, or that of a preview of
// every step-th value of every step-th row from the first one.
const fullGrid = (img) => ({ w: img.w, h: img.h, step: 1, preview: false });
const previewGrid = (w, h, step) =>
  ({ w: Math.ceil(w / step), h: Math.ceil(h / step), step, preview: true });

// Where the picture of a grid lies in the picture of its image h pixels
// high, in pixels from the top left: a grid value covers step x step
// pixels of the image, the one it was taken from at their lower left.
function gridPlacement(grid, h) {
  const { w: gw, h: gh, step } = grid;
  return { x: 0, y: h - gh * step, w: gw * step, h: gh * step };
}

// The difference a - b of two images of the same size, and the sum of
// their variances when both have one.
function differenceOf(a, b) {
  const data = new Float32Array(a.data.length);
  for (let i = 0; i < data.length; ++i) data[i] = a.data[i] - b.data[i];
  let variance = null;
  if (a.variance && b.variance) {
    variance = new Float32Array(data.length);
    for (let i = 0; i < data.length; ++i) variance[i] = a.variance[i] + b.variance[i];
  }
  return { data, variance };
}

// The picture of a view on a canvas of its own (view.offscreen), in the
// colours of `paint`: {colormap, log, lo, hi, mask}.
function render(view, paint) {
  const { w, h } = view.grid;
  const table = colourTable(COLORMAPS[paint.colormap]);
  const colours = new Uint32Array(LEVELS);
  for (let l = 0; l < LEVELS; ++l) colours[l] = rgbaWord(table[3 * l], table[3 * l + 1], table[3 * l + 2]);
  const pixels = new ImageData(w, h);
  paintPixels(view.data, w, h, levelOf(paint.lo, paint.hi, paint.log), colours,
              rgbaWord(...rgbOf(paint.mask)), new Uint32Array(pixels.data.buffer));
  const off = document.createElement("canvas");
  off.width = w; off.height = h;
  off.getContext("2d").putImageData(pixels, 0, 0);
  view.offscreen = off;
}

// The views side by side on canvas c through transform t, each with its
// label, and the profile line {from, to} (index positions) when there is
// one.
function paintViews(c, views, t, line) {
  const g = c.getContext("2d");
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.fillStyle = "#111";
  g.fillRect(0, 0, c.width, c.height);
  views.forEach((view, k) => {
    const vp = viewport(k, views.length, c.width, c.height);
    g.save();
    g.beginPath(); g.rect(vp.x, vp.y, vp.w, vp.h); g.clip();
    g.imageSmoothingEnabled = false;
    g.setTransform(t.scale, 0, 0, t.scale, vp.x + t.tx, vp.y + t.ty);
    const at = gridPlacement(view.grid, view.img.h);
    g.drawImage(view.offscreen, at.x, at.y, at.w, at.h);
    g.restore();
    g.fillStyle = "#9cf";
    g.fillText(view.label, vp.x + 4, 12);
    if (line) {
      const [a, b] = [line.from, line.to].map((p) => toCanvas(t, vp, view.img.h, p[0], p[1]));
      g.strokeStyle = "#0f0";
      g.beginPath(); g.moveTo(a.x, a.y); g.lineTo(b.x, b.y); g.stroke();
    }
  });
}
