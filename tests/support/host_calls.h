// Host callbacks for tests: a row sink that records what a load hands it, and a
// row supply that serves a save from a picture, both steerable to fail.
#pragma once

#include "filter_host.h"
#include "pictures.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- Load ------------------------------------------------------------------

struct SinkCall {
    int32_t context;
    BitmapDescriptor* bitmap;
    int32_t flags, index, rows, data;
};

struct RowRecorder {
    std::vector<SinkCall> calls;
    Picture picture = Picture(kPictureBytes, 0xEE);  // rows as delivered, by index
    int32_t fail_at = -1;                             // the index whose call answers `answer`
    int32_t answer = 1;
    bool note = false;                                // add "sink N" to the kernel trace
};

// The sink of a LoadRequest; its context picks the recorder.
int32_t record_row(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags, int32_t index,
                   int32_t rows, int32_t data);
// A context number that leads record_row to `recorder` (valid while it lives).
int32_t sink_context_for(RowRecorder* recorder);
