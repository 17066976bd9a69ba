// OptionChecks.h - checks of numeric options that refuse a bad value in plain words
// ("--frames: must be 0 or more, not -3"), before CLI11 converts the text. Shared by every
// command line of the project: tavlex, and the simulator's own (tavlex-sim and tavlex serve).
#ifndef TAVLEX_OPTION_CHECKS_H
#define TAVLEX_OPTION_CHECKS_H

#include <climits>

#include <CLI/CLI.hpp>

namespace tavlexcli {

// A whole number from `min` to `max` (LLONG_MAX: no upper limit worth naming).
CLI::Validator WholeNumber(long long min, long long max = LLONG_MAX);
// A number, fractions allowed, from `min` to `max` (a negative max: no upper limit).
CLI::Validator Number(double min, double max = -1.0);
// A UDP port; `allowZero` where 0 means "any free port".
CLI::Validator Port(bool allowZero);

} // namespace tavlexcli

// The tool's files name the checks unqualified.
namespace tavlextool {
using tavlexcli::Number;
using tavlexcli::Port;
using tavlexcli::WholeNumber;
} // namespace tavlextool

#endif // TAVLEX_OPTION_CHECKS_H
