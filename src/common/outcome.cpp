// The one way an Outcome becomes an exception, shared by the C++ layer and
// the engines on threads, so that every failure thrown carries plim's code
// and the engine's text alike.
#include "common/outcome.h"

namespace plim {

void outcomeThrow(const Outcome& outcome) {
  throw error(make_error_code(outcome.code), outcome.message);
}

}  // namespace plim
