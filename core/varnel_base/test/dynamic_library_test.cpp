/*
 * Loads a real shared library and calls a function found in it. The two failures surface
 * differently: an unknown symbol gives a null pointer, while a library that cannot be loaded makes
 * the constructor throw.
 */
#include "varnel_base/dynamic_library.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

namespace Varnel {
namespace {

TEST(DynamicLibraryTest, LoadsALibraryAndFindsItsSymbols) {
    DynamicLibrary library(VARNEL_TEST_PLUGIN_PATH);
    using AnswerFn = int (*)();
    // The symbol carries no signature, so this type must match the plugin's function.
    auto* answer = reinterpret_cast<AnswerFn>(library.GetSymbol("VarnelTestPluginAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.GetSymbol("NoSuchSymbol"), nullptr);
}

TEST(DynamicLibraryTest, MissingLibraryThrowsWithItsPath) {
    try {
        DynamicLibrary library("/nonexistent/plugins/libmissing.so");
        FAIL() << "no exception";
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Unable to load library: /nonexistent/plugins/libmissing.so");
    }
}

} // namespace
} // namespace Varnel
