// The MacPaint module as the page's script sees it: createMacPaint() from
// macpaint.js, over macpaint.wasm. Pointers are offsets into HEAPU8; strings
// passed in are UTF-16 and NUL-terminated, strings coming back UTF-8.
// Results are the module's FilterResult codes: 1 success, else a failure.

export interface MacPaintModule {
  HEAPU8: Uint8Array;
  HEAPU16: Uint16Array;
  _malloc(size: number): number;
  _free(pointer: number): void;

  // Only probes: 1 when the module takes the bytes for a MacPaint file.
  _web_probe(name: number, data: number, size: number): number;
  // Probes and loads `size` bytes at `data` as the file `name`; returns the
  // load's result. The functions below then describe that file.
  _web_open(name: number, data: number, size: number): number;
  _web_probe_result(): number;
  _web_rows(): number;          // rows decoded before the load stopped (720 when whole)
  _web_bits(): number;          // 720 rows of 72 bytes, a set bit black; 0 when the load failed
  _web_data_end(): number;      // offset just past the 720th compressed row, or -1
  _web_macbinary(): number;     // 1 when "PNTG" is at byte 65
  _web_stored_name(): number;   // the MacBinary name, UTF-8, NUL-terminated ("" without MacBinary)
  _web_version(): number;       // the MacPaint header's version (unsigned 32-bit)
  _web_open_message(): number;  // why the load failed, as mpconv says it ("" on success)

  // Saves `width` x `height` RGBA pixels as the MacPaint file `name` (its
  // MacBinary name), fitted to 576 x 720 and dithered: 0 Atkinson,
  // 1 Floyd-Steinberg, 2 none. Returns the save's result.
  _web_save(name: number, pixels: number, width: number, height: number, dither: number): number;
  // Saves 720 rows of 72 bytes (a set bit black) as the MacPaint file `name`.
  _web_save_bits(name: number, bits: number): number;
  _web_saved_file(): number;  // the file the last save made, _web_saved_size() bytes
  _web_saved_size(): number;
  _web_save_message(): number;

  _web_words(result: number): number;  // a result in words
  _krnTestTraceCount(): number;        // kernel trace entries (the page keeps none)
}

export default function createMacPaint(options?: { wasmBinary?: ArrayBuffer | Uint8Array }): Promise<MacPaintModule>;
