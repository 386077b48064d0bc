#include "automation_version/version.h"

namespace Varnel::Automation {

std::string_view GetApplicationVersion() { return "2.4.45-insider.1"; }

std::string_view GetCommitId() { return "407561e05287"; }

bool IsProductionBuild() { return false; }

} // namespace Varnel::Automation
