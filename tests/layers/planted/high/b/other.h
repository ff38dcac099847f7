// Includes that keep the one-way order.
#pragma once
