// Requests to the server: lists and headers as JSON, values as
// little-endian float32 arrays, whole, in tiles or as a preview.

// The rectangles {x, y, w, h} of at most tile x tile pixels that cover a
// w x h image, row of tiles by row of tiles.
function tileRects(w, h, tile) {
  const out = [];
  for (let y = 0; y < h; y += tile)
    for (let x = 0; x < w; x += tile)
      out.push({ x, y, w: Math.min(tile, w - x), h: Math.min(tile, h - y) });
  return out;
}

// Whether a w x h image shows first from a preview: one of more pixels
// than the server's limit that it sends whole.
const wantsPreview = (w, h, limits) =>
  w * h > limits.preview_pixels && w <= limits.tile && h <= limits.tile;

// The requests of a page whose server put `answers` (by address) into it
// and serves by `limits`; fetchFn(url) fetches. Each answer inside the
// page serves its request once; the blocks of each file are asked for once.
function makeRequests(answers, limits, fetchFn) {
  const blocks = {};

  async function getJson(url) {
    if (Object.hasOwn(answers, url)) {
      const answer = answers[url];
      delete answers[url];
      return answer;
    }
    const r = await fetchFn(url);
    if (!r.ok) throw new Error(url + ": " + (await r.text()));
    return r.json();
  }

  async function getFloats(url) {
    const r = await fetchFn(url);
    if (!r.ok) throw new Error(url + ": " + (await r.text()));
    return new Float32Array(await r.arrayBuffer());
  }

  // The image numbers of a file in their order, and those with a variance.
  async function blocksOf(file) {
    if (!blocks[file]) {
      const list = await getJson(`/api/blocks/${file}`);
      const images = list.filter((b) => b.chain === "image").map((b) => b.image);
      const variance = new Set(list.filter((b) => b.chain === "variance").map((b) => b.image));
      blocks[file] = { images, variance };
    }
    return blocks[file];
  }

  // One chain of a w x h image as float32, whole or tile by tile for
  // images larger than a tile.
  async function fetchArray(file, number, chain, w, h) {
    const base = `/api/data/${file}/${number}?chain=${chain}`;
    if (w <= limits.tile && h <= limits.tile) return getFloats(base);
    const out = new Float32Array(w * h);
    for (const t of tileRects(w, h, limits.tile)) {
      const part = await getFloats(`${base}&x=${t.x}&y=${t.y}&w=${t.w}&h=${t.h}`);
      for (let r = 0; r < t.h; ++r)
        out.set(part.subarray(r * t.w, (r + 1) * t.w), (t.y + r) * w + t.x);
    }
    return out;
  }

  // The image {w, h, data, variance, header, file, number}, or null when
  // the file has no such image. onPreview, when given, gets the image with
  // the values of a preview and their grid first (large images only).
  async function loadImage(file, number, onPreview) {
    const list = await blocksOf(file);
    if (!list.images.includes(number)) return null;
    const header = await getJson(`/api/header/${file}/${number}`);
    const w = Number(headerValue(header, "Dim_1") || 1);
    const h = Number(headerValue(header, "Dim_2") || 1);
    // The whole image travels along with the preview.
    const whole = fetchArray(file, number, "image", w, h);
    if (onPreview && wantsPreview(w, h, limits)) {
      const step = limits.preview_step;
      let preview = null;
      try {
        preview = await getFloats(`/api/data/${file}/${number}?chain=image&step=${step}`);
      } catch (e) {
        // the whole image reports any failure
      }
      if (preview)
        onPreview({ w, h, data: preview, header, file, number }, previewGrid(w, h, step));
    }
    const data = await whole;
    const variance = list.variance.has(number)
      ? await fetchArray(file, number, "variance", w, h) : null;
    return { w, h, data, variance, header, file, number };
  }

  return { getJson, blocksOf, loadImage, fetchArray };
}
