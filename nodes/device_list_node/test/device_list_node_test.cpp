/*
 * Runs the device list node in a real graph against a devices manager whose devices are fakes or
 * simulated. A test adds the node, waits until it reports ready, then changes the manager or a
 * device or sends the node a request, and checks the state the node publishes. Publishing may lag
 * behind the change, so the tests poll for a condition before they compare details. The manager
 * must be fetched after the node is ready, because starting the node replaces the provider's
 * earlier manager. A second fixture swaps the fake driver factory for the program's own to get
 * simulated MSOs.
 */
#include "device_list_node/device_list_node.h"

#include "devices_manager_testing/fake_drivers.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "mso_device/device/mso_device.h"
#include "node_types/node_types.h"
#include "test_support/json_test_util.h"
#include "test_support/wait.h"

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// AddNode selects the node class by this string, so it must match the registered type name
// exactly.
constexpr const char* kNodeType = "Varnel::Graph::DeviceListNode";

class DeviceListNodeTest : public ::testing::Test {
protected:
    DeviceListNodeTest()
    {
        // The data collection manager and the provider receive the injector in their constructors,
        // so whatever they look up there has to be added before them.
        mInjector.Add(mExecutors);
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DataCollectionManager>(mInjector));
        mInjector.Add(MakeKernelFactory());
        mInjector.Add(mFactory);
        mProvider = std::make_shared<DevicesManagerProvider>(mInjector, 0);
        mInjector.Add(mProvider);
    }

    // The graph goes first, while the provider, the injector and the executors it was built with
    // still exist. Because mGraph is declared last, the order of member destruction agrees with
    // this.
    ~DeviceListNodeTest() override { mGraph.reset(); }

    // Each call replaces the graph, so a node id from an earlier call must not be used afterwards.
    uint64_t AddListNode()
    {
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        return mGraph->AddNode("devices", kNodeType);
    }

    std::shared_ptr<const DeviceListState> State(uint64_t node)
    {
        // Gives null when the node has no state or one of another type. Otherwise the returned
        // pointer keeps that snapshot alive even after the node publishes a newer one.
        return std::dynamic_pointer_cast<const DeviceListState>(mGraph->GetNodeState(node).state);
    }

    // Waits until the published state satisfies `predicate`.
    bool WaitForState(uint64_t node, const std::function<bool(const DeviceListState&)>& predicate)
    {
        // A fresh snapshot is taken on each poll, and a null one counts as not satisfied. The
        // snapshot that passed is not handed back, so a later State() call may return a newer one.
        return WaitUntil([&] {
            auto state = State(node);
            return state && predicate(*state);
        });
    }

    // Keeps the list order, so comparing the result with an expected vector checks the order of
    // the devices as well as their ids.
    static std::vector<uint64_t> Serials(const DeviceListState& state)
    {
        std::vector<uint64_t> serials;
        for (const ConnectedDevice& entry : state.mConnectedDevices) {
            serials.push_back(entry.mDeviceId);
        }
        return serials;
    }

    uint64_t Ready()
    {
        const uint64_t node = AddListNode();
        // ASSERT_TRUE needs a function returning void, so a failed wait is recorded here but the
        // caller carries on.
        EXPECT_TRUE(WaitForState(node, [](const DeviceListState& s) { return s.ready; }));
        return node;
    }

    std::shared_ptr<DefaultTaskExecutorProvider> mExecutors = std::make_shared<DefaultTaskExecutorProvider>();
    std::shared_ptr<FakeDriverFactory> mFactory = std::make_shared<FakeDriverFactory>();
    std::shared_ptr<DevicesManagerProvider> mProvider;
    DependencyInjector mInjector;
    std::unique_ptr<Graph> mGraph;
};

// The node is built outside any graph, so this is the state it holds before it has been
// initialized.
TEST_F(DeviceListNodeTest, NewNodeReportsAnEmptyUnreadyList)
{
    DeviceListNode node;
    auto state = std::dynamic_pointer_cast<const DeviceListState>(node.GetState());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->mConnectedDevices.empty());
    EXPECT_FALSE(state->lastConnectionError.has_value());
    EXPECT_FALSE(state->overrideUsb2PowerLimit);
    EXPECT_FALSE(state->ready);
}

TEST_F(DeviceListNodeTest, ReadyOnlyOnceTheStandardSetIsListed)
{
    // A device the previous manager knew is not carried over.
    auto previous = mProvider->GetDevicesManager();
    previous->AddFakeDevice(UsbDeviceId{42}, DeviceType::Kavro);

    const uint64_t node = Ready();
    // The snapshot is held in a local because `first` below refers into it.
    auto state = State(node);
    // These are the three standard devices, in list order a Kavro 8, a Kavro Pro 8 and a Kavro Pro
    // 16. Device 42 of the earlier manager is missing.
    EXPECT_EQ(Serials(*state), (std::vector<uint64_t>{1000003, 1000004, 1000001}));
    const ConnectedDevice& first = state->mConnectedDevices.front();
    // Instance ids start at 1000 again in the new manager, although the earlier one had already
    // added a device. Other tests rely on this when they name 1000, 1001 and 1002 directly.
    EXPECT_EQ(first.mDeviceInstanceId, DeviceInstanceId{1000});
    EXPECT_EQ(first.mDeviceType, DeviceType::Kavro8);
    EXPECT_EQ(first.mName, "Kavro 8");
    EXPECT_TRUE(first.mIsSimulation);
    EXPECT_TRUE(std::holds_alternative<DSReady>(first.mState));
    EXPECT_FALSE(first.mHardwareRevision.has_value());
    // Starting the node made the provider hold a different manager, which is why a pointer taken
    // before Ready() is of no use for later changes.
    EXPECT_NE(mProvider->GetDevicesManager(), previous);
}

TEST_F(DeviceListNodeTest, ListFollowsTheManagerAndDeviceStates)
{
    const uint64_t node = Ready();
    // Fetched after Ready(), so this is the manager the node is following.
    auto manager = mProvider->GetDevicesManager();
    const DeviceInstanceId added = manager->AddFakeDevice(UsbDeviceId{9}, DeviceType::Kavro4);
    // Three standard devices plus the added one make four. The new entry goes to the end, which is
    // why the checks below use back().
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) { return s.mConnectedDevices.size() == 4; }));

    auto& device = dynamic_cast<FakeDevice&>(*manager->GetDevices().at(added));
    device.ChangeState(DSError{"cable pulled"});
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) {
        return std::holds_alternative<DSError>(s.mConnectedDevices.back().mState);
    }));
    EXPECT_EQ(std::get<DSError>(State(node)->mConnectedDevices.back().mState).mErrorMessage, "cable pulled");

    // Removal keeps the others in order.
    manager->RemoveFakeDataDevice(DeviceId{1000004, DeviceType::KavroPro8});
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) { return s.mConnectedDevices.size() == 3; }));
    // The list was 1000003, 1000004, 1000001, 9. Taking out the second entry closes the gap
    // without moving the failed device 9 from the end.
    EXPECT_EQ(Serials(*State(node)), (std::vector<uint64_t>{1000003, 1000001, 9}));
}

TEST_F(DeviceListNodeTest, ConnectionErrorsCountFromZero)
{
    const uint64_t node = Ready();
    auto manager = mProvider->GetDevicesManager();
    manager->GetConnectionErrorCallbacks()->InvokeCallbacks(ConnectionError::PermissionsFailed);
    // The same error is reported twice on purpose. The first report gets id 0 and the second id 1,
    // so waiting for id 1 shows both that counting starts at zero and that a repeated error gets a
    // new id.
    manager->GetConnectionErrorCallbacks()->InvokeCallbacks(ConnectionError::PermissionsFailed);
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) {
        return s.lastConnectionError && s.lastConnectionError->id == 1;
    }));
    EXPECT_EQ(State(node)->lastConnectionError->error, ConnectionError::PermissionsFailed);
}

TEST_F(DeviceListNodeTest, SimulationActions)
{
    const uint64_t node = Ready();
    AddSimulationDevice add;
    add.deviceId = 77;
    // The request has no separate device type; the entry's type follows from the kind of config
    // chosen here.
    add.config = SimulationDeviceConfig::KavroPro16{};
    mGraph->SendRequestSync(node, add);
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) { return s.mConnectedDevices.size() == 4; }));
    const ConnectedDevice& entry = State(node)->mConnectedDevices.back();
    EXPECT_EQ(entry.mDeviceId, 77u);
    EXPECT_EQ(entry.mDeviceType, DeviceType::KavroPro16);
    EXPECT_TRUE(entry.mIsSimulation);

    // Sending the same request again collides on number and type together, which the message shows
    // as `77/KavroPro16`. An error raised while the request is handled comes back to the caller of
    // SendRequestSync.
    EXPECT_EQ(CaptureFailure([&] { mGraph->SendRequestSync(node, add); }),
              VarnelError("Can not add fake device, device_id `77/KavroPro16` already exists."));

    // Removal names the device by number alone, without a type. An unknown number such as 123 is
    // an error, unlike an unknown instance id in a firmware update request, which is ignored.
    RemoveSimulationDevice remove;
    remove.deviceId = 77;
    mGraph->SendRequestSync(node, remove);
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) { return s.mConnectedDevices.size() == 3; }));
    remove.deviceId = 123;
    EXPECT_EQ(CaptureFailure([&] { mGraph->SendRequestSync(node, remove); }), RuntimeError("device not found"));
}

TEST_F(DeviceListNodeTest, OverrideIsPublishedAndReachesPro16)
{
    const uint64_t node = Ready();
    SetOverrideUsb2PowerLimit action;
    action.overrideUsb2PowerLimit = true;
    mGraph->SendRequestSync(node, action);
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) { return s.overrideUsb2PowerLimit; }));
    auto devices = mProvider->GetDevicesManager()->GetDevices();
    // The flag in the published state is set for the whole list, but of these two devices only the
    // Pro 16 is told about it.
    EXPECT_TRUE(dynamic_cast<FakeDevice&>(*devices.at(DeviceInstanceId{1002})).mOverride);   // KavroPro16
    EXPECT_FALSE(dynamic_cast<FakeDevice&>(*devices.at(DeviceInstanceId{1001})).mOverride);  // KavroPro8

    // The same value again still publishes.
    const uint64_t version = mGraph->GetNodeState(node).version;
    mGraph->SendRequestSync(node, action);
    EXPECT_TRUE(WaitUntil([&] { return mGraph->GetNodeState(node).version > version; }));
}

TEST_F(DeviceListNodeTest, FirmwareUpdateGoesToMsoOnly)
{
    const uint64_t node = Ready();
    auto manager = mProvider->GetDevicesManager();
    const DeviceInstanceId msoId = manager->AddFakeDevice(UsbDeviceId{5}, DeviceType::Mso);
    // The reference stays usable because the manager keeps the device in its list for the rest of
    // the test.
    auto& mso = dynamic_cast<FakeDevice&>(*manager->GetDevices().at(msoId));

    StartMsoFirmwareUpdate update;
    update.instanceId = DeviceInstanceId{4242};  // unknown: nothing happens
    mGraph->SendRequestSync(node, update);
    update.instanceId = DeviceInstanceId{1000};  // a Kavro 8
    EXPECT_EQ(CaptureFailure([&] { mGraph->SendRequestSync(node, update); }),
              RuntimeError("Tried to start firmware upgrade for a non-MSO device"));
    // Checked before the valid request, to show that neither the unknown id nor the Kavro 8
    // started an update on the MSO.
    EXPECT_FALSE(mso.mFirmwareUpdateStarted);
    update.instanceId = msoId;
    mGraph->SendRequestSync(node, update);
    // No polling is needed here, since the device has been told by the time SendRequestSync
    // returns.
    EXPECT_TRUE(mso.mFirmwareUpdateStarted);
}

// The program's driver factory builds simulated MSOs; their entry carries
// the MSO block and the statistics refresh fills it.
class DeviceListNodeMsoTest : public DeviceListNodeTest {
protected:
    DeviceListNodeMsoTest()
    {
        // The base constructor has already registered the fake factory and a provider built with
        // it. Both are removed, and a new provider is built once the real factory is in place, so
        // that its managers create simulated MSOs.
        mInjector.Remove<DeviceDriverFactory>();
        mInjector.Remove<DevicesManagerProvider>();
        mInjector.Add(std::make_shared<KavroDriverFactory>());
        mProvider = std::make_shared<DevicesManagerProvider>(mInjector, 0);
        mInjector.Add(mProvider);
        // The history belongs to the class and not to one device, so it would carry over between
        // tests. It is reset on entry here and again in the destructor.
        MsoDevice::ResetConnectionHistory();
    }
    ~DeviceListNodeMsoTest() override { MsoDevice::ResetConnectionHistory(); }

    // Looks an entry up by number instead of position and returns null if there is none. The
    // pointer refers into the given state and is valid only while that snapshot lives. Being
    // static, it can be called from lambdas that capture nothing.
    static const ConnectedDevice* Find(const DeviceListState& state, uint64_t deviceId)
    {
        for (const ConnectedDevice& entry : state.mConnectedDevices) {
            if (entry.mDeviceId == deviceId) {
                return &entry;
            }
        }
        return nullptr;
    }
};

TEST_F(DeviceListNodeMsoTest, SimulatedMsoEntryIsReadyWithItsBlockAndRefreshedStatistics)
{
    const uint64_t node = Ready();
    auto manager = mProvider->GetDevicesManager();
    const DeviceInstanceId id = manager->AddFakeDevice(UsbDeviceId{123456}, SimulationDeviceConfig::Mso{});
    // Ready alone is not enough: the wait also covers the statistics value, so the comparison of
    // the whole block below does not run before the refresh has filled it.
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) {
        const ConnectedDevice* entry = Find(s, 123456);
        return entry != nullptr && std::holds_alternative<DSReady>(entry->mState) && entry->mExtraInfo &&
               entry->mExtraInfo->mStats.mTransfersReceived == -1;
    }));
    const auto state = State(node);
    const ConnectedDevice& entry = *Find(*state, 123456);
    EXPECT_EQ(entry.mDeviceType, DeviceType::Mso);
    EXPECT_TRUE(entry.mIsSimulation);
    EXPECT_FALSE(entry.mHasLimitedBandwidth);
    EXPECT_FALSE(entry.mHardwareRevision.has_value());
    EXPECT_TRUE(entry.mDataSources.empty());
    const MsoExtraInfo& info = *entry.mExtraInfo;
    EXPECT_EQ(info.mMsoState.mValue, MsoErrorState::Variant(MsoErrorState::MsoStateReady{MsoErrorState::MsoReady{}}));
    EXPECT_EQ(info.mDeviceMetadata.mSerial, "F3456");
    EXPECT_EQ(info.mDeviceMetadata.mBoardId, 16962U);
    EXPECT_EQ(info.mAfeMetadata.mMetadataVersion, MsoAfeMetadataVersion::Cal2);
    EXPECT_EQ(info.mAfeMetadata.mBoardRevision, MsoAfeBoardRevision::Rev01);
    EXPECT_EQ(info.mAfeMetadata.mBoardId, 1000U);
    EXPECT_EQ(info.mAfeMetadata.mAfeFsRange, 40960);
    EXPECT_EQ(info.mAfeMetadata.mTargetTemperature, 50.0F);
    EXPECT_EQ(info.mDeviceConstants, GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms));
    EXPECT_EQ(info.mFirmwareVersion, "0.0.0");  // no firmware on a simulated device
    ASSERT_TRUE(info.mInstruments[0].has_value());
    EXPECT_EQ(info.mInstruments[0]->mType, MsoInstrumentType::Oscilloscope);
    // A simulated MSO uses the first port only; ports 1 to 5 stay empty.
    for (std::size_t i = 1; i < info.mInstruments.size(); ++i) {
        EXPECT_FALSE(info.mInstruments[i].has_value());
    }
    // The expected value changes two counters and leaves the rest at their defaults, so the
    // comparison also covers every other statistic that equality takes into account.
    MsoStreamStatistics stats;
    stats.mTransfersReceived = -1;
    stats.mInterruptTransfersReceived = -1;
    EXPECT_EQ(info.mStats, stats);

    // Device settings exist for logic analyzers only, so asking for those of an MSO fails although
    // the id is valid.
    EXPECT_EQ(CaptureFailure([&] { (void)manager->GetDeviceSettings(id); }),
              VarnelError("getting device settings for a non-LogicAnalyzerDevice"));

    // The refresh publishes while the MSO lives.
    const uint64_t version = mGraph->GetNodeState(node).version;
    // The test changes nothing between the two readings, so a higher version can only come from
    // the node's own periodic refresh.
    EXPECT_TRUE(WaitUntil([&] { return mGraph->GetNodeState(node).version > version; }));
}

// A device failure reaches the entry through the state callback (the MSO
// state is read from the device), and an instrument callback refreshes the
// ports, which now carry the oscilloscope's error.
TEST_F(DeviceListNodeMsoTest, DeviceFailureAndInstrumentCallbacksUpdateTheEntry)
{
    const uint64_t node = Ready();
    auto manager = mProvider->GetDevicesManager();
    const DeviceInstanceId id = manager->AddFakeDevice(UsbDeviceId{123456}, SimulationDeviceConfig::Mso{});
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) {
        const ConnectedDevice* entry = Find(s, 123456);
        return entry != nullptr && std::holds_alternative<DSReady>(entry->mState);
    }));
    auto mso = std::dynamic_pointer_cast<MsoDevice>(manager->GetDevices().at(id));
    ASSERT_NE(mso, nullptr);
    // WithInterface passes the error on to its caller, hence the expected throw, and the device
    // also records the failure. The node then shows it in two places: the entry's state and the
    // MSO state inside its block.
    EXPECT_THROW(mso->WithInterface([](MsoDeviceInterface&) { throw DeviceError("gone"); }), DeviceError);
    ASSERT_TRUE(WaitForState(node, [](const DeviceListState& s) {
        const ConnectedDevice* entry = Find(s, 123456);
        return entry != nullptr && std::holds_alternative<DSError>(entry->mState) &&
               std::holds_alternative<MsoErrorState::MsoStateError>(entry->mExtraInfo->mMsoState.mValue);
    }));
    // The failure has changed the entry but not the ports, so the error found further down must
    // come from the instrument callback.
    EXPECT_FALSE(State(node)->mConnectedDevices.back().mExtraInfo->mInstruments[0]->mError.has_value());

    // Invoked by hand to make the node read the ports again, at which point the oscilloscope
    // reports the device error.
    mso->GetInstrumentErrorCallbacks()->InvokeCallbacks(0);
    EXPECT_TRUE(WaitForState(node, [](const DeviceListState& s) {
        const ConnectedDevice* entry = Find(s, 123456);
        return entry != nullptr && entry->mExtraInfo->mInstruments[0]->mError ==
                                       MsoInstrumentError{MsoInstrumentErrorType::MsoDeviceError, ""};
    }));
}

TEST_F(DeviceListNodeTest, InitializeNeedsTheDevicesManagerProvider)
{
    // Works on a copy, so taking the provider out does not affect the injector of the fixture.
    DependencyInjector injector = mInjector.Clone();
    injector.Remove<DevicesManagerProvider>();
    Graph graph(injector, nullptr);
    EXPECT_EQ(CaptureFailure([&] { (void)graph.AddNode("devices", kNodeType); }),
              VarnelError("Unable to obtain desired interface"));
}

} // namespace
} // namespace Varnel::Graph
