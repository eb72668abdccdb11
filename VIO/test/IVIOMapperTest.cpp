// The interfaces compile on their own and keep the relocaliser's result codes.
#include "VIO/IVIOMapper.h"

#include <type_traits>

static_assert(VIO::IVIORelocator::SUCCESS == 0 && VIO::IVIORelocator::FAILED == 1 &&
                  VIO::IVIORelocator::FAILED_OTHER == 2,
              "relocaliser result codes");
static_assert(std::has_virtual_destructor<VIO::IVIOMapper>::value &&
                  std::has_virtual_destructor<VIO::IVIORelocator>::value,
              "owned through the interface");
