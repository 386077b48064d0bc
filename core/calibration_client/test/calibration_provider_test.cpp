/*
 * Checks how CalibrationProvider chooses between its disk cache and a download, and how cache
 * files are named, read and written. The provider tests work in a temporary folder with a
 * ScriptedFetcher in place of the network, and give documents different ADC gains so that the gain
 * in the result tells which copy was used. Trouble with the cache must be logged and the download
 * still served, while a failed or foreign download must come back as an error and leave nothing on
 * disk.
 */
#include "calibration_client/calibration_provider.h"

#include "calibration_document.h"

#include "test_support/log_capture.h"
#include "test_support/result_matchers.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Varnel::CalibrationClient {
namespace {

using Testing::CalibrationDocument;

// Same id and type as an unchanged CalibrationDocument, so default documents pass the device
// check.
constexpr DeviceId kDevice{7, DeviceType::Kavro8};

// Answers every fetch with one scripted result and counts the calls.
class ScriptedFetcher : public CalibrationFetcher {
public:
    explicit ScriptedFetcher(Result<FetchedCalibration, CalibrationError> answer)
        : mAnswer(std::move(answer))
    {
    }

    Result<FetchedCalibration, CalibrationError> Fetch(uint64_t deviceId, int32_t deviceType) override
    {
        ++mCalls;
        mDeviceId = deviceId;
        mDeviceType = deviceType;
        // Returns a copy, so the same answer can serve further calls.
        return mAnswer;
    }

    Result<FetchedCalibration, CalibrationError> mAnswer;
    int mCalls = 0;
    uint64_t mDeviceId = 0;
    int32_t mDeviceType = -1;
};

// A valid document of device 7 whose ADC gain tells the copies apart.
std::string DocumentWithGain(double gain)
{
    CalibrationDocument document;
    // std::to_string writes six decimals, so 1.0 appears as 1.000000; the whole numbers used here
    // read back exactly.
    document.adcGain = std::to_string(gain);
    return document.Xml();
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the code under test opens the file.
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty string here, not a failure.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

class CalibrationProviderTest : public ::testing::Test {
protected:
    CalibrationProvider MakeProvider(const std::shared_ptr<ScriptedFetcher>& fetcher)
    {
        return CalibrationProvider(mCache, fetcher);
    }

    Varnel::Testing::TempDir mTemp;
    // Initialised from mTemp, so it must stay declared after it. The folder is not created here,
    // which lets a test see whether the provider creates it.
    std::filesystem::path mCache = mTemp.Path() / "KavroAutomation" / "calibration";
};

TEST_F(CalibrationProviderTest, DownloadsCreatesTheCacheAndWritesTheFile)
{
    const std::string document = DocumentWithGain(1.0);
    auto fetcher = std::make_shared<ScriptedFetcher>(FetchedCalibration{document, 20});
    auto result = MakeProvider(fetcher).GetCalibration(kDevice, DeviceType::Kavro8);
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, 1.0);
    EXPECT_EQ(fetcher->mCalls, 1);
    EXPECT_EQ(fetcher->mDeviceId, 7u);
    EXPECT_EQ(fetcher->mDeviceType, 5);
    // The name joins the device id and lastUpdated, 7 and 20, and the content must be the
    // downloaded text byte for byte.
    EXPECT_EQ(ReadFile(mCache / "7-20.cal"), document);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mCache), std::filesystem::directory_iterator()), 1);
}

TEST_F(CalibrationProviderTest, ServesTheNewestCachedFileWithoutDownloading)
{
    // Newest means the largest number, not the last name in text order: 100 beats 20 and 3,
    // although 7-3.cal would sort after both as text. The other two files must be passed over:
    // 17-500.cal belongs to device 17 but contains 7-500.cal, and the .tmp name has the wrong
    // ending.
    WriteFile(mCache / "7-3.cal", DocumentWithGain(3));
    WriteFile(mCache / "7-100.cal", DocumentWithGain(100));
    WriteFile(mCache / "7-20.cal", DocumentWithGain(20));
    WriteFile(mCache / "17-500.cal", DocumentWithGain(500));
    WriteFile(mCache / "7-900.cal.tmp", DocumentWithGain(900));
    auto fetcher = std::make_shared<ScriptedFetcher>(CalibrationError{0, "must not be called"});
    auto result = MakeProvider(fetcher).GetCalibration(kDevice, DeviceType::Kavro8);
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, 100.0);
    EXPECT_EQ(fetcher->mCalls, 0);
}

TEST_F(CalibrationProviderTest, InvalidNewestFileIsDownloadedAgainNotAnOlderOne)
{
    struct Case {
        const char* name;
        std::string newest;
    };
    CalibrationDocument otherType;
    otherType.deviceType = "6";
    // One file fails as XML, the other is a good document for type 6. If the provider fell back to
    // 7-3.cal, a gain of 3 would show up in the result.
    const Case cases[] = {{"bad XML", "<not xml"}, {"other type", otherType.Xml()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Varnel::Testing::LogCapture log;
        // The case before has left a valid 7-21.cal, which would be newer than 7-20.cal and be
        // served without a download.
        std::filesystem::remove_all(mCache);
        WriteFile(mCache / "7-3.cal", DocumentWithGain(3));
        WriteFile(mCache / "7-20.cal", c.newest);
        auto fetcher = std::make_shared<ScriptedFetcher>(FetchedCalibration{DocumentWithGain(21), 21});
        CalibrationProvider provider = MakeProvider(fetcher);
        // An unusable newest file counts as success without a value; an error is expected when the
        // cache itself cannot be inspected.
        auto cached = provider.LoadNewestCachedCalibration(kDevice, DeviceType::Kavro8);
        ASSERT_TRUE(Varnel::Testing::IsOk(cached));
        EXPECT_FALSE(cached.Value().has_value());
        auto result = provider.GetCalibration(kDevice, DeviceType::Kavro8);
        ASSERT_TRUE(Varnel::Testing::IsOk(result));
        EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, 21.0);
        EXPECT_EQ(fetcher->mCalls, 1);
        EXPECT_TRUE(std::filesystem::exists(mCache / "7-21.cal"));
        EXPECT_NE(log.Text().find("cached calibration file " + (mCache / "7-20.cal").string() + " is invalid: "),
                  std::string::npos);
    }
}

TEST_F(CalibrationProviderTest, CachePathThatIsAFileStillGivesTheDownload)
{
    Varnel::Testing::LogCapture log;
    // Puts a plain file where the cache folder belongs, so that both listing the folder and
    // creating it fail.
    WriteFile(mCache, "a file, not a folder");
    auto fetcher = std::make_shared<ScriptedFetcher>(FetchedCalibration{DocumentWithGain(5), 5});
    CalibrationProvider provider = MakeProvider(fetcher);
    auto cached = provider.LoadNewestCachedCalibration(kDevice, DeviceType::Kavro8);
    ASSERT_FALSE(cached.HasValue());
    EXPECT_EQ(cached.Error().type, 5);
    EXPECT_TRUE(cached.Error().message.starts_with("Failed to inspect calibration cache directory " + mCache.string() + ": "))
        << cached.Error().message;
    auto result = provider.GetCalibration(kDevice, DeviceType::Kavro8);
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, 5.0);
    EXPECT_EQ(ReadFile(mCache), "a file, not a folder");
    const std::string text = log.Text();
    EXPECT_NE(text.find("failed to inspect calibration cache: Failed to inspect calibration cache directory " +
                        mCache.string() + ": "),
              std::string::npos);
    EXPECT_NE(text.find("failed to create calibration cache directory " + mCache.string() + ": "), std::string::npos);
}

// A folder stands where the file must go: it can be neither read nor replaced.
TEST_F(CalibrationProviderTest, UnwritableCacheFileStillGivesTheDownload)
{
    Varnel::Testing::LogCapture log;
    // The inner folder keeps 7-5.cal from being empty, so neither a rename onto it nor a plain
    // remove can take it away.
    std::filesystem::create_directories(mCache / "7-5.cal" / "inside");
    auto fetcher = std::make_shared<ScriptedFetcher>(FetchedCalibration{DocumentWithGain(5), 5});
    auto result = MakeProvider(fetcher).GetCalibration(kDevice, DeviceType::Kavro8);
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_EQ(result.Value().mHittiteAdcGainRegisterValue, 5.0);
    const std::string path = (mCache / "7-5.cal").string();
    const std::string text = log.Text();
    EXPECT_NE(text.find("cached calibration file " + path + " is invalid: "), std::string::npos);
    EXPECT_NE(text.find("failed to cache calibration file " + path + ": Failed to write calibration file: " + path),
              std::string::npos)
        << text;
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mCache), std::filesystem::directory_iterator()), 1);
}

TEST_F(CalibrationProviderTest, FailedOrForeignDownloadsAreReturnedAndNotCached)
{
    CalibrationDocument otherDevice;
    otherDevice.deviceId = "8";
    struct Case {
        const char* name;
        Result<FetchedCalibration, CalibrationError> answer;
        int32_t type;
        std::string message;
    };
    // One failure per stage: the request with type 1, the parse with type 3 and the device check
    // with type 4. The first must be passed on unchanged; the other two arrive as successful
    // downloads and fail only through their text.
    const Case cases[] = {
        {"fetch failed", CalibrationError{1, "Request to x failed with HTTP status 404"}, 1,
         "Request to x failed with HTTP status 404"},
        {"empty body", FetchedCalibration{"", 4}, 3,
         "Failed to parse calibration file XML: No document element found"},
        {"other device", FetchedCalibration{otherDevice.Xml(), 4}, 4,
         "Calibration file is for device id 8, expected 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetcher = std::make_shared<ScriptedFetcher>(c.answer);
        auto result = MakeProvider(fetcher).GetCalibration(kDevice, DeviceType::Kavro8);
        ASSERT_FALSE(result.HasValue());
        EXPECT_EQ(result.Error().type, c.type);
        EXPECT_EQ(result.Error().message, c.message);
        // Not even the folder may exist, so the document has to be checked before anything is
        // created on disk.
        EXPECT_FALSE(std::filesystem::exists(mCache));
    }
}

TEST_F(CalibrationProviderTest, SameLastUpdatedReplacesTheFile)
{
    WriteFile(mCache / "7-20.cal", "<broken");
    // The broken file forces a download, and its lastUpdated of 20 leads to the same name, so the
    // write has to replace an existing file.
    auto fetcher = std::make_shared<ScriptedFetcher>(FetchedCalibration{DocumentWithGain(2), 20});
    ASSERT_TRUE(Varnel::Testing::IsOk(MakeProvider(fetcher).GetCalibration(kDevice, DeviceType::Kavro8)));
    EXPECT_EQ(ReadFile(mCache / "7-20.cal"), DocumentWithGain(2));
}

TEST(CalibrationCacheTest, FileNamesOfTheDevice)
{
    struct Case {
        const char* name;
        std::optional<int64_t> number;
    };
    // The folder part is ignored and the number must be plain digits: 0020 passes as 20, but a
    // sign, a space or a letter is refused. The int64 maximum is still accepted, one more is not.
    // The prefix must be the whole id, so neither 17 nor x7 matches 7.
    const Case cases[] = {
        {"7-20.cal", 20},
        {"/some/folder/7-3.cal", 3},
        {"7-0020.cal", 20},
        {"7-9223372036854775807.cal", INT64_MAX},
        {"17-5.cal", std::nullopt},
        {"7-5.CAL", std::nullopt},
        {"7-5.cal.tmp", std::nullopt},
        {"7-.cal", std::nullopt},
        {"7--5.cal", std::nullopt},
        {"7-5a.cal", std::nullopt},
        {"7- 5.cal", std::nullopt},
        {"7-+5.cal", std::nullopt},
        {"7-9223372036854775808.cal", std::nullopt},
        {"7-12345678901234567890.cal", std::nullopt},
        {"x7-5.cal", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseCachedCalibrationFileName(c.name, 7), c.number);
    }
    // The largest 64-bit id must not turn negative. In the double dash, the first is the separator
    // and the second the minus sign of -2.
    EXPECT_EQ(CalibrationCacheFileName(18446744073709551615u, -2), "18446744073709551615--2.cal");
}

TEST(CalibrationCacheTest, FolderIsBelowTheApplicationData)
{
    Varnel::Testing::ScopedEnv appData("APPDATA", "/data/user");
    // The same two folder names below the base folder make up the fixture's mCache.
    EXPECT_EQ(GetCalibrationCacheDirectory(), std::filesystem::path("/data/user/KavroAutomation/calibration"));
}

TEST(CalibrationCacheTest, FileErrorsAreStorageErrors)
{
    Varnel::Testing::TempDir temp;
    // The folder "none" does not exist, so reading and writing both fail at the opening step; the
    // writer is not expected to create folders.
    const std::filesystem::path missing = temp.Path() / "none" / "7-1.cal";
    auto read = ReadCalibrationFile(missing);
    ASSERT_FALSE(read.HasValue());
    EXPECT_EQ(read.Error().type, 5);
    EXPECT_EQ(read.Error().message, "Failed to open calibration file: " + missing.string());
    auto written = WriteCalibrationFile(missing, FetchedCalibration{"x", 1});
    ASSERT_FALSE(written.HasValue());
    EXPECT_EQ(written.Error().type, 5);
    EXPECT_EQ(written.Error().message, "Failed to open calibration file for writing: " + missing.string());
    auto empty = temp.Path() / "empty.cal";
    WriteFile(empty, "");
    auto readEmpty = ReadCalibrationFile(empty);
    // An empty file is a successful read. Refusing it is left to the parser, as the empty body
    // case above shows for downloads.
    ASSERT_TRUE(Varnel::Testing::IsOk(readEmpty));
    EXPECT_EQ(readEmpty.Value(), "");
}

} // namespace
} // namespace Varnel::CalibrationClient
