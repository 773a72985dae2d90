// The MacPaint module as the page's script sees it: createMacPaint() from
// macpaint.js, over macpaint.wasm, the host library's open and save. Pointers
// are offsets into HEAPU8. Each call answers with a NUL-terminated UTF-8 JSON
// text in a block the caller frees with _free(), and so is any block the
// answer names (bits, file). Nothing stays between calls.

// A reason's name: why a file did not open or a picture did not save. Programs
// branch on these; the words that go with them are for a person.
export type Reason =
  | 'ok' | 'not_macpaint' | 'header_not_macpaint' | 'data_not_macpaint' | 'too_short' | 'truncated'
  | 'corrupt_row' | 'cannot_open' | 'no_memory' | 'write_failed' | 'create_failed' | 'wrong_size' | 'bad_depth'
  | 'module_failed';

// _web_format(): the format's numbers.
export interface Format {
  width: number;           // pixels a row
  height: number;          // rows
  rowBytes: number;        // bytes a row, a set bit black
  macBinaryBytes: number;  // the MacBinary header, when there is one
  headerBytes: number;     // the MacPaint header
  mostBytesRead: number;   // the most of a file the module reads
}

// What a file's headers say and how far its rows reach.
export interface Facts {
  macbinary: boolean;         // "PNTG" where MacBinary keeps the file type
  storedName: string;         // the MacBinary name ("" without MacBinary)
  headerComplete: boolean;
  version: number;            // the MacPaint header's version (unsigned 32-bit)
  patternsZero: boolean;
  dataOffset: number;         // where the rows start
  rowsWhole: number;          // rows that decode on their own, top first
  dataBytes: number;          // bytes those rows take
  bytesAfter: number | null;  // bytes after the last row, when every row decodes
}

// _web_open(data, size, recover): the answer.
export interface Opened {
  reason: Reason;        // the module's load: 'ok' when it loaded the picture whole
  probe: Reason;         // the module's probe: 'ok' when it takes the bytes for MacPaint
  rows: number;          // rows the module delivered before it stopped
  words: string;         // why the load failed, as mpconv says it ("" when it loaded)
  recoverable: boolean;  // recovery reads a picture from it
  recovered: boolean;    // bits is that recovered picture
  how: string;           // how recovery reads it, in the file's terms ("" when it cannot)
  facts: Facts;
  bits: number | null;   // the rows (height x rowBytes bytes), or null without a picture
}

// A picture that holds something but came out one colour on the page (it is
// saved all the same): its shape is only in its transparency, which became
// white or black (the other background shows it), or its tones are too light
// or too dark for the dithering (normalize stretches them).
export type Warning = 'none' | 'transparency_white' | 'transparency_black' | 'too_light' | 'too_dark';

// _web_save(...): the answer.
export interface Saved {
  reason: Reason;
  words: string;        // why it failed ("" when it saved)
  warning: Warning;
  warningWords: string; // what happened and why, for a person ("" without a warning)
  file: number | null;  // the MacPaint file, size bytes, or null
  size: number;
}

export interface MacPaintModule {
  HEAPU8: Uint8Array;
  HEAPU16: Uint16Array;
  _malloc(size: number): number;
  _free(pointer: number): void;

  _web_format(): number;  // JSON: Format
  // Opens `size` bytes at `data` as a MacPaint file; `recover` 1 reads what can
  // be read of one the module refuses. JSON: Opened.
  _web_open(data: number, size: number, recover: number): number;
  // Saves `width` x `height` RGBA pixels as the MacPaint file `name` (UTF-16,
  // NUL-terminated; its MacBinary name). `fit` 0 shrinks a larger picture to
  // fit the page and centres a smaller one, 2 scales it up or down to fill the
  // page, 3 takes it one pixel for one pixel, centred and cropped; each dithers
  // it (0 Atkinson, 1 Floyd-Steinberg, 2 none). `fit` 1 takes a page-sized black
  // and white picture pixel for pixel. `background` 0 white or 1 black shows
  // through transparent pixels; `normalize` 1 stretches the grey levels to the
  // full range first (both may be left out: 0). JSON: Saved.
  _web_save(name: number, pixels: number, width: number, height: number, dither: number, fit: number,
            background?: number, normalize?: number): number;

}

export default function createMacPaint(options?: { wasmBinary?: ArrayBuffer | Uint8Array }): Promise<MacPaintModule>;
