// The page: its controls, what they show, and the pointer and keys.

const $ = (id) => document.getElementById(id);
const BOOT = readBoot($("boot").textContent);
const api = makeRequests(BOOT.answers, BOOT.limits, (url) => fetch(url));

function setMessage(text) { $("message").textContent = text; }

const nameOf = (img) => `${state.files[img.file].name} #${img.number}`;
const isLog = () => $("scale").value === "log";
const canvasSize = () => [$("view").width, $("view").height];
const viewportOf = (k) => viewport(k, state.views.length, ...canvasSize());

// Canvas position of the continuous index position (i1, i2) in view k.
function canvasPoint(i1, i2, k = 0) {
  return toCanvas(state, viewportOf(k), state.views[k].img.h, i1, i2);
}

// The view and continuous index position under a canvas position.
const indexAt = (x, y) => toIndex(state, state.views.map((v) => v.img.h), ...canvasSize(), x, y);

// The world coordinate of index i on axis k in the chosen reference system.
const world = (header, k, i) => worldCoordinate(header, $("reference").value, k, i);

// The automatic range into the controls' numbers; they stay as they are
// when no value counts.
function autoRange(data) {
  const range = percentileRange(data, isLog());
  if (!range) return;
  $("lo").value = floatText(range[0]);
  $("hi").value = floatText(range[1]);
}

// The choices of colour a drawing depends on, as one text.
const paintOf = () => `${$("colormap").value} ${$("mask").value}`;

function fit() {
  Object.assign(state, fitTransform(viewportOf(0), state.views[0].img.w, state.views[0].img.h));
  state.fitted = true;
}

function draw() {
  paintViews($("view"), state.views, state, state.line);
  state.drawn += 1;
  if (state.drawn === 1) performance.mark("kyt-first-draw");
  if (state.views.length && !state.views[0].grid.preview && !state.fullyDrawn) {
    state.fullyDrawn = true;
    performance.mark("kyt-first-full-draw");
  }
}

function buildViews() {
  const { a, b } = state.images, mode = $("mode").value;
  const whole = (img) =>
    ({ img, grid: fullGrid(img), data: img.data, variance: img.variance, label: nameOf(img) });
  state.views = [];
  if (!a) return;
  if (mode === "single" || !b) {
    state.views.push(whole(a));
  } else if (mode === "side") {
    state.views.push(whole(a), whole(b));
  } else if (a.w !== b.w || a.h !== b.h) {
    setMessage("A and B differ in size");
    state.views.push(whole(a));
  } else {
    const { data, variance } = differenceOf(a, b);
    state.views.push({ img: a, grid: fullGrid(a), data, variance,
                       label: `${nameOf(a)} − ${nameOf(b)}` });
  }
  if (mode !== "single" && !b) setMessage(`B has no image ${state.number}`);
}

function refresh(recompute) {
  // The cursor line tells of the pixel under the pointer in what is shown.
  const cursor = () => {
    if (state.pointer) showCursor(state.pointer.x, state.pointer.y);
  };
  if (!state.views.length) { cursor(); return; }
  const first = state.drawn === 0;
  if (first) performance.mark("kyt-first-data");
  if (recompute && $("auto").checked) autoRange(state.views[0].data);
  if (first) performance.mark("kyt-first-range");
  const paint = { colormap: $("colormap").value, log: isLog(), lo: Number($("lo").value),
                  hi: Number($("hi").value), mask: $("mask").value };
  state.views.forEach((view) => render(view, paint));
  if (first) performance.mark("kyt-first-colours");
  if (!state.fitted) fit();
  draw();
  plot();
  state.paint = paintOf();
  cursor();
}

async function show() {
  const blocks = await api.blocksOf(state.a);
  const slider = $("image-slider");
  slider.max = Math.max(0, blocks.images.length - 1);
  const number = blocks.images[Number(slider.value)];
  state.number = number;
  $("image-label").textContent =
    `image ${number} (${Number(slider.value) + 1} of ${blocks.images.length})`;
  setMessage("");
  state.loading += 1;
  const single = $("mode").value === "single";
  let whole = false;
  // The preview shows while nothing newer is asked for and the whole image
  // has not come.
  const preview = (p, grid) => {
    if (whole || state.number !== number || !single || state.loading !== 1) return;
    state.views = [{ img: p, grid, data: p.data, variance: null, label: nameOf(p) + " (preview)" }];
    showHeader(p);
    refresh(true);
  };
  try {
    const [a, b] = await Promise.all([
      api.loadImage(state.a, number, single ? preview : null),
      single ? null : api.loadImage(state.b, number),
    ]);
    whole = true;
    state.images = { a, b };
    buildViews();
    showHeader(a);
    refresh(true);
  } catch (e) {
    setMessage(String(e.message || e));
  } finally {
    state.loading -= 1;
  }
}

function showHeader(img) {
  const t = $("header");
  t.textContent = "";
  if (!img) return;
  $("header-title").textContent = `Header of ${state.files[img.file].name} #${img.number}`;
  for (const [k, v] of img.header) {
    const tr = t.insertRow();
    const th = document.createElement("th");
    th.textContent = k;
    tr.appendChild(th);
    tr.insertCell().textContent = v;
  }
}

// The line under the image: index, value, variance and coordinates of the
// pixel at canvas position (x, y), from the data now shown.
function showCursor(x, y) {
  const at = indexAt(x, y);
  const out = $("cursor");
  if (!at) { out.textContent = ""; return; }
  const view = state.views[at.k], img = view.img;
  if (view.grid.preview) { out.textContent = "loading the values …"; return; }
  const i1 = Math.floor(at.i1), i2 = Math.floor(at.i2);
  if (i1 < 0 || i2 < 0 || i1 >= img.w || i2 >= img.h) { out.textContent = ""; return; }
  const i = i2 * img.w + i1;
  const coord = (k, idx) => {
    const v = world(img.header, k, idx);
    return v === null ? "–" : floatText(Math.fround(v));
  };
  out.innerHTML = "";
  const line = (id, text) => {
    const s = document.createElement("span");
    s.id = id; s.textContent = text;
    out.appendChild(s); out.appendChild(document.createTextNode("  "));
  };
  line("cursor-index", `i = (${i1}, ${i2})`);
  line("cursor-value", floatText(view.data[i]));
  line("cursor-variance", view.variance ? "var " + floatText(view.variance[i]) : "no variance");
  out.appendChild(document.createTextNode("\n"));
  line("cursor-world", `${$("reference").value}: (${coord(1, i1)}, ${coord(2, i2)})`);
}

// The profile along the drawn line, and the radial average, of the first
// view.
function profile() {
  if (!state.line || !state.views.length) return null;
  const { img, data } = state.views[0];
  return lineProfile(data, img.w, img.h, state.line.from, state.line.to);
}

function radial() {
  if (!state.views.length) return null;
  const { img, data } = state.views[0];
  return radialAverage(data, img.w, img.h, img.header);
}

// The plot, or in its place a note that the page lays out over the empty
// plot, wrapped to its width.
function plot() {
  const c = $("plot"), g = c.getContext("2d");
  c.width = c.clientWidth; c.height = c.clientHeight;
  g.fillStyle = "#111"; g.fillRect(0, 0, c.width, c.height);
  const note = (text) => { $("plot-note").textContent = text; };
  note("");
  if (state.views[0]?.grid.preview) { note("loading the values …"); return; }
  const p = $("plot-kind").value === "profile" ? profile() : radial();
  if (!p || p.error) {
    note(p ? p.error : "Set the drag to draw a line, then draw one on the image");
    return;
  }
  if (!drawCurve(c, p)) note("no valid values");
}

function resize() {
  const c = $("view");
  c.width = c.clientWidth; c.height = c.clientHeight;
  state.fitted = false;
  if (state.views.length) { fit(); draw(); plot(); }
}

function step(by) {
  const s = $("image-slider");
  const v = Math.min(Number(s.max), Math.max(0, Number(s.value) + by));
  if (v === Number(s.value)) return;
  s.value = v;
  show();
}

function markFiles() {
  [...$("files").children].forEach((li, k) => {
    li.className = (k === state.a ? "a " : "") + (k === state.b ? "b" : "");
  });
  $("file-b").value = state.b;
}

function setup() {
  const c = $("view");
  let drag = null;
  c.addEventListener("wheel", (e) => {
    e.preventDefault();
    if (!state.views.length) return;
    const vp = viewportOf(indexAt(e.offsetX, e.offsetY).k);
    Object.assign(state, zoomAt(state, e.offsetX - vp.x, e.offsetY - vp.y, e.deltaY < 0 ? 1.25 : 0.8));
    draw();
  }, { passive: false });
  c.addEventListener("mousedown", (e) => {
    if (!state.views.length) return;
    if ($("drag").value === "line") {
      const at = indexAt(e.offsetX, e.offsetY);
      state.line = { from: [at.i1, at.i2], to: [at.i1, at.i2] };
      drag = { line: true };
    } else {
      drag = { x: e.offsetX, y: e.offsetY, tx: state.tx, ty: state.ty };
    }
  });
  c.addEventListener("mousemove", (e) => {
    state.pointer = { x: e.offsetX, y: e.offsetY };
    showCursor(e.offsetX, e.offsetY);
    if (!drag) return;
    if (drag.line) {
      const at = indexAt(e.offsetX, e.offsetY);
      state.line.to = [at.i1, at.i2];
      $("plot-kind").value = "profile";
      draw(); plot();
    } else {
      state.tx = drag.tx + e.offsetX - drag.x;
      state.ty = drag.ty + e.offsetY - drag.y;
      draw();
    }
  });
  window.addEventListener("mouseup", () => { drag = null; });
  window.addEventListener("keydown", (e) => {
    if (e.target.tagName === "INPUT" && e.target.type !== "range") return;
    if (e.key === "ArrowRight") { e.preventDefault(); step(1); }
    if (e.key === "ArrowLeft") { e.preventDefault(); step(-1); }
  });
  $("image-slider").addEventListener("input", show);
  for (const id of ["lo", "hi"])
    $(id).addEventListener("change", () => { $("auto").checked = false; refresh(false); });
  // A choice of colours arrives as input, change or both, depending on the
  // browser and on mouse or keys: drawn once.
  for (const id of ["colormap", "mask"])
    for (const type of ["input", "change"])
      $(id).addEventListener(type, () => { if (paintOf() !== state.paint) refresh(false); });
  $("scale").addEventListener("change", () => {
    if (isLog() && !(Number($("lo").value) > 0)) $("auto").checked = true;
    refresh(true);
  });
  $("auto").addEventListener("change", () => refresh(true));
  $("mode").addEventListener("change", () => { state.fitted = false; show(); });
  $("file-b").addEventListener("change", () => {
    state.b = Number($("file-b").value); markFiles();
    if ($("mode").value !== "single") show();
  });
  $("plot-kind").addEventListener("change", plot);
  window.addEventListener("resize", resize);
}

async function start() {
  setup();
  state.files = await api.getJson("/api/files");
  state.b = state.files.length > 1 ? 1 : 0;
  for (const f of state.files) {
    const li = document.createElement("li");
    li.textContent = f.name;
    li.title = f.name;
    li.addEventListener("click", (e) => {
      if (e.shiftKey) state.b = f.index;
      else { state.a = f.index; $("image-slider").value = 0; state.fitted = false; }
      markFiles();
      show();
    });
    $("files").appendChild(li);
    $("file-b").add(new Option(f.name, f.index));
  }
  markFiles();
  resize();
  await show();
}

// For scripts that drive the page (tests, benchmarks).
window.kytView = { state, canvasPoint, show, step, refresh, world, profile, radial };
start().catch((e) => setMessage(String(e.message || e)));
