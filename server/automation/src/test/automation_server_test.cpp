#include "automation_server/automation_server.h"

#include "automation_app/app.h"
#include "devices_manager/devices_manager.h"
#include "varnel_base/device_type.h"
#include "varnel_base/varnel_log.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <varnel/grpc/varnel.grpc.pb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace api = ::varnel::automation;

constexpr auto kCallDeadline = std::chrono::seconds(30);

// An in-process server without USB scanning (the three simulated devices
// only) and a client of it.
class AutomationServerCallsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLogger(nullptr, false); }

    void SetUp() override
    {
        AutomationServer::Options options;
        options.mPort = 0;
        options.mUsbScanning = false;
        mServer = std::make_unique<AutomationServer>(options);
        mServer->Start();
        mStub = NewStub();
    }

    [[nodiscard]] std::unique_ptr<api::Manager::Stub> NewStub() const
    {
        return api::Manager::NewStub(grpc::CreateChannel(fmt::format("127.0.0.1:{}", mServer->Port()),
                                                         grpc::InsecureChannelCredentials()));
    }

    static grpc::Status GetDevices(api::Manager::Stub& stub, bool includeSimulation, api::GetDevicesReply& reply)
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
        api::GetDevicesRequest request;
        request.set_include_simulation_devices(includeSimulation);
        return stub.GetDevices(&context, request, &reply);
    }

    // The listed device ids, in order.
    std::vector<std::string> ListedIds(bool includeSimulation)
    {
        api::GetDevicesReply reply;
        const grpc::Status status = GetDevices(*mStub, includeSimulation, reply);
        EXPECT_TRUE(status.ok()) << status.error_message();
        std::vector<std::string> ids;
        for (const api::Device& device : reply.devices()) {
            ids.push_back(device.device_id());
        }
        return ids;
    }

    DevicesManager& Devices() { return *mServer->GetApp().GetDevicesManager(); }

    std::unique_ptr<AutomationServer> mServer;
    std::unique_ptr<api::Manager::Stub> mStub;
};

// The list is read from the devices as they are at the call: a device added
// or removed since the last call shows at once.
TEST_F(AutomationServerCallsTest, GetDevicesFollowsDevicesAddedAndRemoved)
{
    EXPECT_EQ(ListedIds(true), (std::vector<std::string>{"F4243", "F4244", "F4241"}));
    EXPECT_TRUE(ListedIds(false).empty());

    (void)Devices().AddFakeDevice(UsbDeviceId{0xABC}, DeviceType::Kavro4);
    api::GetDevicesReply reply;
    ASSERT_TRUE(GetDevices(*mStub, false, reply).ok());
    ASSERT_EQ(reply.devices_size(), 1);
    EXPECT_EQ(reply.devices(0).device_id(), "ABC");
    EXPECT_EQ(static_cast<int>(reply.devices(0).device_type()), 2);
    EXPECT_FALSE(reply.devices(0).is_simulation());
    EXPECT_EQ(ListedIds(true), (std::vector<std::string>{"F4243", "F4244", "F4241", "ABC"}));

    Devices().RemoveFakeDataDevice(DeviceId{0xABC, DeviceType::Kavro4});
    EXPECT_TRUE(ListedIds(false).empty());
    EXPECT_EQ(ListedIds(true), (std::vector<std::string>{"F4243", "F4244", "F4241"}));
}

// GetDevices needs nothing of the App thread: it answers while App work
// holds that thread.
TEST_F(AutomationServerCallsTest, GetDevicesAnswersWhileTheAppThreadIsBusy)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    mServer->GetApp().Post([&busy, released](App::Context&) {
        busy.set_value();
        (void)released.wait_for(kCallDeadline);
    });
    busy.get_future().wait();

    EXPECT_EQ(ListedIds(true).size(), 3u);
    release.set_value();
}

// Calls that arrive or run while the server shuts down end with OK or with
// the shutdown's own status; the shutdown ends, and no call is left
// unanswered. Among them are quick calls answered on the polling thread and
// calls run on handler threads.
TEST_F(AutomationServerCallsTest, CallsDuringShutdownEndCleanly)
{
    constexpr int kClients = 6;
    std::latch started(kClients);
    std::vector<int> oks(kClients, 0);
    std::vector<grpc::Status> ends(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            std::unique_ptr<api::Manager::Stub> stub = NewStub();
            for (int call = 0;; ++call) {
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
                grpc::Status status;
                switch ((i + call) % 3) {
                case 0: {
                    api::GetAppInfoReply reply;
                    status = stub->GetAppInfo(&context, api::GetAppInfoRequest(), &reply);
                    break;
                }
                case 1: {
                    api::GetDevicesRequest request;
                    request.set_include_simulation_devices(true);
                    api::GetDevicesReply reply;
                    status = stub->GetDevices(&context, request, &reply);
                    break;
                }
                default: {
                    // Runs on a handler thread and is refused: no such capture.
                    api::StopCaptureRequest request;
                    request.set_capture_id(987654);
                    api::StopCaptureReply reply;
                    status = stub->StopCapture(&context, request, &reply);
                    if (status.error_code() == grpc::StatusCode::ABORTED &&
                        status.error_message() == "10: Unknown capture id 987654.") {
                        status = grpc::Status::OK;
                    }
                    break;
                }
                }
                if (call == 0) {
                    started.count_down();
                }
                if (!status.ok()) {
                    ends[i] = status;
                    break;
                }
                ++oks[i];
            }
        });
    }
    started.wait();
    mServer->Shutdown();
    for (std::thread& client : clients) {
        client.join();
    }

    const auto shutdownStatus = [](const grpc::Status& status) {
        return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
               status.error_code() == grpc::StatusCode::CANCELLED;
    };
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(oks[i], 1);
        EXPECT_TRUE(shutdownStatus(ends[i])) << ends[i].error_code() << " " << ends[i].error_message();
    }
}

// A loopback TCP connection to `port` that has sent the HTTP/2 client
// preface and an empty SETTINGS frame, has read the server's first frame (its
// SETTINGS: the server has set the connection up) and then only stays open,
// as an idle client that ignores the server's GOAWAY does. Closed on
// destruction.
class IdleConnection {
public:
    explicit IdleConnection(int port)
        : mSocket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout{30, 0};
        if (mSocket < 0 || ::setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            ::connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
        if (::send(mSocket, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPreface - 1)) {
            return;
        }
        // A frame header: 3 bytes of length, then the type, 4 for SETTINGS.
        unsigned char header[9];
        size_t received = 0;
        while (received < sizeof header) {
            const ssize_t got = ::recv(mSocket, header + received, sizeof header - received, 0);
            if (got <= 0) {
                return;
            }
            received += static_cast<size_t>(got);
        }
        mConnected = header[3] == 4;
    }
    ~IdleConnection()
    {
        if (mSocket >= 0) {
            ::close(mSocket);
        }
    }
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    [[nodiscard]] bool Connected() const { return mConnected; }

private:
    int mSocket;
    bool mConnected = false;
};

// Connected clients without a call in progress do not hold the shutdown:
// its 2-s deadline is for calls still running, and gRPC would otherwise wait
// for each idle connection until it ran out.
TEST_F(AutomationServerCallsTest, ShutdownDoesNotWaitForIdleClients)
{
    api::GetAppInfoReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    ASSERT_TRUE(mStub->GetAppInfo(&context, api::GetAppInfoRequest(), &reply).ok());
    IdleConnection preface(mServer->Port());
    ASSERT_TRUE(preface.Connected());

    const auto began = std::chrono::steady_clock::now();
    mServer->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

} // namespace
} // namespace Varnel::Automation
