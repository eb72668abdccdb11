#include "IlmoInterface.h"

namespace Ilmo {

IlmoInterface* IlmoInterface::create() { return nullptr; }

} // namespace Ilmo
