// Includes that keep the one-way order.
#pragma once
#include "high/b/other.h"
