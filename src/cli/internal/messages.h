// Every text the command line prints of its own: the program version, the
// formats of option errors, of validation errors and of the lines the entry
// point writes. Kept together so that tests can check each one.
#pragma once

#include <string_view>

namespace virelle::cli::messages {

// The program version.
inline constexpr std::string_view kVersion = "1.3.0";
// The line -version prints, with the version.
inline constexpr std::string_view kVersionLine = "virelle-scanner %s\n";
// How the entry point reports an error returned by a run, with its text.
inline constexpr std::string_view kErrorLine = "error: %v\n";

// Option errors, each printed on its own line before the usage text.
inline constexpr std::string_view kBadFlagSyntax = "bad flag syntax: %s";
inline constexpr std::string_view kFlagNotDefined = "flag provided but not defined: -%s";
inline constexpr std::string_view kFlagNeedsArgument = "flag needs an argument: -%s";
inline constexpr std::string_view kInvalidBoolean = "invalid boolean value %q for -%s: %v";
inline constexpr std::string_view kInvalidValue = "invalid value %q for flag -%s: %v";
// The reasons a value does not convert.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kValueOutOfRange = "value out of range";

// Checks of the option values after parsing, in the order they are made.
inline constexpr std::string_view kInvalidConcurrency = "invalid concurrency: %d (must be >= 1)";
inline constexpr std::string_view kInvalidMaxAddrs = "invalid max-addrs: %d (must be >= 0)";
inline constexpr std::string_view kInvalidMaxTotal = "invalid max-total: %d (must be >= 1)";
inline constexpr std::string_view kInvalidXver = "invalid xver: %d (must be 0, 1, or 2)";
inline constexpr std::string_view kInvalidOutput =
    "invalid output format: %q (must be table, json, or csv)";

// Stand-in for the parts of a run that are not built yet.
inline constexpr std::string_view kNotImplemented = "not implemented yet";

}  // namespace virelle::cli::messages
