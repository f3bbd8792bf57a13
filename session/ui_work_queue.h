#pragma once
// UiWorkQueue lives in core/ (the command link below the session uses it too).
#include "core/ui_work_queue.h"
