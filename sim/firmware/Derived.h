// Derived answers, for stress tests (Derived.cpp).
#pragma once

#include "Exchange.h"

namespace tavixsim {
namespace fw {

// Answers a single-packet data query with data computed from its request
// alone; false for a request that keeps its normal answer.
bool answerDerived(Exchange& x);

} // namespace fw
} // namespace tavixsim
