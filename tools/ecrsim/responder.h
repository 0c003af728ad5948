// Puts the pieces together behind the register core: the script's faults and fixed
// answers, then the model for everything else.
#pragma once

#include "sim/virtual_register.h"
#include "tools/ecrsim/register_model.h"
#include "tools/ecrsim/script.h"

namespace ecrsim {

// Adds the script's faults to `reg` and makes it answer through `answers` and `model`,
// which must outlive it. A fixed answer's data replaces the model's answer, and the
// model does not see that request; a fixed status or prefix goes over the model's.
void ServeWithModel(VirtualRegister& reg, const Script& script, ScriptedAnswers& answers,
                    RegisterModel& model);

}  // namespace ecrsim
