// OptionChecks.cpp - numeric option checks with plain messages.
#include "OptionChecks.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavlexcli {

namespace {

// Makes CLI11 validators that check numeric option text and explain a refusal in plain words. The
// factories build the range text once and use it both in the messages and as the validator's
// description; an empty string returned from a check means the value is accepted.
std::string NumberText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// An empty max means there is no upper limit.
std::string RangeText(const std::string& min, const std::string& max)
{
    return max.empty() ? min + " or more" : "from " + min + " to " + max;
}

} // namespace

CLI::Validator WholeNumber(long long min, long long max)
{
    const std::string range = RangeText(std::to_string(min), max == LLONG_MAX ? "" : std::to_string(max));
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            // strtoll sets errno on overflow but does not clear it on success, so an older error
            // would look like one.
            errno = 0;
            char* end = nullptr;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            // Text left after the digits is refused, so "10x" does not pass as 10.
            if (text.empty() || end == text.c_str() || *end != '\0') {
                return "must be a whole number " + range + ", not \"" + text + "\"";
            }
            // On overflow strtoll returns the nearest limit, which could pass the range test when
            // max is LLONG_MAX; ERANGE catches that.
            if (errno == ERANGE || value < min || value > max) {
                return "must be " + range + ", not " + text;
            }
            return std::string();
        },
        range);
}

// A negative max stands for no upper limit.
CLI::Validator Number(double min, double max)
{
    const std::string range = RangeText(NumberText(min), max < 0.0 ? "" : NumberText(max));
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod also reads "inf" and "nan", and turns 1e999 into infinity; the finite test
            // refuses them.
            if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(value)) {
                return "must be a number " + range + ", not \"" + text + "\"";
            }
            if (value < min || (max >= 0.0 && value > max)) {
                return "must be " + range + ", not " + text;
            }
            return std::string();
        },
        range);
}

CLI::Validator Port(bool allowZero)
{
    return WholeNumber(allowZero ? 0 : 1, 65535);
}

} // namespace tavlexcli
