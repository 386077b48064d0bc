/*
 * Checks a configuration object that holds an optional storage root. The setter replaces the root
 * but refuses an empty path, while the constructor takes its value unchecked. The object is also
 * added to a DependencyInjector and found there by its own type.
 */
#include "task_executor/mso_dc_calibration_storage_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Varnel {
namespace {

TEST(MsoDcCalibrationStorageConfigTest, RootCanBeReplacedButNotEmptied)
{
    // Having no root is a valid starting state, which GetRoot reports as nullopt.
    MsoDcCalibrationStorageConfig config(std::nullopt);
    EXPECT_EQ(config.GetRoot(), std::nullopt);

    config.SetRoot("/data/first");
    EXPECT_EQ(config.GetRoot(), std::filesystem::path("/data/first"));

    try {
        config.SetRoot({});
        FAIL() << "an empty root was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "MSO DC calibration storage root cannot be empty");
    }
    // The refused call must leave the root that was set before it.
    EXPECT_EQ(config.GetRoot(), std::filesystem::path("/data/first"));

    // The constructor keeps what it is given.
    EXPECT_EQ(MsoDcCalibrationStorageConfig(std::filesystem::path("relative")).GetRoot(),
              std::filesystem::path("relative"));
}

TEST(MsoDcCalibrationStorageConfigTest, IsFoundInTheInjectorAsItsOwnInterface)
{
    DependencyInjector injector;
    EXPECT_FALSE(injector.Has<MsoDcCalibrationStorageConfig>());
    auto config = std::make_shared<MsoDcCalibrationStorageConfig>(std::filesystem::path("/data"));
    injector.Add(config);
    EXPECT_EQ(injector.Get<MsoDcCalibrationStorageConfig>(), config);
}

} // namespace
} // namespace Varnel
