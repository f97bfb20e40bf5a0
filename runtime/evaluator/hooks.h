// Installs the evaluator's services into the datatypes that call back into
// it (object change handlers, error reports).
#pragma once

namespace kiv::evaluator_hooks {

void install();

}  // namespace kiv::evaluator_hooks
