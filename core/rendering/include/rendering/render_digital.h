#pragma once

// The digital renderer: one digital channel and one view to a run-length list
// of per-pixel drawing primitives. Runs on the render task executor; uses only
// the reader it is handed.

#include "digital_data/digital_data_collection2.h"
#include "graph_data/render_messages.h"
#include "rendering/render_geometry.h"

#include <cstdint>
#include <memory>

namespace Varnel::Graph {

// The DigitalPrimitive kinds, a bit set: bit 0 low, bit 1 high, bit 2 missing
// data (chunks of gap kind 1), bit 3 gap data (chunks of gap kind 2).
enum class DigitalPrimitiveKind : int32_t {
    Low = 1,                    // ordinary data, low throughout
    High = 2,                   // ordinary data, high throughout
    Transition = 3,             // ordinary data whose level changes, or the
                                // first pixel of a new level
    MissingData = 4,            // missing data, one run
    MissingDataTransition = 7,  // missing data involved, more than one run
    GapData = 8,                // gap data involved, one run (or the pixel
                                // ends in the run after its first)
    GapDataTransition = 11,     // gap data involved, otherwise
};

// The primitives of `request`'s view over the reader's samples, from the
// first pixel that holds a sample (mStartingPx counts the pixels before it)
// to the last pixel that begins before the data ends; the transition times
// around the view when the request asks for them; the missing-data count of
// the whole reader.
//
// A pixel is Transition when its level changes within it (runs that meet at a
// chunk boundary without a level change do not count), and the first pixel
// of a new level is made Transition too, so every level change shows.
//
// Never fails: a request with width 0, a width above kMaxRenderWidthPx, or
// seconds per pixel that are not positive and finite, and a reader without a
// usable sampling configuration give a result with only the id (the last
// three logged).
[[nodiscard]] std::shared_ptr<DigitalRenderData> Render(const RenderRequestData& request,
                                                        const DigitalDataCollection2::Reader& reader);

} // namespace Varnel::Graph
