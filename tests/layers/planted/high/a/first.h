// Includes that keep the one-way order.
#pragma once
#include "low/low.h"
