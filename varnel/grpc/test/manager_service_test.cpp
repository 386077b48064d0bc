// The generated Manager service base and client stub over a loopback server.

#include "varnel/grpc/automation_calls.h"
#include "varnel/grpc/varnel.grpc.pb.h"
#include "varnel/grpc/varnel.pb.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace api = varnel::automation;

// Starts a real gRPC server on loopback inside each test and checks what comes back through the
// generated stub, raw method paths, a completion queue and callbacks. LoopbackServer does not own
// its service, so a test declares the service first; destruction in reverse order then stops the
// server before the service goes away. AllMethods expands the shared call list into one stub call
// per method, and both tests that cover the whole service walk that list. Calls carry a deadline,
// so a server that does not answer gives a failed status instead of a hung run.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// gRPC deadlines are absolute times, so this is evaluated anew for each call; one shared value
// would leave later calls less time.
std::chrono::system_clock::time_point CallDeadline() { return std::chrono::system_clock::now() + kCallTimeout; }

// A server on a free loopback port hosting one service, and a channel to it.
class LoopbackServer {
 public:
  // The service must outlive this object, because the builder registers only its address.
  explicit LoopbackServer(grpc::Service& service) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a port. The chosen number is stored in mPort during
    // BuildAndStart, so it can be read only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &mPort);
    builder.RegisterService(&service);
    mServer = builder.BuildAndStart();
    EXPECT_NE(mServer, nullptr);
    EXPECT_GT(mPort, 0);
    mChannel = grpc::CreateChannel("127.0.0.1:" + std::to_string(mPort), grpc::InsecureChannelCredentials());
  }
  ~LoopbackServer() {
    // The deadline bounds the shutdown: calls still running when it passes are cancelled.
    if (mServer) mServer->Shutdown(CallDeadline());
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  const std::shared_ptr<grpc::Channel>& Channel() const { return mChannel; }

 private:
  int mPort = 0;
  std::unique_ptr<grpc::Server> mServer;
  std::shared_ptr<grpc::Channel> mChannel;
};

// mBytes is filled only when mStatus is OK, so look at the status before reading anything into an
// empty mBytes.
struct RawReply {
  grpc::Status mStatus;
  std::string mBytes;
};

// Sends raw request bytes to a method path, bypassing the typed stub.
RawReply CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                 const std::string& requestBytes) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  // The slice takes its own copy of the bytes. An empty string still gives a buffer with one
  // slice, which is sent as a zero-length message.
  grpc::Slice slice(requestBytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  // The call uses context, request, response and done from this stack frame until the callback has
  // run, so the function must not return earlier.
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  std::future<grpc::Status> finished = done.get_future();
  // The context deadline ends the call; this wait only guards against a hang.
  if (finished.wait_for(2 * kCallTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "call to " << path << " did not finish";
    // Cancelling only hastens the end of the call. The wait after it is still needed, because the
    // callback writes to done, a local of this function.
    context.TryCancel();
    finished.wait();
  }
  RawReply reply{finished.get(), {}};
  if (reply.mStatus.ok()) {
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(response.Dump(&slices).ok());
    // One message may be spread over several slices, so they are joined in order.
    for (const grpc::Slice& part : slices) reply.mBytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
  }
  return reply;
}

// mName serves as the trace label, as the last part of the raw path and as the message expected
// from NamingService.
struct MethodCall {
  std::string mName;
  std::function<grpc::Status(api::Manager::Stub&, grpc::ClientContext&)> mCall;
};

// Relies on the naming pattern X, XRequest, XReply. For StopCapture it yields an entry named
// "StopCapture" whose lambda sends a default StopCaptureRequest. The trailing comma lets the
// repeated expansions form one initializer list.
#define VARNEL_STUB_CALL(Method)                                                            \
  MethodCall{#Method, [](api::Manager::Stub& stub, grpc::ClientContext& context) {          \
               api::Method##Request request;                                                \
               api::Method##Reply reply;                                                    \
               return stub.Method(&context, request, &reply);                               \
             }},

const std::vector<MethodCall>& AllMethods() {
  static const std::vector<MethodCall> methods = {VARNEL_AUTOMATION_CALLS(VARNEL_STUB_CALL)};
  return methods;
}

#undef VARNEL_STUB_CALL

// The number of methods the generated descriptor declares.
std::size_t DescriptorMethodCount() {
  // The message type serves only as a way to reach the descriptor of the file that also declares
  // the service.
  const google::protobuf::ServiceDescriptor* service =
      api::GetAppInfoRequest::descriptor()->file()->FindServiceByName("Manager");
  EXPECT_NE(service, nullptr);
  // Returning 0 for a missing service makes the caller's size comparison fail instead of
  // dereferencing null.
  return service == nullptr ? 0 : static_cast<std::size_t>(service->method_count());
}

// Answers every call with ABORTED and the name of the handler that ran, so a
// client can tell which handler a path reached (an unknown path would also
// end with UNIMPLEMENTED).
#define VARNEL_NAMING_HANDLER(Method)                                                          \
  grpc::Status Method(grpc::ServerContext*, const api::Method##Request*, api::Method##Reply*) \
      override {                                                                               \
    return {grpc::StatusCode::ABORTED, #Method};                                               \
  }

// Because of the override in each handler, a listed name that the service lacks does not compile.
// The opposite gap, a service method missing from the list, is caught by the count check in the
// first test.
class NamingService final : public api::Manager::Service {
 public:
  VARNEL_AUTOMATION_CALLS(VARNEL_NAMING_HANDLER)
};

#undef VARNEL_NAMING_HANDLER

// Records the device id of every StartCapture request that reaches it.
class RecordingStartCaptureService final : public api::Manager::Service {
 public:
  grpc::Status StartCapture(grpc::ServerContext*, const api::StartCaptureRequest* request,
                            api::StartCaptureReply* reply) override {
    // The synchronous server runs handlers on its own threads, while the test reads the list from
    // another.
    std::lock_guard lock(mMutex);
    mDeviceIds.push_back(request->device_id());
    // The id is the number of requests seen so far, so the first call answers with 1.
    reply->mutable_capture_info()->set_capture_id(mDeviceIds.size());
    return grpc::Status::OK;
  }

  std::vector<std::string> DeviceIds() const {
    // The return value is copied while the lock is held, so the caller never reads the live
    // vector.
    std::lock_guard lock(mMutex);
    return mDeviceIds;
  }

 private:
  mutable std::mutex mMutex;  // guards mDeviceIds
  std::vector<std::string> mDeviceIds;
};

TEST(ManagerServiceTest, BaseServiceAnswersEveryMethodUnimplemented) {
  api::Manager::Service service;
  LoopbackServer server(service);
  const std::unique_ptr<api::Manager::Stub> stub = api::Manager::NewStub(server.Channel());
  // Without this check a method absent from the call list would go untested and the loop would
  // still pass.
  ASSERT_EQ(AllMethods().size(), DescriptorMethodCount());
  for (const MethodCall& method : AllMethods()) {
    SCOPED_TRACE(method.mName);
    // A ClientContext can serve only one call, so each pass makes its own.
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    const grpc::Status status = method.mCall(*stub, context);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_EQ(status.error_details(), "");
  }
}

// Each stub method, and each path "/varnel.automation.Manager/<name>",
// reaches the handler of the same name; a zero-byte request is a valid request.
TEST(ManagerServiceTest, EveryPathReachesItsOwnHandler) {
  NamingService service;
  LoopbackServer server(service);
  const std::unique_ptr<api::Manager::Stub> stub = api::Manager::NewStub(server.Channel());
  for (const MethodCall& method : AllMethods()) {
    SCOPED_TRACE(method.mName);
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    const grpc::Status typed = method.mCall(*stub, context);
    EXPECT_EQ(typed.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(typed.error_message(), method.mName);

    // The raw call checks the path text itself, which the typed stub hides.
    const RawReply raw = CallRaw(server.Channel(), "/varnel.automation.Manager/" + method.mName, "");
    EXPECT_EQ(raw.mStatus.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(raw.mStatus.error_message(), method.mName);
  }
}

TEST(ManagerServiceTest, InvalidUtf8RequestEndsInternalWithoutRunningHandler) {
  RecordingStartCaptureService service;
  LoopbackServer server(service);
  const std::string path = "/varnel.automation.Manager/StartCapture";

  // device_id "AB": the handler runs and its reply comes back.
  const RawReply valid = CallRaw(server.Channel(), path, std::string("\x0a\x02\x41\x42", 4));
  ASSERT_TRUE(valid.mStatus.ok()) << valid.mStatus.error_message();
  // The reply is field 1 with two bytes (0a 02), holding capture_id 1 (08 01), since this is the
  // first recorded request.
  EXPECT_EQ(valid.mBytes, std::string("\x0a\x02\x08\x01", 4));
  ASSERT_EQ(service.DeviceIds(), std::vector<std::string>{"AB"});

  // device_id holding the byte 0xFF, which is not UTF-8.
  const RawReply invalid = CallRaw(server.Channel(), path, std::string("\x0a\x01\xff", 3));
  EXPECT_EQ(invalid.mStatus.error_code(), grpc::StatusCode::INTERNAL);

  // Bytes that are no encoding at all.
  const RawReply malformed = CallRaw(server.Channel(), path, std::string("\x0a\x05\x41", 3));
  // The tag 0a announces a string of five bytes, but only one follows.
  EXPECT_EQ(malformed.mStatus.error_code(), grpc::StatusCode::INTERNAL);

  // The list still holds just the entry from the valid call, so neither bad request got as far as
  // the handler.
  EXPECT_EQ(service.DeviceIds(), std::vector<std::string>{"AB"});
}

TEST(ManagerStubTest, CompletionQueueAndCallbackFormsReportStatus) {
  api::Manager::Service service;
  LoopbackServer server(service);
  const std::unique_ptr<api::Manager::Stub> stub = api::Manager::NewStub(server.Channel());
  api::StopCaptureRequest request;
  request.set_capture_id(1);

  {
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    grpc::CompletionQueue queue;
    api::StopCaptureReply reply;
    grpc::Status status;
    const std::unique_ptr<grpc::ClientAsyncResponseReader<api::StopCaptureReply>> reader =
        stub->AsyncStopCapture(&context, request, &queue);
    int tag = 0;
    // Finish asks for reply and status, and the queue hands back the address of tag once they are
    // filled in. Only the address identifies the event; the value 0 is not used.
    reader->Finish(&reply, &status, &tag);
    void* gotTag = nullptr;
    bool ok = false;
    // The wait lasts ten seconds longer than the call's own deadline, so an unanswered call ends
    // by that deadline first and still yields an event.
    ASSERT_EQ(queue.AsyncNext(&gotTag, &ok, CallDeadline() + kCallTimeout), grpc::CompletionQueue::GOT_EVENT);
    EXPECT_EQ(gotTag, &tag);
    // For Finish, ok is true even when the call failed; the outcome is in status.
    EXPECT_TRUE(ok);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // A completion queue must be shut down and then drained before it is destroyed. Next returns
    // false once nothing is left.
    queue.Shutdown();
    while (queue.Next(&gotTag, &ok)) {
    }
  }
  {
    // The callback interface belongs to the stub: repeated calls give the same pointer, and the
    // caller does not free it.
    EXPECT_EQ(stub->async(), stub->async());
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    api::StopCaptureReply reply;
    std::promise<grpc::Status> done;
    // Request, reply and context are passed by address and must stay alive until the callback
    // runs, hence the wait below before the block ends.
    stub->async()->StopCapture(&context, &request, &reply,
                               [&done](grpc::Status status) { done.set_value(std::move(status)); });
    std::future<grpc::Status> finished = done.get_future();
    if (finished.wait_for(2 * kCallTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "callback call did not finish";
      context.TryCancel();
      finished.wait();
    }
    EXPECT_EQ(finished.get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

}  // namespace
