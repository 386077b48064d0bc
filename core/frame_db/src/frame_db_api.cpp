/*
 * Defines the defaulted destructor of FrameDBApi out of line, nothing more.
 */
#include "frame_db/frame_db_api.h"

namespace Varnel::Graph {

FrameDBApi::~FrameDBApi() = default;

} // namespace Varnel::Graph
