#pragma once

// The analog renderer: one analog channel and one view to the drawing members
// of an AnalogRenderData. Runs on the render task executor; uses only the
// reader it is handed and writes only into the record it is handed.

#include "analog_data/analog_data_collection.h"
#include "graph_data/render_messages.h"

namespace Varnel::Graph {

// Draws the view of `request` (width, left edge, seconds per pixel; its id is
// not read) into `result`, by the samples per pixel:
// - above 10 (MinMax): mLines, one vertical line per pixel from its smallest
//   to its largest sample, neighbouring lines joined at the midpoint of the
//   gap between them; mMin and mMax from two lines on;
// - 1 to 10 (Samples): mLineStrip, one point per sample of the view and 10
//   samples around it; mMin and mMax;
// - below 1 (Interpolated): mLineStrip, a natural cubic spline through those
//   samples evaluated at every pixel centre from the one left of the data on,
//   up to the last sample; mValueSet takes the samples at 0.2 samples per
//   pixel or fewer; mMin and mMax of the points.
// x is in pixels from the left edge, y a raw sample code.
//
// Writes nothing when the view shows no data, when fewer than 3 samples lie
// around it (Samples and Interpolated), for a width above 65,536 pixels or
// seconds per pixel that are not positive and finite (both logged). The
// samples read are clamped to the reader's, so it never throws for a view
// that reaches past the data.
void RenderAnalog(const RenderRequestData& request, AnalogRenderData& result,
                  const AnalogDataCollection::Reader& reader);

} // namespace Varnel::Graph
