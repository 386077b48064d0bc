/*
 * Ties the kernel factory to the node libraries by handing it each node class as a template
 * argument. A caller either passes in a factory of its own to be filled or asks for a new one,
 * which goes through the same registration, so both ways give the same set of node types.
 */
#include "node_types/node_types.h"

#include "analog_calibration_filter/analog_calibration_filter.h"
#include "analog_creator_node/analog_creator_node.h"
#include "analog_downsampler_node/analog_downsampler_node.h"
#include "point_measurers/analog_measurer.h"
#include "point_measurers/digital_measurer.h"
#include "analog_store/analog_store.h"
#include "analyzer_export_node/analyzer_export_node.h"
#include "analyzer_node/analyzer_node.h"
#include "analyzer_trigger_node/analyzer_trigger_node.h"
#include "device_list_node/device_list_node.h"
#include "digital_creator_node/digital_creator_node.h"
#include "digital_store/digital_store.h"
#include "digital_trigger_node/digital_trigger2_node.h"
#include "digital_trigger_node/digital_trigger_node.h"
#include "export_node/export_node.h"
#include "framedb_query_node/framedb_query_node.h"
#include "framedb_writer_node/framedb_writer_node.h"
#include "hla_node/hla_node.h"
#include "kavro_device_node/kavro_device_node.h"
#include "measurement_node/measurement_node.h"
#include "mso_device_node/mso_device_node.h"
#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_instrument_node.h"
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"
#include "range_measurer/range_measurer.h"

namespace Varnel::Graph {

// A new node type needs both its header above and a line here. Nothing else in this function
// refers to the classes, so a forgotten line still compiles, and the type is simply not
// registered.
void RegisterNodeTypes(KernelFactory& factory)
{
    // One line per node type, in type-name order: factory.AddKernel<NodeClass>();
    factory.AddKernel<AnalogCalibrationFilter>();
    factory.AddKernel<AnalogCreatorNode>();
    factory.AddKernel<AnalogDownsamplerNode>();
    factory.AddKernel<AnalogMeasurer>();
    factory.AddKernel<AnalogStore>();
    factory.AddKernel<AnalyzerExportNode>();
    factory.AddKernel<AnalyzerNode>();
    factory.AddKernel<AnalyzerTriggerNode>();
    factory.AddKernel<DeviceListNode>();
    factory.AddKernel<DigitalCreatorNode>();
    factory.AddKernel<DigitalMeasurer>();
    factory.AddKernel<DigitalStore>();
    // Comes before DigitalTriggerNode because the character '2' sorts before 'N'.
    factory.AddKernel<DigitalTrigger2Node>();
    factory.AddKernel<DigitalTriggerNode>();
    factory.AddKernel<ExportNode>();
    factory.AddKernel<FrameDBQueryNode>();
    factory.AddKernel<FrameDBWriterNode>();
    factory.AddKernel<HlaNode>();
    factory.AddKernel<KavroDeviceNode>();
    factory.AddKernel<MeasurementNode>();
    factory.AddKernel<MsoDeviceNode>();
    factory.AddKernel<MsoLogicAnalyzerInstrumentNode>();
    factory.AddKernel<MsoOscilloscopeInstrumentNode>();
    factory.AddKernel<RangeMeasurer>();
}

// Each call builds and fills a separate factory; none is kept here, so the returned pointer is
// what holds it alive.
std::shared_ptr<KernelFactory> MakeKernelFactory()
{
    auto factory = std::make_shared<KernelFactory>();
    RegisterNodeTypes(*factory);
    return factory;
}

} // namespace Varnel::Graph
