// The page: opens a MacPaint file (or any picture the browser decodes), shows
// the picture pixel for pixel, and saves it as MacPaint or PNG, through the
// MacPaint module compiled to WebAssembly (macpaint.js, createMacPaint()).
'use strict';

(() => {
  // The format's numbers come from the module (web_format) once it is loaded.
  let format = null;
  const kDithers = { atkinson: 0, 'floyd-steinberg': 1, none: 2 };
  // Pictures larger than this are first scaled down by the browser, so that the
  // module's heap stays within reach; what is left is fitted by the kernel.
  const kMaxPixels = 16 * 1024 * 1024;

  const $ = (id) => document.getElementById(id);
  const canvas = $('picture');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const errorBox = $('error');
  const infoBox = $('info');
  const ditherSelect = $('dither');
  const saveMac = $('save-mac');
  const savePng = $('save-png');
  const recoverButton = $('recover');

  let module = null;   // the wasm instance
  let current = null;  // the file on show: { name, macName, pngName, bits, macFile, picture }
  let pending = null;  // a file that failed and can be recovered: { next, bytes }
  let handled = 0;     // actions finished so far (body's data-handled), for scripts waiting on the page
  let queue = Promise.resolve();

  // ---- The module ------------------------------------------------------------

  async function instance() {
    if (!module) {
      module = await createMacPaint();
      format = answer(module, module._web_format());
      canvas.width = format.width;
      canvas.height = format.height;
    }
    return module;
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

  // Saves RGBA pixels as the MacPaint file `name`: { reason, words, file }.
  // `exact` takes a page-sized black and white picture pixel for pixel.
  function saveRgba(m, name, rgba, width, height, dither, exact) {
    return withHeap(m, name, rgba, (namePointer, pixels) => {
      const saved = answer(m, m._web_save(namePointer, pixels, width, height, kDithers[dither] || 0, exact ? 1 : 0));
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
    return saveRgba(m, name, rgbaOfBits(bits), format.width, format.height, 'none', true);
  }

  // ---- The canvas -------------------------------------------------------------

  function showBits(bits, label) {
    const { width: kWidth, height: kRows, rowBytes: kRowBytes } = format;
    context.fillStyle = '#fff';
    context.fillRect(0, 0, kWidth, kRows);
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
  }

  function clearPicture() {
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    canvas.setAttribute('aria-label', 'No picture');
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

  function plural(n, word) {
    return `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;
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

  function setError(text) {
    errorBox.textContent = text;
  }

  function baseName(name) {
    const slash = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'), name.lastIndexOf(':'));
    const base = name.slice(slash + 1);
    const dot = base.lastIndexOf('.');
    return (dot > 0 ? base.slice(0, dot) : base) || 'picture';
  }

  // ---- Pictures the browser decodes --------------------------------------------------

  async function browserPicture(bytes) {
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
    const work = new OffscreenCanvas(width, height);
    const g = work.getContext('2d', { willReadFrequently: true });
    g.imageSmoothingQuality = 'high';
    g.drawImage(bitmap, 0, 0, width, height);
    const rgba = new Uint8Array(g.getImageData(0, 0, width, height).data.buffer);
    const picture = { rgba, width, height, originalWidth: bitmap.width, originalHeight: bitmap.height, scaled };
    bitmap.close();
    return picture;
  }

  // Makes the MacPaint file a picture becomes with the chosen dithering, and
  // shows that file decoded back: what is shown is what the file holds.
  function convert(m) {
    const p = current.picture;
    const dither = ditherSelect.value;
    const saved = saveRgba(m, current.macName, p.rgba, p.width, p.height, dither, false);
    if (saved.reason !== 'ok') throw new Error(`cannot make a MacPaint file: ${saved.words}`);
    const back = openBytes(m, saved.file, false);
    if (back.reason !== 'ok') throw new Error(`the MacPaint file made does not load: ${back.words}`);
    current.macFile = saved.file;
    current.bits = back.bits;
    showBits(back.bits, `${current.name} as MacPaint, ${dither} dithering`);
    const page = `${format.width} × ${format.height}`;
    const fit = p.width === format.width && p.height === format.height ? `already ${page}`
      : p.width > format.width || p.height > format.height ? `scaled down to fit ${page}, centred on white`
      : `centred on a white ${page} page`;
    showInfo([
      ['File', `${current.name}, ${plural(current.size, 'byte')}`],
      ['Form', `a ${p.originalWidth} × ${p.originalHeight} picture, not MacPaint`],
      ['As MacPaint', `${fit}${p.scaled ? ' (first scaled down by the browser)' : ''}; ${dither} dithering`],
      ['Saved file', `${current.macName}, ${plural(saved.file.length, 'byte')}, MacBinary`],
    ]);
  }

  // ---- Opening a file ------------------------------------------------------------------

  function noPicture() {
    current = null;
    clearPicture();
    saveMac.disabled = savePng.disabled = true;
    recoverButton.hidden = true;
  }

  // Shows a MacPaint picture, loaded whole or recovered.
  function showMacPaint(next, bytes, opened) {
    current = next;
    current.bits = opened.bits;
    showBits(opened.bits, `${next.name}, a MacPaint picture${opened.recovered ? ', recovered' : ''}`);
    showInfo(macPaintFacts(next.name, bytes, opened));
    saveMac.disabled = savePng.disabled = false;
  }

  async function openFile(file) {
    setError('');
    recoverButton.hidden = true;
    const name = file.name || 'picture';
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
      showMacPaint(next, bytes, macpaint);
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
    current = next;
    current.picture = picture;
    convert(m);
    saveMac.disabled = savePng.disabled = false;
  }

  // Shows what can be recovered of the file on offer; #info says how.
  async function recoverFile() {
    if (!pending) return;
    const { next, bytes } = pending;
    pending = null;
    const opened = openBytes(await instance(), bytes, true);
    if (!opened.recovered) throw new Error(`${next.name}: nothing could be recovered`);
    setError('');
    recoverButton.hidden = true;
    showMacPaint(next, bytes, opened);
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

  ditherSelect.addEventListener('change', () => {
    handle(async () => {
      if (current && current.picture) convert(await instance());
    });
  });

  for (const radio of document.querySelectorAll('input[name=zoom]')) {
    radio.addEventListener('change', () => {
      const frame = $('frame');
      frame.classList.toggle('fit', radio.value === 'fit' && radio.checked);
      frame.classList.toggle('actual', radio.value === 'actual' && radio.checked);
    });
  }

  recoverButton.addEventListener('click', () => handle(recoverFile));

  saveMac.addEventListener('click', () => {
    handle(async () => {
      if (!current) return;
      let file = current.macFile;
      if (!file) {
        const saved = saveBits(await instance(), current.macName, current.bits);
        if (saved.reason !== 'ok') throw new Error(`cannot save ${current.macName}: ${saved.words}`);
        file = saved.file;
      }
      download(new Blob([file], { type: 'application/octet-stream' }), current.macName);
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

  instance().then(() => clearPicture()).then(() => { document.body.dataset.ready = 'yes'; }, (e) => setError(`the MacPaint module did not load: ${e}`));
})();
