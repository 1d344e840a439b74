// The JSON module: values, the strict reader with positioned errors, and the writers.
#pragma once

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
