// Where a pixel is: index positions, canvas positions and world
// coordinates. A transform t = {scale, tx, ty} puts the continuous index
// position (i1, i2) of an image h pixels high at canvas position
// (tx + i1 * scale, ty + (h - i2) * scale) within its viewport;
// (i1 + 0.5, i2 + 0.5) is the middle of pixel (i1, i2).

// The value of a header key, undefined when the header lacks it.
function headerValue(header, key) {
  const e = header.find(([k]) => k === key);
  return e ? e[1] : undefined;
}

// The world coordinate of index i on axis k (1 or 2) in the reference
// system "image", "center" or "normal", or null when the header lacks what
// it needs: world = (i + Off) * Ps, Off = Offset + 0.5 (image) or
// Offset - Center + 0.5, Ps = PSize for normal and 1 otherwise.
function worldCoordinate(header, reference, k, i) {
  const num = (key) => {
    const v = headerValue(header, `${key}_${k}`);
    return v === undefined ? undefined : Number(v);
  };
  const offset = num("Offset") ?? 0;
  if (reference === "image") return i + offset + 0.5;
  const center = num("Center");
  if (center === undefined) return null;
  const off = offset - center + 0.5;
  if (reference === "center") return i + off;
  const ps = num("PSize");
  return ps === undefined ? null : (i + off) * ps;
}

// The canvas rectangle of view k of n in a canvas of width x height:
// side by side parts of equal width.
function viewport(k, n, width, height) {
  const vw = width / n;
  return { x: k * vw, y: 0, w: vw, h: height };
}

// The transform that shows a w x h image whole and centred in viewport vp.
function fitTransform(vp, w, h) {
  const scale = Math.min(vp.w / w, vp.h / h);
  return { scale, tx: (vp.w - w * scale) / 2, ty: (vp.h - h * scale) / 2 };
}

// The transform t zoomed by f about (x, y), taken within the viewport:
// the point there stays where it is.
function zoomAt(t, x, y, f) {
  return { scale: t.scale * f, tx: x - (x - t.tx) * f, ty: y - (y - t.ty) * f };
}

// The canvas position of index position (i1, i2) of an image h pixels
// high, shown in viewport vp through t.
function toCanvas(t, vp, h, i1, i2) {
  return { x: vp.x + t.tx + i1 * t.scale, y: vp.y + t.ty + (h - i2) * t.scale };
}

// The view k and the index position {k, i1, i2} under canvas position
// (x, y), for views of images `heights` pixels high side by side in a
// canvas of width x height; null when there is no view. A position beside
// every view belongs to the nearest one.
function toIndex(t, heights, width, height, x, y) {
  const n = heights.length;
  if (!n) return null;
  const k = Math.min(n - 1, Math.max(0, Math.floor(x / viewport(0, n, width, height).w)));
  const vp = viewport(k, n, width, height);
  const i1 = (x - vp.x - t.tx) / t.scale;
  const i2 = heights[k] - (y - vp.y - t.ty) / t.scale;
  return { k, i1, i2 };
}
