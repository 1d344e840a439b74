// logging::testing::Capture lives in log.h so that any file that logs can be tested
// without another include; this header is here for tests that prefer to name it.
#pragma once

#include "logging/log.h"
