// Numbers as the page reads and shows them: float32 values as text, and
// ranks among the values of an image.

// The shortest decimal text that reads back as the same float32.
function floatText(v) {
  if (Number.isNaN(v)) return "dummy";
  for (let p = 1; p < 10; ++p) {
    const s = v.toPrecision(p);
    if (Math.fround(Number(s)) === v) return String(Number(s));
  }
  return String(v);
}

// Float32 values as unsigned keys in the same order (negative ones below
// positive ones), and back.
const KEY = new Uint32Array(1), KEY_FLOAT = new Float32Array(KEY.buffer);
const keyOf = (bits) => (bits & 0x80000000 ? ~bits : bits | 0x80000000) >>> 0;
function floatOfKey(key) {
  KEY[0] = key & 0x80000000 ? key & 0x7fffffff : ~key;
  return KEY_FLOAT[0];
}

// The values of the ranks ranksOf(n) (0: the smallest) among the n values
// of the Float32Array data that pass `valid`, by two rounds of counting on
// the upper and lower 16 bits of their keys; null when there are none.
function valuesOfRanks(data, valid, ranksOf) {
  const bits = new Uint32Array(data.buffer, data.byteOffset, data.length);
  const high = new Uint32Array(65536);
  let n = 0;
  for (let i = 0; i < data.length; ++i)
    if (valid(data[i])) { ++high[keyOf(bits[i]) >>> 16]; ++n; }
  if (n === 0) return null;
  const ranks = ranksOf(n);
  // The bin of each rank and the rank within it.
  const wanted = ranks.map((r) => {
    let bin = 0, r0 = Math.min(r, n - 1);
    while (r0 >= high[bin]) r0 -= high[bin++];
    return { bin, rank: r0 };
  });
  const bins = [...new Set(wanted.map((w) => w.bin))];
  const slot = new Int32Array(65536).fill(-1);
  bins.forEach((b, k) => { slot[b] = k; });
  const low = new Uint32Array(65536 * bins.length);
  for (let i = 0; i < data.length; ++i) {
    if (!valid(data[i])) continue;
    const key = keyOf(bits[i]), k = slot[key >>> 16];
    if (k >= 0) ++low[k * 65536 + (key & 0xffff)];
  }
  return wanted.map(({ bin, rank }) => {
    const base = slot[bin] * 65536;
    let l = 0;
    while (rank >= low[base + l]) rank -= low[base + l++];
    return floatOfKey((bin << 16 | l) >>> 0);
  });
}

// The automatic range [lo, hi] as float32 values: the 1st and the 99.5th
// percentile of the valid values (positive ones for the log scale), each
// interpolated linearly between its neighbours in order (after the log for
// the log scale); null when there are no such values.
function percentileRange(data, log) {
  const valid = log ? (v) => v > 0 : (v) => v === v;
  let at = [], n = 0;
  const found = valuesOfRanks(data, valid, (count) => {
    n = count;
    at = [1, 99.5].map((p) => p / 100 * (n - 1));
    return at.flatMap((x) => [Math.floor(x), Math.floor(x) + 1]);
  });
  if (!found) return null;
  const v = found.map(log ? Math.log10 : (x) => x);
  return at.map((x, j) => {
    const k = Math.floor(x);
    const q = k + 1 >= n ? v[2 * j] : v[2 * j] + (v[2 * j + 1] - v[2 * j]) * (x - k);
    return Math.fround(log ? 10 ** q : q);
  });
}
