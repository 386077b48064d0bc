#pragma once

// Build identity of the server: the version text (reported by --version,
// GetAppInfo, crash reports and usage events) and the source revision.

#include <string_view>

namespace Varnel::Automation {

[[nodiscard]] std::string_view GetApplicationVersion();
// 12 lowercase hexadecimal digits of the source revision of the build.
[[nodiscard]] std::string_view GetCommitId();
[[nodiscard]] bool IsProductionBuild();

} // namespace Varnel::Automation
