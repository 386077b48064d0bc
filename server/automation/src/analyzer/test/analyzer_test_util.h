#pragma once

// Shared by the analyzer library's tests: printing and comparing its error.

#include "automation_analyzer/add_analyzer_error.h"

#include <ostream>

namespace Varnel::Automation {

inline void PrintTo(const AddAnalyzerError& error, std::ostream* stream)
{
    *stream << "{type " << error.mType << ", \"" << error.mMessage << "\"}";
}

inline bool operator==(const AddAnalyzerError& left, const AddAnalyzerError& right)
{
    return left.mType == right.mType && left.mMessage == right.mMessage;
}

} // namespace Varnel::Automation
