// The lower layer includes the higher one: refused.
#pragma once
#include "high/high.h"
