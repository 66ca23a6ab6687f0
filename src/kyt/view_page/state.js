// The viewer's state: what the server said first, and what is shown.
// Picture orientation as in kyt png: data row i_2 = 0 is the bottom row,
// i_1 = 0 the left column.

// The server's first answers inside the page: the limits it serves by
// ({tile, preview_pixels, preview_step}), and the answers to the page's
// first requests by address.
function readBoot(text) {
  const boot = JSON.parse(text);
  return { limits: boot.limits, answers: boot.answers || {} };
}

// What the controls, the drawing and the requests share. An image is
// {w, h, data, variance, header, file, number}; a view, what is drawn of
// one: {img, grid, data, variance, label, offscreen}.
const state = {
  files: [], a: 0, b: 0, number: 0,
  images: { a: null, b: null },
  views: [],
  scale: 1, tx: 0, ty: 0, fitted: false, fullyDrawn: false, // canvas = index * scale + t
  line: null, drawn: 0, loading: 0,
  pointer: null,                // the last canvas position of the mouse: {x, y}
  paint: "",                    // the colours of the last drawing, as paintOf() tells
};
