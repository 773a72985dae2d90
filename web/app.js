// The page: opens a MacPaint file (or any picture the browser decodes), shows
// the picture pixel for pixel, and saves it as MacPaint or PNG, through the
// MacPaint module compiled to WebAssembly (macpaint.js, createMacPaint()).
'use strict';

(() => {
  // The format's numbers come from the module (web_format) once it is loaded.
  let format = null;
  const kDithers = { atkinson: 0, 'floyd-steinberg': 1, none: 2 };
  const kDitherWords = { atkinson: 'Atkinson dithering', 'floyd-steinberg': 'Floyd–Steinberg dithering',
                         none: 'no dithering (a threshold at middle grey)' };
  // web_save's fit argument: 1 is a page-sized black and white picture taken as it is.
  const kFits = { shrink: 0, exact: 1, page: 2, none: 3 };
  const kBackgrounds = { white: 0, black: 1 };
  // Pictures larger than this are first scaled down by the browser, so that the
  // module's heap stays within reach; what is left is fitted by the kernel.
  const kMaxPixels = 16 * 1024 * 1024;
  // The smallest reduction "Fit" goes to: one screen pixel for 8 x 8.
  const kMostReduction = 8;
  // Where the layout puts the picture beside the controls (style.css says the same).
  const kWideLayout = '(min-width: 60rem)';

  const $ = (id) => document.getElementById(id);
  const canvas = $('picture');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const originalCanvas = $('original');
  const reducedCanvas = $('reduced');
  const frame = $('frame');
  const view = $('view');
  const errorBox = $('error');
  const noticeBox = $('notice');
  const statusBox = $('status');
  const infoBox = $('info');
  const hintBox = $('hint');
  const fileNameBox = $('file-name');
  const ditherSelect = $('dither');
  const fitSelect = $('fit');
  const backgroundSelect = $('background');
  const normalizeBox = $('normalize');
  const optionsNote = $('options-note');
  const compare = $('compare');
  const saveMac = $('save-mac');
  const savePng = $('save-png');
  const recoverButton = $('recover');

  let module = null;   // the wasm instance
  let saveOptions = false;  // web_save takes fit, background and normalize
  let current = null;  // the file on show: { name, macName, pngName, bits, macFile, picture }
  let pending = null;  // a file that failed and can be recovered: { next, bytes }
  let handled = 0;     // actions finished so far (body's data-handled), for scripts waiting on the page
  let queue = Promise.resolve();
  let shownVersion = 0;  // bumped whenever #picture or #original is drawn anew
  let reducedKey = '';   // what #reduced shows: source, version and reduction

  // ---- The module ------------------------------------------------------------

  async function instance() {
    if (!module) {
      const m = await createMacPaint();
      format = answer(m, m._web_format());
      for (const c of [canvas, originalCanvas]) {
        c.width = format.width;
        c.height = format.height;
      }
      saveOptions = takesSaveOptions(m);
      module = m;
      showOptions();
    }
    return module;
  }

  // Whether this build's web_save takes fit, background and normalize after
  // its first six arguments. Its wrapper binds to the wasm export on the first
  // call, and an export's length is its number of parameters: one small save
  // tells.
  function takesSaveOptions(m) {
    const saved = withHeap(m, 'probe.mac', new Uint8Array([255, 255, 255, 255]),
                           (n, p) => answer(m, m._web_save(n, p, 1, 1, 0, 0, 0, 0)));
    if (saved.file !== null) m._free(saved.file);
    return m._web_save.length >= 8;
  }

  // Copies bytes into the module's heap. The heap may grow, so malloc answers 0
  // when it cannot: that is said, never written through.
  function heapBytes(m, bytes) {
    const p = m._malloc(Math.max(1, bytes.length));
    if (!p) throw new Error(`not enough memory for ${plural(bytes.length, 'byte')}`);
    m.HEAPU8.set(bytes, p);
    return p;
  }

  // Calls `call` with `name` (UTF-16, NUL-terminated) and `bytes` in the heap,
  // and frees both whatever happens.
  function withHeap(m, name, bytes, call) {
    const units = new Uint16Array(name.length + 1);
    for (let i = 0; i < name.length; ++i) units[i] = name.charCodeAt(i);
    const pointers = [];
    try {
      pointers.push(heapBytes(m, new Uint8Array(units.buffer)));
      pointers.push(heapBytes(m, bytes));
      return call(pointers[0], pointers[1]);
    } finally {
      for (const p of pointers) m._free(p);
    }
  }

  function utf8(m, p) {
    const heap = m.HEAPU8;
    let end = p;
    while (heap[end]) ++end;
    return new TextDecoder().decode(heap.subarray(p, end));
  }

  // A JSON answer of the binding, parsed, its text freed.
  function answer(m, p) {
    if (!p) throw new Error('the MacPaint module ran out of memory');
    try {
      return JSON.parse(utf8(m, p));
    } finally {
      m._free(p);
    }
  }

  // Copies a block the binding handed over out of the heap, and frees it.
  function takeBlock(m, p, size) {
    if (p === null) return null;
    const bytes = m.HEAPU8.slice(p, p + size);
    m._free(p);
    return bytes;
  }

  // Opens a file's bytes: { reason, probe, rows, words, recoverable, recovered,
  // how, facts, bits }, bits the picture's rows or null. The module reads no
  // more than format.mostBytesRead of a file.
  function openBytes(m, bytes, recover) {
    const head = bytes.subarray(0, format.mostBytesRead);
    const p = heapBytes(m, head);
    try {
      const opened = answer(m, m._web_open(p, head.length, recover ? 1 : 0));
      opened.bits = takeBlock(m, opened.bits, format.rowBytes * format.height);
      return opened;
    } finally {
      m._free(p);
    }
  }

  // The choices a picture is saved with; those this build of the module does
  // not take stay at what it does.
  function settings() {
    return {
      dither: ditherSelect.value,
      fit: saveOptions ? fitSelect.value : 'shrink',
      background: saveOptions ? backgroundSelect.value : 'white',
      normalize: saveOptions && normalizeBox.checked,
    };
  }

  // Saves RGBA pixels as the MacPaint file `name`: { reason, words, warning,
  // warningWords, file }. `exact` takes a page-sized black and white picture
  // pixel for pixel.
  function saveRgba(m, name, rgba, width, height, how, exact) {
    return withHeap(m, name, rgba, (namePointer, pixels) => {
      const fit = exact ? kFits.exact : kFits[how.fit];
      const saved = answer(m, m._web_save(namePointer, pixels, width, height, kDithers[how.dither] || 0, fit,
                                          kBackgrounds[how.background] || 0, how.normalize ? 1 : 0));
      saved.file = takeBlock(m, saved.file, saved.size);
      return saved;
    });
  }

  // The 1-bit rows as RGBA, black and white.
  function rgbaOfBits(bits) {
    const { width, height, rowBytes } = format;
    const rgba = new Uint8Array(4 * width * height);
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < width; ++x) {
        const v = bits[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7)) ? 0 : 255;
        const i = 4 * (y * width + x);
        rgba[i] = rgba[i + 1] = rgba[i + 2] = v;
        rgba[i + 3] = 255;
      }
    }
    return rgba;
  }

  // Saves the 1-bit picture as the MacPaint file `name`, pixel for pixel.
  function saveBits(m, name, bits) {
    return saveRgba(m, name, rgbaOfBits(bits), format.width, format.height,
                    { dither: 'none', fit: 'shrink', background: 'white', normalize: false }, true);
  }

  // ---- The canvases -------------------------------------------------------------
  // #picture holds the MacPaint picture and #original the picture as it was,
  // placed on the page as the MacPaint file places it; both at 576 x 720. The
  // one on show is sized to a whole number of device pixels per picture pixel;
  // where the window is smaller than the page, #reduced shows it instead, each
  // of its pixels the average of n x n of the picture's, at one device pixel.

  function showBits(bits, label) {
    const { width: kWidth, height: kRows, rowBytes: kRowBytes } = format;
    const image = context.createImageData(kWidth, kRows);
    const px = image.data;
    px.fill(255);
    for (let y = 0; y < kRows; ++y) {
      for (let x = 0; x < kWidth; ++x) {
        if (bits[y * kRowBytes + (x >> 3)] & (0x80 >> (x & 7))) {
          const i = 4 * (y * kWidth + x);
          px[i] = px[i + 1] = px[i + 2] = 0;
        }
      }
    }
    context.putImageData(image, 0, 0);
    canvas.setAttribute('aria-label', label);
    ++shownVersion;
  }

  function clearPicture() {
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    canvas.setAttribute('aria-label', 'No picture');
    ++shownVersion;
  }

  // Where a picture of `width` x `height` lands on the page for a fit choice.
  function placement(width, height, fit) {
    const { width: kWidth, height: kRows } = format;
    const k = fit === 'none' ? 1 : fit === 'page' ? Math.min(kWidth / width, kRows / height)
      : Math.min(1, kWidth / width, kRows / height);
    const w = Math.max(1, Math.round(width * k));
    const h = Math.max(1, Math.round(height * k));
    return { x: Math.floor((kWidth - w) / 2), y: Math.floor((kRows - h) / 2), w, h };
  }

  // The original on the page as the MacPaint file has it, in its own colours.
  function drawOriginal() {
    const p = current && current.picture;
    if (!p) return;
    const how = settings();
    const g = originalCanvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, originalCanvas.width, originalCanvas.height);
    const at = placement(p.width, p.height, how.fit);
    g.fillStyle = how.background === 'black' ? '#000' : '#fff';
    g.fillRect(at.x, at.y, at.w, at.h);
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = 'high';
    g.drawImage(p.source, at.x, at.y, at.w, at.h);
    originalCanvas.setAttribute('aria-label', `${current.name} as it is, placed on the page`);
    ++shownVersion;
  }

  // Device pixels per picture pixel: a whole number, or 1/n.
  function scale() {
    if (frame.classList.contains('actual')) return 1;
    const { width: kWidth, height: kRows } = format;
    const dpr = window.devicePixelRatio || 1;
    // The frame's edge lies outside it: a CSS pixel on each side.
    const borders = 2;
    const pad = parseFloat(getComputedStyle(document.body).paddingBottom) || 0;
    // Beside the controls the picture starts at the top and must fit below it;
    // in one column it is scrolled to, so it may take the whole window.
    const top = window.matchMedia(kWideLayout).matches ? frame.getBoundingClientRect().top + window.scrollY : pad;
    const width = Math.floor((view.clientWidth - borders) * dpr + 1e-6);
    const height = Math.floor((window.innerHeight - top - pad - borders) * dpr + 1e-6);
    const k = Math.floor(Math.min(width / kWidth, height / kRows));
    if (k >= 1) return k;
    for (let n = 2; n < kMostReduction; ++n)
      if (Math.ceil(kWidth / n) <= width && Math.ceil(kRows / n) <= height) return 1 / n;
    return 1 / kMostReduction;
  }

  // #reduced as the average of n x n pixels of `source`, each channel rounded.
  function drawReduced(source, n) {
    const { width: kWidth, height: kRows } = format;
    const px = source.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, kWidth, kRows).data;
    const w = Math.ceil(kWidth / n);
    const h = Math.ceil(kRows / n);
    reducedCanvas.width = w;
    reducedCanvas.height = h;
    const g = reducedCanvas.getContext('2d');
    const out = g.createImageData(w, h);
    for (let y = 0; y < h; ++y) {
      for (let x = 0; x < w; ++x) {
        let r = 0, gr = 0, b = 0, count = 0;
        for (let sy = y * n; sy < Math.min(kRows, (y + 1) * n); ++sy) {
          for (let sx = x * n; sx < Math.min(kWidth, (x + 1) * n); ++sx) {
            const i = 4 * (sy * kWidth + sx);
            r += px[i];
            gr += px[i + 1];
            b += px[i + 2];
            ++count;
          }
        }
        const o = 4 * (y * w + x);
        out.data[o] = Math.round(r / count);
        out.data[o + 1] = Math.round(gr / count);
        out.data[o + 2] = Math.round(b / count);
        out.data[o + 3] = 255;
      }
    }
    g.putImageData(out, 0, 0);
    reducedCanvas.setAttribute('aria-label', source.getAttribute('aria-label'));
  }

  function setSize(element, width, height) {
    const w = `${width}px`;
    const h = `${height}px`;
    if (element.style.width !== w) element.style.width = w;
    if (element.style.height !== h) element.style.height = h;
  }

  // Shows #picture, #original or #reduced at the scale the window allows.
  function render() {
    if (!format) return;
    const original = current && current.picture && $('show-original').checked;
    const source = original ? originalCanvas : canvas;
    const dpr = window.devicePixelRatio || 1;
    const k = scale();
    for (const c of [canvas, originalCanvas, reducedCanvas]) c.hidden = true;
    if (k >= 1) {
      setSize(source, (format.width * k) / dpr, (format.height * k) / dpr);
      source.hidden = false;
    } else {
      const n = Math.round(1 / k);
      const key = `${source.id} ${shownVersion} ${n}`;
      if (key !== reducedKey) {
        drawReduced(source, n);
        reducedKey = key;
      }
      setSize(reducedCanvas, reducedCanvas.width / dpr, reducedCanvas.height / dpr);
      reducedCanvas.hidden = false;
    }
    frame.dataset.scale = k >= 1 ? String(k) : `1/${Math.round(1 / k)}`;
  }

  // ---- PNG, 1-bit grey ----------------------------------------------------------

  const crcTable = (() => {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; ++n) {
      let c = n;
      for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

  function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  function chunk(type, data) {
    const out = new Uint8Array(12 + data.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, data.length);
    for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
    out.set(data, 8);
    view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
    return out;
  }

  async function zlib(bytes) {
    const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // In a grey PNG a 0 bit is black, so the rows are the picture's, inverted.
  async function pngFromBits(bits) {
    const { width: kWidth, height: kRows, rowBytes: kRowBytes } = format;
    const raw = new Uint8Array(kRows * (1 + kRowBytes));
    for (let y = 0; y < kRows; ++y) {
      raw[y * (1 + kRowBytes)] = 0;  // filter: none
      for (let i = 0; i < kRowBytes; ++i) raw[y * (1 + kRowBytes) + 1 + i] = ~bits[y * kRowBytes + i] & 0xff;
    }
    const header = new Uint8Array(13);
    const view = new DataView(header.buffer);
    view.setUint32(0, kWidth);
    view.setUint32(4, kRows);
    header.set([1, 0, 0, 0, 0], 8);  // 1 bit, grey, deflate, no filter choice, not interlaced
    const signature = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    return new Blob([signature, chunk('IHDR', header), chunk('IDAT', await zlib(raw)), chunk('IEND', new Uint8Array())],
                    { type: 'image/png' });
  }

  function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- What the page says ----------------------------------------------------------

  function showInfo(rows) {
    const dl = document.createElement('dl');
    for (const [term, value] of rows) {
      const dt = document.createElement('dt');
      dt.textContent = term;
      const dd = document.createElement('dd');
      dd.textContent = value;
      dl.append(dt, dd);
    }
    infoBox.replaceChildren(dl);
  }

  // "a" or "an" before a number, as it is read: an 800, an 11, a 576.
  function article(n) {
    const digits = String(n);
    return digits[0] === '8' || (/^1[18]/.test(digits) && digits.length % 3 === 2) ? 'an' : 'a';
  }

  function plural(n, word) {
    return `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;
  }

  // What the MacPaint file on offer will be, before it is saved.
  function asMacPaint(macName, file) {
    return ['As MacPaint', `${macName}, ${plural(file.length, 'byte')}, in MacBinary`];
  }

  // What mpconv's info says of a MacPaint file, from the host library's reading
  // of its headers and the load.
  function macPaintFacts(name, bytes, opened) {
    const f = opened.facts;
    const start = f.macbinary ? format.macBinaryBytes : 0;
    const facts = [['File', `${name}, ${plural(bytes.length, 'byte')}`]];
    facts.push(['Form', f.macbinary ? `MacPaint in MacBinary, stored name “${f.storedName}”`
      : 'MacPaint, plain (no MacBinary header)']);
    if (bytes.length >= start + 4) facts.push(['Version', String(f.version)]);
    facts.push(['Picture', `${format.width} × ${format.height}, 1 bit per pixel, Run Length compression`]);
    facts.push(['Loads whole', opened.reason === 'ok' ? 'yes' : `no: ${opened.words}`]);
    if (opened.recovered) facts.push(['Recovered', opened.how]);
    if (f.bytesAfter !== null) facts.push(['Compressed', `${plural(f.dataBytes, 'byte')} of rows`]);
    return facts;
  }

  // How a picture lands on the page, in words.
  function placementWords(p, how) {
    const page = `${format.width} × ${format.height}`;
    const same = p.width === format.width && p.height === format.height;
    const larger = p.width > format.width || p.height > format.height;
    let words;
    if (same) words = `already ${page}`;
    else if (how.fit === 'page') words = `scaled ${larger ? 'down' : 'up'} to fill ${page}, centred on white`;
    else if (how.fit === 'none') {
      words = larger ? `one pixel for one pixel, centred, cropped to ${page}`
        : `one pixel for one pixel, centred on a white ${page} page`;
    } else words = larger ? `scaled down to fit ${page}, centred on white` : `centred on a white ${page} page`;
    if (p.scaled) words += ' (first scaled down by the browser)';
    if (p.transparent) words += `; ${how.background} behind its transparent parts`;
    if (how.normalize) words += '; its tones stretched to black and white';
    return `${words}; ${kDitherWords[how.dither]}`;
  }

  function setError(text) {
    errorBox.textContent = text;
  }

  function setNotice(text) {
    noticeBox.textContent = text;
  }

  function showFileName(name) {
    fileNameBox.textContent = name;
    fileNameBox.classList.remove('none');
    hintBox.hidden = true;
  }

  // The choices this build of the module cannot take yet are shown, but off.
  function showOptions() {
    for (const control of [fitSelect, backgroundSelect, normalizeBox]) control.disabled = !saveOptions;
    optionsNote.hidden = saveOptions;
    optionsNote.textContent = saveOptions ? ''
      : 'Placing, background and tone stretching need a newer build of the MacPaint module.';
  }

  function baseName(name) {
    const slash = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'), name.lastIndexOf(':'));
    const base = name.slice(slash + 1);
    const dot = base.lastIndexOf('.');
    return (dot > 0 ? base.slice(0, dot) : base) || 'picture';
  }

  // ---- Pictures the browser decodes --------------------------------------------------

  // An SVG drawing: XML whose first element is <svg>.
  function looksLikeSvg(bytes) {
    const head = new TextDecoder().decode(bytes.subarray(0, 4096)).replace(/^\uFEFF/, '');
    return /^\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*|<!DOCTYPE[^>[]*(\[[\s\S]*?\])?\s*>\s*)*<svg[\s>/]/i.test(head);
  }

  // An SVG length in CSS pixels, or null for none, a percentage or a relative unit.
  const kCssUnits = { '': 1, px: 1, in: 96, cm: 96 / 2.54, mm: 96 / 25.4, q: 96 / 101.6, pt: 96 / 72, pc: 16 };
  function svgLength(text) {
    const m = /^\s*([+]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)\s*(px|in|cm|mm|q|pt|pc)?\s*$/i.exec(text || '');
    const value = m ? parseFloat(m[1]) * kCssUnits[(m[2] || '').toLowerCase()] : NaN;
    return value > 0 && Number.isFinite(value) ? value : null;
  }

  // The size to draw an SVG at: its own width and height; else one of them and
  // its viewBox's shape; else its viewBox's shape fitted to the page; else the page.
  function svgSize(root) {
    const { width: kWidth, height: kRows } = format;
    let w = svgLength(root.getAttribute('width'));
    let h = svgLength(root.getAttribute('height'));
    const box = (root.getAttribute('viewBox') || '').trim().split(/[\s,]+/).map(Number);
    const ratio = box.length === 4 && box[2] > 0 && box[3] > 0 ? box[2] / box[3] : null;
    const own = Boolean(w && h);
    if (!own) {
      if (ratio && w) h = w / ratio;
      else if (ratio && h) w = h * ratio;
      else if (ratio) [w, h] = ratio > kWidth / kRows ? [kWidth, kWidth / ratio] : [kRows * ratio, kRows];
      else [w, h] = [w || kWidth, h || kRows];
    }
    return { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)), own };
  }

  // The drawing as the browser draws it, at svgSize's size (within kMaxPixels),
  // on a canvas; null when the browser cannot read it.
  async function svgDrawing(bytes) {
    const doc = new DOMParser().parseFromString(new TextDecoder().decode(bytes), 'image/svg+xml');
    const root = doc.documentElement;
    if (doc.getElementsByTagName('parsererror').length || root.localName !== 'svg') return null;
    const size = svgSize(root);
    let { width, height } = size;
    if (width * height > kMaxPixels) {
      const k = Math.sqrt(kMaxPixels / (width * height));
      width = Math.max(1, Math.floor(width * k));
      height = Math.max(1, Math.floor(height * k));
    }
    root.setAttribute('width', String(width));
    root.setAttribute('height', String(height));
    if (!root.hasAttribute('viewBox') && !size.own) root.setAttribute('viewBox', `0 0 ${size.width} ${size.height}`);
    const url = URL.createObjectURL(new Blob([new XMLSerializer().serializeToString(doc)], { type: 'image/svg+xml' }));
    try {
      const image = new Image(width, height);
      image.src = url;
      await image.decode();
      const work = new OffscreenCanvas(width, height);
      work.getContext('2d').drawImage(image, 0, 0, width, height);
      const form = size.own ? `${article(size.width)} ${size.width} × ${size.height} SVG drawing, not MacPaint`
        : `an SVG drawing with no size of its own, drawn at ${size.width} × ${size.height}`;
      return { source: work, width, height, form, scaled: width !== size.width || height !== size.height };
    } catch {
      return null;
    } finally {
      URL.revokeObjectURL(url);
    }
  }

  async function bitmapPicture(bytes) {
    let bitmap;
    try {
      bitmap = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    } catch {
      return null;
    }
    let width = bitmap.width;
    let height = bitmap.height;
    const scaled = width * height > kMaxPixels;
    if (scaled) {
      const k = Math.sqrt(kMaxPixels / (width * height));
      width = Math.max(1, Math.floor(width * k));
      height = Math.max(1, Math.floor(height * k));
    }
    const form = `${article(bitmap.width)} ${bitmap.width} × ${bitmap.height} picture, not MacPaint`;
    return { source: bitmap, width, height, form, scaled };
  }

  // A picture the browser reads: { rgba, width, height, form, scaled,
  // transparent, source }, the source drawable for the Original view; or null.
  async function browserPicture(bytes) {
    const picture = looksLikeSvg(bytes) ? await svgDrawing(bytes) : await bitmapPicture(bytes);
    if (!picture) return null;
    const { width, height } = picture;
    const work = new OffscreenCanvas(width, height);
    const g = work.getContext('2d', { willReadFrequently: true });
    g.imageSmoothingQuality = 'high';
    g.drawImage(picture.source, 0, 0, width, height);
    picture.rgba = new Uint8Array(g.getImageData(0, 0, width, height).data.buffer);
    picture.transparent = false;
    for (let i = 3; i < picture.rgba.length; i += 4) {
      if (picture.rgba[i] !== 255) {
        picture.transparent = true;
        break;
      }
    }
    return picture;
  }

  function forgetPicture() {
    if (current && current.picture && current.picture.source.close) current.picture.source.close();
  }

  // Makes the MacPaint file a picture becomes with the chosen settings, and
  // shows that file decoded back: what is shown is what the file holds.
  function convert(m) {
    const p = current.picture;
    const how = settings();
    const saved = saveRgba(m, current.macName, p.rgba, p.width, p.height, how, false);
    if (saved.reason !== 'ok') throw new Error(`cannot make a MacPaint file: ${saved.words}`);
    const back = openBytes(m, saved.file, false);
    if (back.reason !== 'ok') throw new Error(`the MacPaint file made does not load: ${back.words}`);
    current.macFile = saved.file;
    current.bits = back.bits;
    showBits(back.bits, `${current.name} as MacPaint, ${kDitherWords[how.dither]}`);
    drawOriginal();
    setNotice(saved.warningWords ? `${current.name}: ${saved.warningWords}` : '');
    showInfo([
      ['File', `${current.name}, ${plural(current.size, 'byte')}`],
      ['Form', p.form],
      ['On the page', placementWords(p, how)],
      asMacPaint(current.macName, saved.file),
    ]);
  }

  // ---- Busy --------------------------------------------------------------------------

  // Resolves once the browser has had a chance to paint what was just changed
  // (a frame, or a moment when frames are not drawn, as in a hidden tab).
  function painted() {
    return new Promise((resolve) => {
      let done = false;
      const go = () => {
        if (!done) {
          done = true;
          setTimeout(resolve, 0);
        }
      };
      requestAnimationFrame(go);
      setTimeout(go, 100);
    });
  }

  // Says what the page is doing, dims what is on show, and marks the picture
  // and the facts busy until the work is done. `stage` is 'reading' or
  // 'converting'; window.macpaintPageHooks.beforeWork(stage), when a script
  // sets it, is awaited before the work, so that tests can hold the page there.
  async function busy(text, stage) {
    statusBox.textContent = text;
    frame.setAttribute('aria-busy', 'true');
    infoBox.setAttribute('aria-busy', 'true');
    await painted();
    const hooks = window.macpaintPageHooks;
    if (hooks && typeof hooks.beforeWork === 'function') await hooks.beforeWork(stage);
  }

  function notBusy() {
    statusBox.textContent = '';
    frame.removeAttribute('aria-busy');
    infoBox.removeAttribute('aria-busy');
  }

  // ---- Opening a file ------------------------------------------------------------------

  function noPicture() {
    forgetPicture();
    current = null;
    clearPicture();
    saveMac.disabled = savePng.disabled = true;
    recoverButton.hidden = true;
    compare.hidden = true;
    render();
  }

  // Shows a MacPaint picture, loaded whole or recovered, and what it saves as.
  function showMacPaint(m, next, bytes, opened) {
    forgetPicture();
    current = next;
    current.bits = opened.bits;
    const saved = saveBits(m, current.macName, current.bits);
    if (saved.reason !== 'ok') throw new Error(`cannot save ${current.macName}: ${saved.words}`);
    current.macFile = saved.file;
    showBits(opened.bits, `${next.name}, a MacPaint picture${opened.recovered ? ', recovered' : ''}`);
    showInfo([...macPaintFacts(next.name, bytes, opened), asMacPaint(current.macName, saved.file)]);
    saveMac.disabled = savePng.disabled = false;
    compare.hidden = true;
    render();
  }

  async function openFile(file) {
    const name = file.name || 'picture';
    showFileName(name);
    setError('');
    setNotice('');
    recoverButton.hidden = true;
    pending = null;
    infoBox.replaceChildren();
    await busy(`Reading ${name}…`, 'reading');
    const bytes = new Uint8Array(await file.arrayBuffer());
    const m = await instance();
    const base = baseName(name);
    const macName = /\.(mac|pntg?)$/i.test(name) ? name.replace(/^.*[\\/:]/, '') : `${base}.mac`;
    const next = { name, size: bytes.length, macName, pngName: `${base}.png`, bits: null, macFile: null, picture: null };
    if (bytes.length === 0) {
      noPicture();
      showInfo([['File', `${name}, empty`]]);
      setError(`${name}: the file is empty`);
      return;
    }
    const macpaint = openBytes(m, bytes, false);
    if (macpaint.reason === 'ok') {
      showMacPaint(m, next, bytes, macpaint);
      return;
    }
    // Damaged MacPaint: the probe took it, or rows decoded before it failed.
    const damaged = macpaint.probe === 'ok' ||
      ((macpaint.reason === 'corrupt_row' || macpaint.reason === 'truncated') && macpaint.rows > 0);
    const picture = damaged ? null : await browserPicture(bytes);
    if (!picture) {
      noPicture();
      if (damaged) {
        showInfo(macPaintFacts(name, bytes, macpaint));
        setError(`${name}: ${macpaint.words}`);
        if (macpaint.recoverable) {
          pending = { next, bytes };
          recoverButton.hidden = false;
        }
      } else {
        showInfo([['File', `${name}, ${plural(bytes.length, 'byte')}`], ['Form', 'not a picture this page can open']]);
        setError(macpaint.reason === 'too_short'
          ? `${name}: the file is too short to be a MacPaint picture, and not a picture this browser can open`
          : `${name}: not a MacPaint file, and not a picture this browser can open`);
      }
      return;
    }
    await busy(`Converting ${name} to MacPaint…`, 'converting');
    forgetPicture();
    current = next;
    current.picture = picture;
    convert(m);
    saveMac.disabled = savePng.disabled = false;
    // A new picture shows as MacPaint first; Original is a click away.
    $('show-macpaint').checked = true;
    compare.hidden = false;
    render();
  }

  // Shows what can be recovered of the file on offer; #info says how.
  async function recoverFile() {
    if (!pending) return;
    const { next, bytes } = pending;
    pending = null;
    await busy(`Reading what can be recovered of ${next.name}…`, 'reading');
    const m = await instance();
    const opened = openBytes(m, bytes, true);
    if (!opened.recovered) throw new Error(`${next.name}: nothing could be recovered`);
    setError('');
    recoverButton.hidden = true;
    showMacPaint(m, next, bytes, opened);
  }

  // A new choice of dithering, placing, background or tones: the picture on show is made again.
  async function reconvert() {
    if (!current || !current.picture) return;
    await busy(`Converting ${current.name} to MacPaint…`, 'converting');
    convert(await instance());
    render();
  }

  // One file at a time, in the order given; a failure of any kind is said in
  // words, and the page stays ready for the next file.
  function handle(work) {
    queue = queue.then(() => {
      document.body.setAttribute('aria-busy', 'true');
      return work();
    }).catch((e) => {
      noPicture();
      setError(`${e && e.message ? e.message : e}`);
      module = null;  // a module that stopped midway is not used again
    }).finally(() => {
      notBusy();
      document.body.removeAttribute('aria-busy');
      document.body.dataset.handled = String(++handled);
    });
    return queue;
  }

  $('open').addEventListener('change', (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';  // so that choosing the same file again opens it again
    if (file) handle(() => openFile(file));
  });

  for (const control of [ditherSelect, fitSelect, backgroundSelect, normalizeBox])
    control.addEventListener('change', () => handle(reconvert));

  for (const radio of document.querySelectorAll('input[name=zoom]')) {
    radio.addEventListener('change', () => {
      frame.classList.toggle('actual', $('zoom-actual').checked);
      render();
    });
  }

  for (const radio of document.querySelectorAll('input[name=show]')) radio.addEventListener('change', render);

  // Refit when the window, its zoom or the column the picture is in changes.
  window.addEventListener('resize', render);
  new ResizeObserver(render).observe(view);
  const watchPixelRatio = () => {
    window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`).addEventListener('change', () => {
      render();
      watchPixelRatio();
    }, { once: true });
  };
  watchPixelRatio();

  recoverButton.addEventListener('click', () => handle(recoverFile));

  saveMac.addEventListener('click', () => {
    handle(async () => {
      if (current && current.macFile)
        download(new Blob([current.macFile], { type: 'application/octet-stream' }), current.macName);
    });
  });

  savePng.addEventListener('click', () => {
    handle(async () => {
      if (current) download(await pngFromBits(current.bits), current.pngName);
    });
  });

  // A file dropped anywhere on the page opens as if chosen.
  let dragDepth = 0;
  document.addEventListener('dragenter', (e) => {
    e.preventDefault();
    if (++dragDepth === 1) document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => {
    if (--dragDepth <= 0) {
      dragDepth = 0;
      document.body.classList.remove('dragging');
    }
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    dragDepth = 0;
    document.body.classList.remove('dragging');
    const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    if (file) handle(() => openFile(file));
  });

  fileNameBox.classList.add('none');
  instance().then(() => {
    clearPicture();
    render();
  }).then(() => { document.body.dataset.ready = 'yes'; }, (e) => setError(`the MacPaint module did not load: ${e}`));
})();
