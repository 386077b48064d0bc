#pragma once

// Reads the descriptor set that protoc wrote for one .proto file (the tests
// of this directory get their paths from CMake).

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

// The set's one file; an empty file, after a failed expectation, when the
// set cannot be read or holds another number of files.
inline google::protobuf::FileDescriptorProto ReadDescriptorSetFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  google::protobuf::FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  EXPECT_EQ(set.file_size(), 1);
  return set.file_size() == 1 ? set.file(0) : google::protobuf::FileDescriptorProto();
}
