// The computations of the kyt view page under node, apart from the browser:
// levels and colours, ranges, coordinates, plots, previews and tiles. The
// scripts run as in the page, in one scope, in the page's order.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const folder = new URL("../../src/kyt/view_page/", import.meta.url);
const scripts = ["state", "numbers", "coordinates", "drawing", "plots", "requests"];
const source = scripts.map((name) => readFileSync(new URL(`${name}.js`, folder), "utf8"));
const page = vm.runInThisContext(`"use strict";\n${source.join("\n")}
({ readBoot, floatText, percentileRange, headerValue, worldCoordinate, viewport, fitTransform,
   zoomAt, toCanvas, toIndex, LEVELS, levelOf, paintPixels, previewGrid, gridPlacement,
   lineProfile, radialAverage, tileRects, wantsPreview, makeRequests });`);

const f32 = (values) => Float32Array.from(values);
const header = (entries) => Object.entries(entries).map(([k, v]) => [k, String(v)]);
const close = (got, expected, what) =>
  assert.ok(Math.abs(got - expected) <= 1e-12 * Math.max(1, Math.abs(expected)),
            `${what}: ${got} != ${expected}`);

// The colour index of each value as the page paints it (-1: the dummy
// colour), through the page's own loop over one row.
function colourIndices(values, lo, hi, log) {
  const colours = Uint32Array.from({ length: page.LEVELS }, (_, l) => l);
  const px = new Uint32Array(values.length);
  page.paintPixels(f32(values), values.length, 1, page.levelOf(lo, hi, log), colours,
                   0xffffffff, px);
  return [...px].map((c) => (c === 0xffffffff ? -1 : c));
}

test("levels: the range's ends, beyond them, dummies and values <= 0 on the log scale", () => {
  const top = page.LEVELS - 1;
  const cases = [
    // values, lo, hi, log, colour indices
    [[0, 255, 127.5, -10, 300, NaN], 0, 255, false, [0, top, 2048, 0, top, -1]],
    [[1, 100, 10, 0, -5, -0.5, NaN, 1000, 0.01], 1, 100, true,
     [0, top, 2048, 0, 0, 0, -1, top, 0]],
    // Values <= 0 stay below a log range that starts below 1.
    [[0, -0.5, 0.01, 1], 0.01, 100, true, [0, 0, 0, 2048]],
    // An empty range: values from hi on at the top, the rest at the bottom.
    [[4, 5, 6, NaN], 5, 5, false, [0, top, top, -1]],
    // A log range from 0 has no width: values from hi on at the top.
    [[0.5, 2, NaN], 0, 1, true, [0, top, -1]],
  ];
  for (const [values, lo, hi, log, expected] of cases)
    assert.deepEqual(colourIndices(values, lo, hi, log), expected, `${values} in ${lo} ... ${hi}`);
});

test("pixels: the first data row is the bottom row of the picture", () => {
  const px = new Uint32Array(6);
  const colours = Uint32Array.from({ length: page.LEVELS }, (_, l) => l);
  page.paintPixels(f32([0, 1, 2, 3, 4, 5]), 3, 2, (v) => v, colours, 99, px);
  assert.deepEqual([...px], [3, 4, 5, 0, 1, 2]);
});

// The automatic range by sorting: the 1st and 99.5th percentile of the
// valid values (positive ones after log10 for the log scale), interpolated.
function referenceRange(values, log) {
  let v = [...values].filter(log ? (x) => x > 0 : (x) => !Number.isNaN(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  if (log) v = v.map(Math.log10);
  return [1, 99.5].map((p) => {
    const x = p / 100 * (v.length - 1), k = Math.floor(x);
    const q = k + 1 >= v.length ? v[k] : v[k] + (v[k + 1] - v[k]) * (x - k);
    return Math.fround(log ? 10 ** q : q);
  });
}

test("automatic range: the percentiles of the valid values", () => {
  // A small generator whose products stay below 2^53, so every step is exact.
  let state = 7;
  const random = () => (state = (state * 48271) % 2147483647) / 2147483647;
  const noisy = Array.from({ length: 1961 }, () =>
    random() < 0.1 ? NaN : Math.round((random() - 0.4) * 1000) / 10);
  const cases = [
    noisy,
    [5],
    [-3, -3, -3, 2],
    [NaN, -1, 0, 1e-30, 3e38, -3e38, 2.5],
    [NaN, NaN],
    [],
  ];
  for (const values of cases)
    for (const log of [false, true])
      assert.deepEqual(page.percentileRange(f32(values), log),
                       referenceRange(f32(values), log), `${log ? "log" : "lin"} ${values.slice(0, 8)}`);
});

test("values as text: the shortest that reads back as the same float32", () => {
  const cases = [[0.1, "0.1"], [NaN, "dummy"], [-0, "0"], [1e30, "1e+30"], [1 / 3, "0.33333334"],
                 [16777217, "16777216"], [-2.5, "-2.5"]];
  for (const [v, text] of cases) assert.equal(page.floatText(Math.fround(v)), text, String(v));
});

test("world coordinates in each reference system", () => {
  const full = header({ Offset_1: 2, Center_1: 7.25, PSize_1: 2e-4, Center_2: 5.5, PSize_2: 1e-4 });
  const bare = header({ Dim_1: 16 });
  const cases = [
    // header, system, axis, index, coordinate
    [bare, "image", 1, 0, 0.5],
    [full, "image", 1, 3, 5.5],
    [full, "image", 2, 3, 3.5],
    [full, "center", 1, 0, 2 - 7.25 + 0.5],
    [full, "center", 2, 11, 11 - 5.5 + 0.5],
    [full, "normal", 1, 15, (15 + 2 - 7.25 + 0.5) * 2e-4],
    [full, "normal", 2, 0, (0.5 - 5.5) * 1e-4],
    [bare, "center", 1, 0, null],
    [bare, "normal", 2, 0, null],
    [header({ Center_1: 3 }), "normal", 1, 0, null],
  ];
  for (const [h, system, k, i, expected] of cases) {
    const got = page.worldCoordinate(h, system, k, i);
    if (expected === null) assert.equal(got, null, `${system} ${k} ${i}`);
    else close(got, expected, `${system} axis ${k} index ${i}`);
  }
});

test("canvas and index positions: round trips, the views side by side, zoom", () => {
  const width = 800, height = 300, heights = [8, 8];
  const t = { scale: 12.5, tx: 30, ty: -4 };
  for (const [k, i1, i2] of [[0, 0, 0], [0, 5.5, 3.5], [1, 11.5, 7.5], [1, -2, 9]]) {
    const vp = page.viewport(k, 2, width, height);
    const p = page.toCanvas(t, vp, heights[k], i1, i2);
    const back = page.toIndex(t, heights, width, height, p.x, p.y);
    assert.equal(back.k, k);
    close(back.i1, i1, "i1");
    close(back.i2, i2, "i2");
  }
  // Row i_2 = 0 at the bottom: a larger index lies higher on the canvas.
  const vp = page.viewport(0, 1, width, height);
  assert.ok(page.toCanvas(t, vp, 8, 0, 1).y < page.toCanvas(t, vp, 8, 0, 0).y);
  // Beyond the last view's right edge: still the last view.
  assert.equal(page.toIndex(t, heights, width, height, width + 50, 10).k, 1);
  assert.equal(page.toIndex(t, [], width, height, 10, 10), null);
  // Fitted: the image whole and centred; zoomed: the point under the
  // cursor stays.
  const right = page.viewport(1, 2, width, height);
  const fit = page.fitTransform(right, 12, 8);
  const low = page.toCanvas(fit, right, 8, 0, 0), high = page.toCanvas(fit, right, 8, 12, 8);
  close(low.x, right.x, "left edge");
  close(high.x, right.x + right.w, "right edge");
  close(high.y, height - low.y, "centred: the space above");
  const zoomed = page.zoomAt(t, 100, 60, 1.25);
  const before = page.toIndex(t, [8], 400, 300, 100, 60);
  const after = page.toIndex(zoomed, [8], 400, 300, 100, 60);
  close(after.i1, before.i1, "i1 under the cursor");
  close(after.i2, before.i2, "i2 under the cursor");
});

test("line profile: one sample per pixel length, NaN outside the image", () => {
  const w = 4, h = 3, data = f32(Array.from({ length: w * h }, (_, i) => i));
  const cases = [
    // from, to, xs, ys
    [[0.5, 1.5], [3.5, 1.5], [0, 1, 2, 3], [4, 5, 6, 7]],
    [[0.5, 0.5], [0.5, 2.5], [0, 1, 2], [0, 4, 8]],
    [[2.5, 2.5], [5.5, 2.5], [0, 1, 2, 3], [10, 11, NaN, NaN]],
    [[1.2, 1.2], [1.2, 1.2], [0, 0], [5, 5]], // a point: its two ends
    [[0.5, 0.5], [3.5, 2.5], null, [0, 5, 6, 10, 11]],
  ];
  for (const [from, to, xs, ys] of cases) {
    const p = page.lineProfile(data, w, h, from, to);
    assert.deepEqual(p.ys, ys, `${from} to ${to}`);
    const length = Math.hypot(to[0] - from[0], to[1] - from[1]);
    assert.equal(p.xs.length, ys.length);
    close(p.xs[p.xs.length - 1], length, "the last distance");
    if (xs) assert.deepEqual(p.xs, xs);
  }
});

test("radial average: rings one pixel wide around the header's centre", () => {
  // Each pixel holds the ring it lies in, for a centre between pixels and
  // an offset; a dummy in ring 0 leaves its mean alone, a ring of dummies
  // alone has none.
  const w = 16, h = 12, c1 = 7.25, c2 = 5.5, o1 = 3;
  const ring = (i1, i2) => Math.floor(Math.hypot(i1 + o1 + 0.5 - c1, i2 + 0.5 - c2));
  const data = new Float32Array(w * h);
  for (let i2 = 0; i2 < h; ++i2)
    for (let i1 = 0; i1 < w; ++i1) data[i2 * w + i1] = ring(i1, i2) === 2 ? NaN : ring(i1, i2);
  data[5 * w + 4] = NaN;
  const p = page.radialAverage(data, w, h, header({ Center_1: c1, Center_2: c2, Offset_1: o1 }));
  const rings = ring(w - 1, h - 1) + 1; // the corner farthest from the centre
  assert.deepEqual(p.xs, Array.from({ length: rings }, (_, r) => r + 0.5));
  assert.deepEqual(p.ys, Array.from({ length: rings }, (_, r) => (r === 2 ? NaN : r)));
  assert.deepEqual(page.radialAverage(data, w, h, header({ Center_1: 1 })),
                   { error: "the header has no centre" });
});

test("preview grid: every step-th value, drawn at the lower left of its pixels", () => {
  for (const [w, h, step] of [[5, 3, 2], [1100, 1000, 2], [7, 7, 3], [4, 4, 1]]) {
    const grid = page.previewGrid(w, h, step);
    assert.deepEqual([grid.w, grid.h], [Math.ceil(w / step), Math.ceil(h / step)]);
    // Grid row r (from the bottom) is image row r * step: in the picture
    // (rows from the top) its lowest picture row is that of the image row.
    const at = page.gridPlacement(grid, h);
    assert.equal(at.x, 0);
    for (let r = 0; r < grid.h; ++r) {
      const bottom = at.y + (grid.h - 1 - r) * step + step; // lower edge of grid row r
      assert.equal(bottom, h - r * step, `${w} x ${h} / ${step}, row ${r}`);
    }
    assert.equal(at.y + at.h, h);
    assert.ok(at.w >= w && at.w - w < step);
  }
});

test("previews only for whole images of more pixels than the limit", () => {
  const cases = [[5, 4, false], [5, 5, true], [6, 4, true], [7, 3, false], [3, 7, false]];
  const limits = { tile: 6, preview_pixels: 20, preview_step: 2 };
  for (const [w, h, wanted] of cases) assert.equal(page.wantsPreview(w, h, limits), wanted, `${w} x ${h}`);
});

// A server of one w x h image whose value i is i, by the rules of the
// real one: whole, a rectangle of at most a tile, or every step-th value.
function fakeServer(w, h, limits) {
  const asked = [];
  const fetchFn = async (url) => {
    asked.push(url);
    const q = new URL(url, "http://x").searchParams;
    const n = (k, d) => (q.has(k) ? Number(q.get(k)) : d);
    const x = n("x", 0), y = n("y", 0), tw = n("w", w - x), th = n("h", h - y), step = n("step", 1);
    const ok = tw <= limits.tile && th <= limits.tile;
    const out = [];
    for (let r = y; r < y + th; r += step) for (let c = x; c < x + tw; c += step) out.push(r * w + c);
    return { ok, text: async () => "ask for tiles", arrayBuffer: async () => f32(out).buffer,
             json: async () => { throw new Error("no JSON here"); } };
  };
  return { asked, fetchFn };
}

test("images larger than a tile arrive whole, tile by tile", async () => {
  const LIMITS = { tile: 4, preview_pixels: 20, preview_step: 2 };
  for (const [w, h] of [[9, 6], [4, 4], [1, 9], [8, 1]]) {
    const server = fakeServer(w, h, LIMITS);
    const api = page.makeRequests({}, LIMITS, server.fetchFn);
    const got = await api.fetchArray(0, 1, "image", w, h);
    assert.deepEqual([...got], Array.from({ length: w * h }, (_, i) => i), `${w} x ${h}`);
    assert.equal(server.asked.length, Math.ceil(w / 4) * Math.ceil(h / 4));
  }
  assert.deepEqual(page.tileRects(9, 6, 4).map(({ x, y, w, h }) => [x, y, w, h]),
                   [[0, 0, 4, 4], [4, 0, 4, 4], [8, 0, 1, 4], [0, 4, 4, 2], [4, 4, 4, 2], [8, 4, 1, 2]]);
});

test("answers inside the page serve once; a large image sends its preview first", async () => {
  const answers = {
    "/api/blocks/0": [{ image: 3, chain: "image" }],
    "/api/header/0/3": header({ Dim_1: 5, Dim_2: 3 }),
  };
  const limits = { tile: 8, preview_pixels: 14, preview_step: 2 };
  const boot = page.readBoot(JSON.stringify({ limits, answers }));
  assert.deepEqual(boot.limits, limits);
  const server = fakeServer(5, 3, limits);
  const api = page.makeRequests(boot.answers, boot.limits, server.fetchFn);
  const previews = [];
  const img = await api.loadImage(0, 3, (p, grid) => previews.push([[...p.data], grid]));
  assert.deepEqual([img.w, img.h, img.variance], [5, 3, null]);
  assert.deepEqual([...img.data], Array.from({ length: 15 }, (_, i) => i));
  assert.deepEqual(previews, [[[0, 2, 4, 10, 12, 14], page.previewGrid(5, 3, 2)]]);
  assert.deepEqual(server.asked.sort(), ["/api/data/0/3?chain=image",
                                         "/api/data/0/3?chain=image&step=2"]);
  assert.equal(await api.loadImage(0, 4), null); // no such image; blocks asked for once
  assert.equal(server.asked.length, 2);
  assert.deepEqual(boot.answers, {});
  await assert.rejects(api.getJson("/api/header/0/3"), /no JSON here/);
});
