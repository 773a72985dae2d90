// The page: opens a MacPaint file (or any picture the browser decodes), shows
// the picture pixel for pixel, and saves it as MacPaint or PNG, through the
// MacPaint module compiled to WebAssembly (macpaint.js, createMacPaint()).
'use strict';

(() => {
  const kWidth = 576;
  const kRows = 720;
  const kRowBytes = 72;
  const kMacBinaryBytes = 128;
  const kMacPaintHeaderBytes = 512;
  // Both headers and 720 rows of the longest a row that decodes can take.
  const kMostMacPaintBytes = kMacBinaryBytes + kMacPaintHeaderBytes + kRows * 144;
  const FLT_SUCCESS = 1;
  const FLT_CORRUPT_ROW = 0;
  const FLT_READ_FAILED = -7;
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

  let module = null;   // the wasm instance
  let current = null;  // the file on show: { name, macName, pngName, bits, macFile, picture }
  let handled = 0;     // actions finished so far (body's data-handled), for scripts waiting on the page
  let queue = Promise.resolve();

  // ---- The module ------------------------------------------------------------

  async function instance() {
    if (!module) module = await createMacPaint();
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

  // Probes and loads a file's bytes; the picture comes back copied out of the heap.
  // The module reads no more than kMostMacPaintBytes of a file.
  function openBytes(m, name, bytes) {
    const head = bytes.subarray(0, kMostMacPaintBytes);
    return withHeap(m, name, head, (namePointer, data) => {
      const result = m._web_open(namePointer, data, head.length);
      const bitsPointer = m._web_bits();
      return {
        result,
        probe: m._web_probe_result(),
        rows: m._web_rows(),
        dataEnd: m._web_data_end(),
        macbinary: m._web_macbinary() === 1,
        storedName: utf8(m, m._web_stored_name()),
        version: m._web_version() >>> 0,
        bits: bitsPointer ? m.HEAPU8.slice(bitsPointer, bitsPointer + kRowBytes * kRows) : null,
        message: utf8(m, m._web_open_message()),
      };
    });
  }

  // A save's result, with the file copied out of the heap when it succeeded.
  function savedFile(m, result) {
    const p = m._web_saved_file();
    const file = result === FLT_SUCCESS ? m.HEAPU8.slice(p, p + m._web_saved_size()) : null;
    return { result, file, message: utf8(m, m._web_save_message()) };
  }

  // Saves RGBA pixels as the MacPaint file `name`.
  function saveRgba(m, name, rgba, width, height, dither) {
    return withHeap(m, name, rgba, (namePointer, pixels) =>
      savedFile(m, m._web_save(namePointer, pixels, width, height, kDithers[dither])));
  }

  // Saves the 1-bit picture as the MacPaint file `name`, pixel for pixel.
  function saveBits(m, name, bits) {
    return withHeap(m, name, bits, (namePointer, data) => savedFile(m, m._web_save_bits(namePointer, data)));
  }

  // ---- The canvas -------------------------------------------------------------

  function showBits(bits, label) {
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
    context.fillRect(0, 0, kWidth, kRows);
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

  // What mpconv's info says of a MacPaint file, from the module's reading of its
  // headers and the load.
  function macPaintFacts(name, bytes, opened) {
    const start = opened.macbinary ? kMacBinaryBytes : 0;
    const facts = [['File', `${name}, ${plural(bytes.length, 'byte')}`]];
    facts.push(['Form', opened.macbinary ? `MacPaint in MacBinary, stored name “${opened.storedName}”`
      : 'MacPaint, plain (no MacBinary header)']);
    if (bytes.length >= start + 4) facts.push(['Version', String(opened.version)]);
    facts.push(['Picture', '576 × 720, 1 bit per pixel, Run Length compression']);
    facts.push(['Loads whole', opened.result === FLT_SUCCESS ? 'yes' : `no: ${opened.message}`]);
    if (opened.dataEnd >= 0)
      facts.push(['Compressed', `${plural(opened.dataEnd - start - kMacPaintHeaderBytes, 'byte')} of rows`]);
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
    const saved = saveRgba(m, current.macName, p.rgba, p.width, p.height, dither);
    if (saved.result !== FLT_SUCCESS) throw new Error(`cannot make a MacPaint file: ${saved.message}`);
    const back = openBytes(m, current.macName, saved.file);
    if (back.result !== FLT_SUCCESS) throw new Error(`the MacPaint file made does not load: ${back.message}`);
    current.macFile = saved.file;
    current.bits = back.bits;
    showBits(back.bits, `${current.name} as MacPaint, ${dither} dithering`);
    const fit = p.width === kWidth && p.height === kRows ? 'already 576 × 720'
      : p.width > kWidth || p.height > kRows ? 'scaled down to fit 576 × 720, centred on white'
      : 'centred on a white 576 × 720 page';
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
  }

  async function openFile(file) {
    setError('');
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
    const macpaint = openBytes(m, macName, bytes);
    if (macpaint.result === FLT_SUCCESS) {
      current = next;
      current.bits = macpaint.bits;
      showBits(macpaint.bits, `${name}, a MacPaint picture`);
      showInfo(macPaintFacts(name, bytes, macpaint));
      saveMac.disabled = savePng.disabled = false;
      return;
    }
    // Damaged MacPaint: the probe took it, or rows decoded before it failed.
    const damaged = macpaint.probe === FLT_SUCCESS ||
      ((macpaint.result === FLT_CORRUPT_ROW || macpaint.result === FLT_READ_FAILED) && macpaint.rows > 0);
    const picture = damaged ? null : await browserPicture(bytes);
    if (!picture) {
      noPicture();
      if (damaged) {
        showInfo(macPaintFacts(name, bytes, macpaint));
        setError(`${name}: ${macpaint.message}`);
      } else {
        showInfo([['File', `${name}, ${plural(bytes.length, 'byte')}`], ['Form', 'not a picture this page can open']]);
        setError(macpaint.message === 'the file is too short to be a MacPaint picture'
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

  saveMac.addEventListener('click', () => {
    handle(async () => {
      if (!current) return;
      let file = current.macFile;
      if (!file) {
        const saved = saveBits(await instance(), current.macName, current.bits);
        if (saved.result !== FLT_SUCCESS) throw new Error(`cannot save ${current.macName}: ${saved.message}`);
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

  clearPicture();
  instance().then(() => { document.body.dataset.ready = 'yes'; }, (e) => setError(`the MacPaint module did not load: ${e}`));
})();
