// A sub-folder includes a later sub-folder and its layer's top: both refused.
#pragma once
#include "api/trellis.h"
#include "high/a/first.h"
#include "high/b/other.h"
#include "high/c/last.h"
#include "high/top.h"
#include "unrelated/x.h"
