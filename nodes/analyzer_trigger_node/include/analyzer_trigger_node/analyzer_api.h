#pragma once

// The analyzer trigger node follows an analyzer through the analyzer
// hosting's AnalyzerApi.
#include "frame_db/analyzer_api.h"
