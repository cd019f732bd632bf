#pragma once

#include "payments/internal/read.h"
#include "payments/x402.h"

namespace vyx::payments::internal {

cj::Result<PaymentRequirements> read_requirements(cj::Value v);
// A carry field of a record: a string of padded standard Base64 holding a valid requirements
// document; either failure ends the record with the x402 error's display.
cj::Result<RequirementsCarry> read_carry_field(cj::Value v);

}  // namespace vyx::payments::internal
