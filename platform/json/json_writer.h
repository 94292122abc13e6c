#pragma once

// The platform's JSON serialisation: text that matches what the original
// platform's serialiser writes with sorted keys, so hosts that compare or
// parse our result files and log lines see the same bytes.
//
//  - keys in ascending byte order;
//  - compact form: no spaces, no newlines;
//  - pretty form: one member or element per line, two spaces per level,
//    " : " between key and value, no trailing newline; an empty container is
//    "[\n\n]" / "{\n\n}" with the closing bracket at the container's indent,
//    as the original writes it;
//  - "/" written as "\/"; '"', '\\', \b \f \n \r \t escaped by name; other
//    control characters as \u00XX (lower-case hex); everything else,
//    non-ASCII included, written as its UTF-8 bytes;
//  - integers in decimal; doubles in their shortest round-trip form,
//    integral ones without a fraction ("60"), "-0" for negative zero;
//    booleans true/false; null as null.
//
// A value the serialiser would refuse gives nullopt, never a partial text:
// a non-finite double, bytes, a string that is not UTF-8, or (under
// TopLevel::container) a top level that is neither a dict nor an array.
// Callers such as the agent's jsonString then fall back to the value's
// description().

#include <optional>
#include <string>

#include "platform/core/value.h"

namespace plat::json {

enum class Form { compact, pretty };

// Whether a scalar may stand at the top level. The original serialiser
// refuses a scalar unless fragments are allowed; `container` is that default.
enum class TopLevel { container, any };

// True when write() would give a text for this value.
bool isValid(const Value& v, TopLevel top = TopLevel::container);

// The JSON text of v, or nullopt when v is not valid JSON (see above).
std::optional<std::string> write(const Value& v, Form form = Form::compact,
                                 TopLevel top = TopLevel::container);

// The text of one double as the writer spells it; nullopt when not finite.
std::optional<std::string> formatNumber(double d);

}  // namespace plat::json
