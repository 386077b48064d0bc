// Test program: parses one automation API message from stdin and writes it
// back re-serialized to stdout.
//
//   varnel_proto_roundtrip <full message name> < in.bin > out.bin
//
// The message name is e.g. "varnel.automation.StartCaptureRequest". Output is
// serialized deterministically (map entries sorted by key). Exit codes: 0 on
// success, 1 when the input does not parse, 2 on a usage error or an unknown
// message name, 3 when the output cannot be written.

#include "varnel/grpc/varnel.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace pb = google::protobuf;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <message full name> < input > output\n";
    return 2;
  }
  // Referencing a generated type keeps the API file linked in and registered.
  const pb::FileDescriptor* apiFile = varnel::automation::GetAppInfoRequest::descriptor()->file();
  const pb::Descriptor* descriptor = apiFile->pool()->FindMessageTypeByName(argv[1]);
  if (descriptor == nullptr || descriptor->file() != apiFile) {
    std::cerr << "unknown message type '" << argv[1] << "'\n";
    return 2;
  }
  const std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());

  std::ios::sync_with_stdio(false);
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) {
    std::cerr << "cannot read standard input\n";
    return 2;
  }
  if (!message->ParseFromString(input)) {
    std::cerr << "input is not a valid " << descriptor->full_name() << "\n";
    return 1;
  }

  std::string output;
  {
    pb::io::StringOutputStream stream(&output);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!message->SerializeToCodedStream(&coded)) {
      std::cerr << "cannot serialize " << descriptor->full_name() << "\n";
      return 3;
    }
  }
  std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "cannot write standard output\n";
    return 3;
  }
  return 0;
}
