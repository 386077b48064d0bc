# Every dependency comes from a Debian 12 package (scripts/setup installs them).
# Nothing is downloaded at configure time.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(VARNEL_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(VARNEL_GRPC_PYTHON_PLUGIN grpc_python_plugin)

find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(RapidJSON CONFIG QUIET)
find_package(double-conversion CONFIG REQUIRED)
find_package(cereal CONFIG QUIET)
find_package(pugixml CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
# libuuid (uuid-dev) makes the random version-4 UUIDs.
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# pkg-config, since the CMake package of libzip also demands its command-line tools.
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
find_package(RocksDB CONFIG REQUIRED)
find_package(utf8cpp CONFIG REQUIRED)
find_package(CURL QUIET)
find_package(CLI11 CONFIG QUIET)
# Debian's CPython is the embedded runtime and has the packages the tests use;
# a Python earlier on PATH (pyenv and the like) must not be picked up instead.
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "")
  set(PYTHON_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "")
endif()
find_package(Python3 COMPONENTS Interpreter Development NumPy)
find_package(pybind11 CONFIG QUIET)
pkg_check_modules(LIBUSB IMPORTED_TARGET libusb-1.0)

# The test doubles that benchmarks share with the tests use GoogleTest too.
if(VARNEL_BUILD_TESTS OR VARNEL_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(VARNEL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The end-to-end tests run on Debian's Python, which has python3-grpcio.
set(VARNEL_TEST_PYTHON ${Python3_EXECUTABLE})
