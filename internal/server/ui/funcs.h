// Template functions of the page kit (number, size, rate, price and date
// formatting, small arithmetic, list and map helpers, JSON for scripts,
// inline icons) and the formatters the front ends also call from code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/tasks/clock.h"
#include "internal/platform/template/template.h"

namespace qv::ui {

// A new map of the 29 template functions on every call.
platform::tmpl::FuncMap Funcs();

std::string FormatBytes(int64_t n);
std::string FormatRate(int64_t bytes_per_sec);
std::string FormatPrice(int64_t cents, std::string_view currency);
std::string TimeAgo(std::chrono::system_clock::time_point t);
double BytesPerSecToMbit(int64_t bytes_per_sec);
int64_t MbitToBytesPerSec(double mbit);

// The logo mark as safe HTML.
platform::tmpl::Value logoMarkHTML();
// The icon names, sorted.
std::vector<std::string> iconNames();

// The package clock read by TimeAgo and "year"; tests replace it.
void SetClockForTesting(const Clock* now);

}  // namespace qv::ui
