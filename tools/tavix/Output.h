// Output for people and for scripts, by concern: the terminal, aligned
// tables, JSON values, progress and charts, number formats.
#pragma once

#include "Format.h"
#include "JsonValue.h"
#include "Progress.h"
#include "Table.h"
#include "Terminal.h"
