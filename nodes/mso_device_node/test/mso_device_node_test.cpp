/*
 * Runs the MSO device node inside a graph with simulated devices and checks what it answers, what
 * it holds and what it gives back. Requests go in as JSON through Send or SendError, while the
 * node's API object shows the same device from the side of an instrument node. The manager is
 * asked directly whether a device is free, which confirms releases independently of the node's
 * replies. A test first adds a simulated MSO and has the node acquire it; most other requests fail
 * until then.
 */
#include "mso_device_node/mso_device_node.h"

#include "mso_device_node_testing/mso_graph_test.h"

#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "node_types/node_types.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

constexpr const char* kDeviceNode = "Varnel::Graph::MsoDeviceNode";
// The one text expected from each request that needs a device, so a single comparison serves them
// all.
constexpr const char* kNoDevice = "No MSO device is acquired";

// Callback counts of one API.
struct CallbackCounts {
    // The callbacks capture this, so the object has to stay where it was built; its atomic members
    // already rule out copying.
    explicit CallbackCounts(MsoDeviceNodeApi& api)
        : mAcquiredRegistration(api.RegisterDeviceAcquiredCallback([this] { ++mAcquired; })),
          mReleasedRegistration(api.RegisterDeviceReleasedCallback([this] { ++mReleased; }))
    {
    }
    std::atomic<int> mAcquired{0};
    std::atomic<int> mReleased{0};
    // Declared after the counters on purpose: members are initialized in declaration order and
    // destroyed in reverse, so the counters are zero before a callback is registered and still
    // exist while the handles are destroyed.
    RegistrationHandle mAcquiredRegistration;
    RegistrationHandle mReleasedRegistration;
};

class MsoDeviceNodeTest : public MsoGraphTest {
protected:
    // Adds the node but acquires nothing, so each test starts without a device. The API is fetched
    // once and kept, which also keeps it alive after the node is removed.
    MsoDeviceNodeTest()
    {
        mNode = AddNode("mso", kDeviceNode);
        mApi = mGraph->GetApi<MsoDeviceNodeApi>(mNode);
    }

    // The outcome of an instrument access, and whether the device lock was
    // free while the function ran.
    template <typename T>
    std::pair<MsoError, bool> Access(uint8_t instrumentId)
    {
        MsoError outcome = MsoError::NoError;
        bool lockFree = false;
        // The locals are captured by reference and returned straight after the call, so this
        // relies on WithInstrument running the function before it returns, for failures as well as
        // for success.
        mApi->WithInstrument<T>(instrumentId, [&](MsoError error, T* instrument) {
            outcome = error;
            // A null instrument and an error have to come together: never a pointer with an error,
            // never null with NoError.
            EXPECT_EQ(instrument == nullptr, error != MsoError::NoError);
            // This line also runs when the outcome is NoDevice, so mDevice must stay valid to
            // dereference even while no device is acquired.
            lockFree = mApi->mDevice->mMutex.try_lock();
            // A lock that was obtained is given back at once, or later accesses would find it
            // taken.
            if (lockFree) {
                mApi->mDevice->mMutex.unlock();
            }
        });
        return {outcome, lockFree};
    }

    // Whether the manager hands the device out again (then gives it back).
    bool Acquirable(DeviceInstanceId id)
    {
        // The acquired device is a temporary, gone when the return statement ends, so asking does
        // not keep it. A refusal may come as an empty result or as an exception, and both count as
        // not acquirable.
        try {
            return mManager->AcquireDeviceById(id).has_value();
        } catch (const std::exception&) {
            return false;
        }
    }

    // The oscilloscope sits at index 0, and simulated probes take the indexes from 1 up. The
    // lookup does not go through the node, so it also works for a device the node has released.
    uint8_t ScopeId(DeviceInstanceId id) const { return MsoOf(id)->GetInstruments()[0]->mId; }

    // The port is an int so that values such as 257 reach the JSON unchanged and are refused by
    // the reader, not altered here. Doubled braces are literal braces to fmt.
    static std::string AddJson(int port, const char* type = "DigitalProbe")
    {
        return fmt::format(R"({{"type":"Varnel::Graph::AddSimulatedInstrumentRequest","portNumber":{},"instrumentType":"{}"}})",
                           port, type);
    }

    uint64_t mNode = 0;
    std::shared_ptr<MsoDeviceNodeApi> mApi;
};

TEST_F(MsoDeviceNodeTest, BothMsoNodeTypesComeFromTheFactory)
{
    // Asks the factory directly, without a graph, so a missing registration shows up here and not
    // as a failure to add a node.
    auto factory = MakeKernelFactory();
    for (const char* type : {kDeviceNode, "Varnel::Graph::MsoLogicAnalyzerInstrumentNode"}) {
        SCOPED_TRACE(type);
        auto kernel = factory->CreateKernel(type);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(*kernel->GetTypeId(), type);
    }
}

// Acquisition in sequence: every outcome, which device is held afterwards,
// and which notifications ran.
TEST_F(MsoDeviceNodeTest, AcquisitionCases)
{
    const DeviceInstanceId a = AddSimulatedMso(123456);
    const DeviceInstanceId b = AddSimulatedMso(234567);
    const DeviceInstanceId kavro = mManager->AddFakeDevice(UsbDeviceId{801}, DeviceType::Kavro8);
    const DeviceInstanceId unknown{4242};
    // The counts run through the whole sequence and are never reset, so each expected number
    // includes the steps before it.
    CallbackCounts counts(*mApi);
    const std::string ok = R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"NoError"})";
    const std::string invalid = R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"InvalidDeviceInstanceId"})";

    // An unknown id is an ordinary reply with an error value, not a failed request, and with
    // nothing held before it neither callback runs.
    EXPECT_EQ(Send(mNode, AcquireJson(unknown)), invalid);
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(0).first, MsoError::NoDevice);
    EXPECT_EQ(counts.mAcquired + counts.mReleased, 0);

    EXPECT_EQ(Send(mNode, AcquireJson(a)), ok);
    EXPECT_EQ(counts.mAcquired, 1);
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(a)).first, MsoError::NoError);

    // Asking for the device already held is refused before anything is given up: the scope stays
    // reachable and the manager still has nothing to hand out.
    EXPECT_EQ(SendError(mNode, AcquireJson(a)), "device is already acquired");
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(a)).first, MsoError::NoError);
    EXPECT_FALSE(Acquirable(a));

    // Swapping: A goes back to the manager, B is held.
    EXPECT_EQ(Send(mNode, AcquireJson(b)), ok);
    // A swap notifies both ways: acquired goes from 1 to 2 and released from 0 to 1.
    EXPECT_EQ(counts.mAcquired, 2);
    EXPECT_EQ(counts.mReleased, 1);
    EXPECT_TRUE(Acquirable(a));
    EXPECT_FALSE(Acquirable(b));

    // An unknown id gives B up too.
    EXPECT_EQ(Send(mNode, AcquireJson(unknown)), invalid);
    // The old device is let go although no new one arrives, so released rises to 2 while acquired
    // stays at 2.
    EXPECT_EQ(counts.mReleased, 2);
    EXPECT_TRUE(Acquirable(b));
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(b)).first, MsoError::NoDevice);

    // A device of the wrong type is a failed request, unlike the unknown id. It must end up back
    // at the manager, and no acquired callback may run for it.
    EXPECT_EQ(SendError(mNode, AcquireJson(kavro)), "Invalid device type");
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(a)).first, MsoError::NoDevice);
    EXPECT_TRUE(Acquirable(kavro));
    EXPECT_EQ(counts.mAcquired, 2);

    // Release: nothing held does nothing; a held device goes once.
    const std::string release = R"({"type":"Varnel::Graph::ReleaseDeviceRequest"})";
    EXPECT_EQ(Send(mNode, release), "");
    EXPECT_EQ(counts.mReleased, 2);
    EXPECT_EQ(Send(mNode, AcquireJson(a)), ok);
    EXPECT_EQ(Send(mNode, release), "");
    // The release with nothing held left the count at 2, so this one step to 3 belongs to the
    // device that was really held.
    EXPECT_EQ(counts.mReleased, 3);
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(a)).first, MsoError::NoDevice);
    EXPECT_TRUE(Acquirable(a));
}

TEST_F(MsoDeviceNodeTest, EveryDeviceRequestNeedsAnAcquiredDevice)
{
    const DeviceInstanceId a = AddSimulatedMso(123456);
    // Acquiring and releasing first puts the node in the state after a release, where a leftover
    // reference to the old device would show, and not just in its initial state.
    ASSERT_EQ(Send(mNode, AcquireJson(a)).find("NoError") != std::string::npos, true);
    ASSERT_EQ(Send(mNode, R"({"type":"Varnel::Graph::ReleaseDeviceRequest"})"), "");
    // All of these are well formed, with a non-empty offset list, so the missing device is the
    // reason left for refusing them.
    const std::vector<std::string> requests{
        AddJson(1),
        R"({"type":"Varnel::Graph::RemoveSimulatedInstrumentRequest","instrumentId":1})",
        R"({"type":"Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest","offsets":[{"channelIndex":0,"configNumber":1,"offsetVolts":0.1}]})",
        R"({"type":"Varnel::Graph::ClearMsoDcCalibrationOffsetsRequest"})",
        R"({"type":"Varnel::Graph::DumpFpgaRegisters"})",
        R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":{"type":"MsoDebug_ForceFault"}})",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(SendError(mNode, request), kNoDevice);
    }
    // Sent as an object because the node lists no JSON converter for this request.
    EXPECT_EQ(SendErrorOf(mNode, std::make_unique<TestErrorRequest>()), kNoDevice);
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(a)).first, MsoError::NoDevice);
    // A request the node has nothing to do with is refused, the process lives.
    EXPECT_EQ(SendError(mNode, R"({"type":"Varnel::Graph::ConnectToInstrument","instrumentId":3})"),
              "ConnectToInstrument is not handled by the MSO device node");
    // After all these refusals the node still processes messages and can acquire the same device
    // again.
    EXPECT_EQ(Send(mNode, AcquireJson(a)), R"({"type":"Varnel::Graph::AcquireMsoDeviceResult","error":"NoError"})");
}

TEST_F(MsoDeviceNodeTest, SimulatedInstrumentsAreAddedAndRemovedByTheirIds)
{
    const DeviceInstanceId a = AddSimulatedMso(123456);
    ASSERT_NE(Send(mNode, AcquireJson(a)).find("NoError"), std::string::npos);

    const std::string added = Send(mNode, AddJson(1));
    // Port 1 lands at index 1. The id is read from the device, since a port number and an
    // instrument id are different things.
    const uint8_t id = MsoOf(a)->GetInstruments()[1]->mId;
    EXPECT_EQ(added, fmt::format(R"({{"type":"Varnel::Graph::AddSimulatedInstrumentResult","id":{}}})", id));
    // The second value is false because the device lock is held while the function runs, and that
    // is so for an instrument of the wrong type too.
    EXPECT_EQ(Access<MsoLogicAnalyzerInstrument>(id), std::make_pair(MsoError::NoError, false));
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(id), std::make_pair(MsoError::InvalidInstrumentType, false));
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(ScopeId(a)).first, MsoError::NoError);

    struct Refusal {
        const char* mName;
        std::string mRequest;
        const char* mError;
    };
    // The usable ports are 1 to 5: 0 and 6 are refused here, while 1 and 5 are accepted in this
    // test. The id 200 fits a uint8_t and gets as far as the device, whereas port 257 already
    // fails in the JSON reader.
    const Refusal refusals[] = {
        {"port 1 again", AddJson(1), "Instrument index is already occupied"},
        {"port 0", AddJson(0), "fake instruments only supported on instrument indexes >= 1."},
        {"port 6", AddJson(6), "fake instruments only supported on instrument indexes >= 1."},
        {"oscilloscope", AddJson(2, "Oscilloscope"), "Unknown or unsupported fake device type"},
        {"port 257", AddJson(257), "json value is not an IsRapidJsonType<unsigned char>. It's a Number"},
        {"removal of 200", R"({"type":"Varnel::Graph::RemoveSimulatedInstrumentRequest","instrumentId":200})",
         "Tried to remove instrument that does not exist"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.mName);
        std::string error;
        // Refusals by the node come back as text from SendError, but a message that cannot be read
        // throws before it is sent. Both end up in the same string.
        try {
            error = SendError(mNode, refusal.mRequest);
        } catch (const std::exception& readFailure) {
            error = readFailure.what();  // refused while reading the JSON
            // Keeps the part before the first ":\n". Without that separator find returns npos, and
            // substr then keeps the whole text.
            error = error.substr(0, error.find(":\n"));
        }
        EXPECT_EQ(error, refusal.mError);
    }
    // The refused oscilloscope on port 2 must not leave a half-added instrument at its index.
    EXPECT_FALSE(MsoOf(a)->GetInstruments()[2].has_value());

    EXPECT_EQ(Send(mNode, fmt::format(R"({{"type":"Varnel::Graph::RemoveSimulatedInstrumentRequest","instrumentId":{}}})", id)),
              "");
    // The function of an access that finds nothing runs without the lock.
    EXPECT_EQ(Access<MsoLogicAnalyzerInstrument>(id), std::make_pair(MsoError::InvalidInstrumentId, true));
    // The node is still serving.
    EXPECT_NE(Send(mNode, AddJson(5, "DiffDigitalProbe")).find("AddSimulatedInstrumentResult"), std::string::npos);
}

TEST_F(MsoDeviceNodeTest, DcOffsetsAreStoredAndClearedInTheDeviceFile)
{
    const DeviceInstanceId a = AddSimulatedMso(123456);
    ASSERT_NE(Send(mNode, AcquireJson(a)).find("NoError"), std::string::npos);
    const std::filesystem::path folder = mFolder.Path() / "mso-dc-offsets";
    // Looks at the folder anew on each call. The check for existence matters because
    // directory_iterator throws on a missing folder, and nothing has been stored at the first
    // call.
    const auto files = [&] {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                found.push_back(entry.path().filename());
            }
        }
        return found;
    };

    // The converter accepts an empty list, so this refusal comes from behind it, and it must not
    // leave a file.
    EXPECT_EQ(SendError(mNode, R"({"type":"Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest","offsets":[]})"),
              "No MSO DC calibration offsets were provided");
    EXPECT_TRUE(files().empty());

    EXPECT_EQ(Send(mNode, R"({"type":"Varnel::Graph::ApplyMsoDcCalibrationOffsetsRequest","offsets":[
                               {"channelIndex":1,"configNumber":5,"offsetVolts":0.01}]})"),
              "");
    EXPECT_EQ(files(), (std::vector<std::filesystem::path>{"F3456.json"}));
    // Storing the file also marks the change as pending on the device; clearing below removes the
    // file and turns the mark to Cleared.
    EXPECT_EQ(MsoOf(a)->GetDcCalibrationState().mPendingChange, MsoDcCalibrationPendingChange::Updated);

    EXPECT_EQ(Send(mNode, R"({"type":"Varnel::Graph::ClearMsoDcCalibrationOffsetsRequest"})"), "");
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(MsoOf(a)->GetDcCalibrationState().mPendingChange, MsoDcCalibrationPendingChange::Cleared);
}

// The device's error path: the sender gets the DeviceError, and once the
// device has handled it, its interface is closed.
TEST_F(MsoDeviceNodeTest, TestErrorPutsTheDeviceInItsErrorState)
{
    const DeviceInstanceId a = AddSimulatedMso(123456);
    ASSERT_NE(Send(mNode, AcquireJson(a)).find("NoError"), std::string::npos);
    EXPECT_EQ(SendErrorOf(mNode, std::make_unique<TestErrorRequest>()), "Test");
    // The reply can reach the sender before the device has changed state, so the test waits before
    // it relies on the error state.
    ASSERT_TRUE(WaitUntil([&] { return std::holds_alternative<DSError>(MsoOf(a)->GetDeviceState()); }));
    // The text differs from kNoDevice: a device in its error state is still held by the node, but
    // its interface can no longer be used.
    EXPECT_EQ(SendError(mNode, R"({"type":"Varnel::Graph::DumpFpgaRegisters"})"),
              "Cannot use interface, MsoDevice is in error state.");
}

// An instrument node that keeps the API after the device node went finds no
// device, and the device is free again.
TEST_F(MsoDeviceNodeTest, AnApiThatOutlivesItsNodeReportsNoDevice)
{
    const DeviceInstanceId a = AddSimulatedMso(123456);
    ASSERT_NE(Send(mNode, AcquireJson(a)).find("NoError"), std::string::npos);
    // A valid id taken while the device is held, so the NoDevice below cannot be blamed on a wrong
    // id.
    const uint8_t scope = ScopeId(a);
    mGraph->RemoveNode(mNode);
    // Waits, since the device may become free some time after RemoveNode returns. The API held by
    // the fixture must not keep it acquired.
    ASSERT_TRUE(WaitUntil([&] { return Acquirable(a); }));
    EXPECT_EQ(Access<MsoOscilloscopeInstrument>(scope).first, MsoError::NoDevice);
}

} // namespace
} // namespace Varnel::Graph
