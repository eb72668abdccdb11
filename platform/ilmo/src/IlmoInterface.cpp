#include "IlmoInterface.h"

namespace Ilmo {

IlmoInterface* IlmoInterfaceFactory::create(const AR::Common::ConfigNode&) { return nullptr; }

} // namespace Ilmo
