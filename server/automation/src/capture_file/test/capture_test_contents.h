#pragma once

// Contents of captures for the package tests, with their channel files, and
// readers of meta.json texts and fixture files.

#include "capture_file/capture_package.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Varnel::Automation::Testing {

// A Kavro4 capture without a trigger: digital channels 0 and 2 and analog
// channel 0, each file holding its entry name; the trigger store holds
// "triggers". Files are written into `folder`.
VnlCaptureContents KavroContents(const std::filesystem::path& folder);

// An MSO capture: scope analog 0 (fixed 10 V range, offset 1 V), scope digital
// 1, probe port 1 line 2; an analog pulse trigger on scope channel 0, found
// 5 s in.
VnlCaptureContents MsoContents(const std::filesystem::path& folder);

// The texts of a read package's channel files, then of its trigger store.
std::vector<std::string> ChannelFileTexts(const VnlCapturePackage& package);

// A file of test/data.
std::string TestDataText(const std::string& name);

// Reads `text` as the meta.json of an extracted package (no channel files).
Result<VnlCapturePackage, std::string> ReadMetadataText(const std::string& text);

// The contents that save a read package again: its metadata, channels, trigger
// store (or one written into `folder`), markers and analyzers.
VnlCaptureContents ContentsOf(const VnlCapturePackage& package, const std::filesystem::path& folder);

} // namespace Varnel::Automation::Testing
