#pragma once

// The one text form of a number in the agent's logs, plan texts and helper
// arguments: the shortest decimal that reads back to the same double, with
// ".0" on whole values ("6.0", "2.5", "38.27"); values whose shortest form
// needs an exponent keep it ("1e+20", "5e-07"), and non-finite values read
// "inf", "-inf" and "nan".
//
//   numberText(25.0)  // "25.0"
//
// Stateless; any thread.

#include <string>

namespace pelio {

std::string numberText(double value);

}  // namespace pelio
