// Test program: hosts the generated Manager service without any handler, so
// every method answers UNIMPLEMENTED.
//
//   varnel_skeleton_server [--port N]     (N = 0 picks a free port; default 0)
//
// Prints "Automation server listening on 127.0.0.1:<port>" once the server
// accepts calls, then serves until SIGINT or SIGTERM.

#include "varnel/grpc/varnel.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(2);

std::optional<int> ParsePort(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

int Usage(const char* program, const std::string& problem) {
  std::cerr << program << ": " << problem << "\nusage: " << program << " [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port") {
      if (i + 1 >= argc) return Usage(argv[0], "--port needs a value");
      const std::optional<int> parsed = ParsePort(argv[++i]);
      if (!parsed) return Usage(argv[0], "invalid port '" + std::string(argv[i]) + "'");
      port = *parsed;
    } else {
      return Usage(argv[0], "unknown argument '" + std::string(arg) + "'");
    }
  }

  // Block the stop signals before gRPC starts its threads, so that they are
  // delivered only to the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (const int error = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); error != 0) {
    std::cerr << "cannot block signals: " << std::strerror(error) << "\n";
    return 1;
  }

  varnel::automation::Manager::Service service;
  int boundPort = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &boundPort);
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || boundPort == 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }

  std::cout << "Automation server listening on 127.0.0.1:" << boundPort << std::endl;

  int received = 0;
  if (const int error = sigwait(&stopSignals, &received); error != 0) {
    std::cerr << "sigwait failed: " << std::strerror(error) << "\n";
  }
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  return 0;
}
