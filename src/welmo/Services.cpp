#include "welmo/Services.h"

namespace welmo {

Services::Services() = default;

}  // namespace welmo
