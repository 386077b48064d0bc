#include "rendering_manager_node/render_view_values.h"

namespace Varnel {

template <>
void Serialize<Graph::RenderViewState>(Graph::RenderViewState& target, SerializeData& data) {
    SerializeField(target.mLeftEdgeTime, "/leftEdgeTime", data);
    SerializeField(target.mTimeScaleSeconds, "/timeScaleSeconds", data);
    SerializeField(target.mCSSPixelWidth, "/cSSPixelWidth", data);
}

} // namespace Varnel
