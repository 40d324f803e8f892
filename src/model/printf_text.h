#pragma once
// Formats the statistics texts, whose translations carry printf-style
// conversions ("%.1f", "%ld", "%d", "%@"), with typed values in one pass:
// the format is never handed to printf, inserted texts are copied as they
// are and never read as conversions, and a conversion without a value of its
// kind gives nothing rather than reading past the arguments.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelorin {

using PrintfValue = std::variant<std::int64_t, double, std::string>;

// Conversions: %% ; %@ (a text) ; %d, %ld, %lld, %i (an integer) ; %f, %.Nf
// (a number, N at most 9). Integers and numbers convert into each other;
// texts only fill %@. Anything else after a "%" is copied as it stands.
std::string printfText(std::string_view format, const std::vector<PrintfValue>& values);

}  // namespace pelorin
