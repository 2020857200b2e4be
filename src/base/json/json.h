// The JSON codec in one include: field lists, Value, the writer and the reader.
#pragma once

#include "base/json/field.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
