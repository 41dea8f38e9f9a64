#pragma once
// The memory report of the status page: how many objects the process holds
// in its main containers and tables, one "label: value" line each.

#include "foundation/str.h"

// 65 lines, each ending in CR LF: 31 counts, then the summary of 34 tables.
// Every count is read as its line is built, so the report is no consistent
// snapshot. Changes nothing. The caller holds ctrl_run_mutex; the counts of
// the SIP-server half are read under srv_run_mutex, taken here.
str get_meminfo();
