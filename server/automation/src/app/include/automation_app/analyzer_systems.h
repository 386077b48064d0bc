#pragma once

// A session's protocol analyzers and Python high-level analyzers.

#include "automation_analyzer/analyzer_id_allocator.h"
#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/analyzer_system.h"
#include "automation_analyzer/hla_system.h"
#include "capture_file/persisted_analyzers.h"
