// Includes that keep the one-way order.
#pragma once
#include "high/a/first.h"
#include "low/low.h"
